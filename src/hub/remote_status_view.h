#pragma once

#include "hub/hub_commands.h"
#include "hub/ip_map_view.h"
#include "hub/status_view.h"
#include "service/window_protocol.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QSocketNotifier;

// The status view of a window that runs in a process of its own, reached through a local stream
// socket. It keeps what the window should show and tells the window each change; it never waits
// for the window: what the socket does not take waits in a bounded queue, and when a window that
// stopped reading lets the queue grow past its bound the queue is dropped and the whole state
// goes out again once the socket takes bytes. Without a window attached it only keeps the state,
// which a window gets in full when it attaches. Lives on the UI thread.
class RemoteStatusView final : public IStatusView {
public:
    static constexpr std::size_t kMaxPending = 64 * 1024;
    // Requests (a dialog to run, the IP Setting dialog's steps) kept across a dropped queue.
    static constexpr std::size_t kMaxKept = 16 * 1024;
    // A message from the window; the window's commands.
    using MessageSink = std::function<void(const winproto::Message&)>;
    // The window went away (closed its end, or sent what is not a message) while the hub ran.
    using LostHandler = std::function<void()>;

    explicit RemoteStatusView(MessageSink sink, LostHandler lost = nullptr);
    ~RemoteStatusView() override;
    RemoteStatusView(const RemoteStatusView&) = delete;
    RemoteStatusView& operator=(const RemoteStatusView&) = delete;

    // Takes the connection of a window (and owns fd): it is told it was accepted and then the
    // whole state. False, and the connection is told "busy" and closed, while another is attached.
    bool Attach(int fd);
    bool HasWindow() const { return m_fd >= 0; }
    // Closes the window's connection; the window ends with it.
    void Detach();

    const winproto::ViewState& State() const { return m_state; }
    std::size_t PendingBytes() const { return m_pending.size(); }
    // How often the queue was dropped for a window that fell behind.
    int Overflows() const { return m_overflows; }

    // The event log's lines for the window's event log window: any thread (the log's tap). The
    // last kLogKept lines are kept for a window that comes; each goes to the window once, from
    // the UI thread, and like the state it is dropped for a window that stopped reading.
    static constexpr std::size_t kLogKept = 400;
    static constexpr std::size_t kLogReplayBytes = 24 * 1024;
    static void TapLogLine(std::string_view line);
    // A notice or state change that a headless hub writes on stderr, as a line of the same form
    // (its time stamp, "tshb: " and the text): any thread.
    static void TapNotice(std::string_view text);

    // IStatusView.
    void SetSlotIcon(int slot, int iconId) override;
    void SetTitle(const std::string& title) override;
    void ShowNormal() override;
    void Hide() override;
    void Minimize() override;
    void ShowNotice(const std::string& text) override;
    // True: the window adds the icon, or tells the user it cannot.
    bool AddTrayIcon() override;
    void ShowTrayIcon() override;
    void HideTrayIcon() override;
    // What the window last said of its icon, with its last restore or minimise.
    bool TrayIconShown() const override { return HasWindow() && m_windowTrayShown; }
    bool IsWindowShown() const override {
        return HasWindow() && m_state.show != winproto::Show::kHidden;
    }
    // The window runs the About box on its own; the call returns at once.
    void ShowAbout() override;
    // The window runs the dialog on its own and tells "options-applied" after OK: false here.
    bool RunOptions() override;
    // Nothing without a window.
    IIpMapDialog* OpenIpSetting(IIpMapOwner& owner) override;
    IIpMapDialog* IpSetting() override;
    void DestroyIpSetting() override;

private:
    class IpMapProxy;

    void SetShow(winproto::Show show);
    void SetTray(winproto::Tray tray);
    void Queue(const std::string& message);
    void KeepRequest(std::string_view line);
    void Flush();
    void OnReadable();
    void OnWritable();
    void Lost();
    // The log's lines this window has not had yet.
    void SendLogLines(bool replay);
    static void DrainLog();
    // withDialog: and the IP Setting dialog's opening, for a window that comes new.
    std::string FullState(bool withDialog) const;

    MessageSink m_sink;
    LostHandler m_lost;
    winproto::ViewState m_state;
    std::string m_notice;    // the last notice, until a window has taken it whole
    bool m_noticeOut = true; // nothing is waiting to be told
    std::unique_ptr<IpMapProxy> m_ipMap;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    winproto::LineReader m_reader;
    std::string m_pending;
    std::string m_kept;      // requests for after the whole state
    bool m_midLine = false;  // the socket took part of the first line in m_pending
    bool m_needFull = false; // the queue was dropped: the whole state goes next
    int m_overflows = 0;
    bool m_windowTrayShown = false; // the window's icon is in a notification area
    std::uint64_t m_logSent = 0;    // the sequence number of the last log line told
};

// The window's commands as the controller takes them. The freeze is the IP Setting dialog's:
// the window may start it only while the controller has that dialog open, and the window's end
// always leaves it (and lets the dialog go), as the dialog's Cancel would, so that a window that
// goes can never leave the hub without new unit links.
class WindowCommandServer final {
public:
    using ApplyOptions = std::function<void()>;
    // Whether the controller has the IP Setting dialog open.
    using IpSettingOpen = std::function<bool()>;
    WindowCommandServer(IHubCommands& commands, IIpMapOwner& ipMap, ApplyOptions applyOptions,
                        IpSettingOpen ipSettingOpen);

    // False for what is not a command.
    bool Handle(const winproto::Message& message);
    void OnWindowLost();

private:
    bool HandleSlotCommand(std::string_view command);

    IHubCommands& m_commands;
    IIpMapOwner& m_ipMap;
    ApplyOptions m_applyOptions;
    IpSettingOpen m_ipSettingOpen;
    bool m_frozenByWindow = false; // the window's "freeze 1" has not been ended yet
};
