#include "hub/remote_status_view.h"

#include "hub/hub_commands.h"
#include "platform/ui_thread.h"

#include <QObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

using winproto::Encode;
using winproto::EncodeText;
using winproto::Show;
using winproto::Tray;

// The IP Setting dialog of the window, as the controller drives it: each call becomes a message.
class RemoteStatusView::IpMapProxy final : public IIpMapDialog {
public:
    explicit IpMapProxy(RemoteStatusView& view) : m_view(view) {}
    std::vector<std::uint16_t>& HubReportedSlots() override { return m_hubSlots; }
    void LoadFromStore() override {
        std::vector<int> served(m_hubSlots.begin(), m_hubSlots.end());
        m_view.Queue(Encode("ipmap", "slots " + winproto::JoinInts(served)));
        m_view.Queue(Encode("ipmap", "load"));
    }
    void ShowDialog() override {
        m_shown = true;
        m_view.Queue(Encode("ipmap", "show"));
    }
    void PlaceBelowMain(bool adjust) override {
        m_view.Queue(Encode("ipmap", adjust ? "adjust" : "place"));
    }
    // The window's own dialog waits for its scan before it goes.
    bool IsScanning() const override { return false; }
    void CloseForExit() override { m_view.Queue(Encode("ipmap", "close")); }
    // The dialog again, for a window that comes new.
    std::string Replay() const {
        std::vector<int> served(m_hubSlots.begin(), m_hubSlots.end());
        std::string out = Encode("ipmap", "slots " + winproto::JoinInts(served));
        out += Encode("ipmap", "load");
        if (m_shown)
            out += Encode("ipmap", "show") + Encode("ipmap", "adjust");
        return out;
    }

private:
    RemoteStatusView& m_view;
    std::vector<std::uint16_t> m_hubSlots;
    bool m_shown = false;
};

namespace {

// The event log's last lines, numbered, for the window; filled by any thread that logs.
struct LogFeed {
    std::mutex guard;
    std::deque<std::pair<std::uint64_t, std::string>> lines; // guarded
    std::uint64_t last = 0;                                  // guarded
    bool posted = false;              // guarded: a drain waits on the UI thread
    RemoteStatusView* view = nullptr; // UI thread
};

LogFeed& Feed() {
    static LogFeed feed;
    return feed;
}

} // namespace

RemoteStatusView::RemoteStatusView(MessageSink sink, LostHandler lost)
    : m_sink(std::move(sink)), m_lost(std::move(lost)) {
    m_state.icons.fill(146);
    Feed().view = this;
}

RemoteStatusView::~RemoteStatusView() {
    if (Feed().view == this)
        Feed().view = nullptr;
    Detach();
}

void RemoteStatusView::TapLogLine(std::string_view line) {
    LogFeed& feed = Feed();
    const std::lock_guard lock(feed.guard);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    feed.lines.emplace_back(++feed.last, std::string(line));
    if (feed.lines.size() > kLogKept)
        feed.lines.pop_front();
    if (!feed.posted) {
        feed.posted = true;
        plat::UiThread::Post([] { DrainLog(); });
    }
}

void RemoteStatusView::TapNotice(std::string_view text) {
    // The event log's time stamp, "%H:%M:%S %m-%d-%Y ".
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%H:%M:%S %m-%d-%Y ", &local);
    std::string line(stamp, n);
    line += "tshb: ";
    line += text;
    TapLogLine(line);
}

void RemoteStatusView::DrainLog() {
    {
        const std::lock_guard lock(Feed().guard);
        Feed().posted = false;
    }
    if (RemoteStatusView* view = Feed().view)
        view->SendLogLines(false);
}

void RemoteStatusView::SendLogLines(bool replay) {
    std::string out;
    {
        LogFeed& feed = Feed();
        const std::lock_guard lock(feed.guard);
        if (!HasWindow()) {
            m_logSent = feed.last;
            return;
        }
        auto from = feed.lines.begin();
        if (replay) {
            // A window that comes gets the newest lines that fit its share of the queue.
            std::size_t bytes = 0;
            for (auto it = feed.lines.end(); it != feed.lines.begin();) {
                --it;
                bytes += it->second.size() + 5;
                if (bytes > kLogReplayBytes)
                    break;
                from = it;
            }
        }
        for (auto it = from; it != feed.lines.end(); ++it)
            if (it->first > m_logSent || replay)
                out += EncodeText("log", it->second);
        m_logSent = feed.last;
    }
    if (!out.empty())
        Queue(out);
}

bool RemoteStatusView::Attach(int fd) {
    if (fd < 0)
        return false;
    if (HasWindow()) {
        const std::string busy = Encode(winproto::kBusy);
        (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_reader = {};
    m_pending.clear();
    m_midLine = false;
    m_needFull = false;
    m_readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_readable.get(), &QSocketNotifier::activated, m_readable.get(),
                     [this] { OnReadable(); });
    m_writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_writable->setEnabled(false);
    QObject::connect(m_writable.get(), &QSocketNotifier::activated, m_writable.get(),
                     [this] { OnWritable(); });
    m_kept.clear();
    Queue(Encode(winproto::kWindowAccepted) + FullState(true));
    SendLogLines(true);
    return true;
}

void RemoteStatusView::Detach() {
    if (m_fd < 0)
        return;
    // The notifiers may be the ones whose signal runs right now: they go once it has returned.
    for (auto* notifier : {m_readable.release(), m_writable.release()}) {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
    ::close(m_fd);
    m_fd = -1;
    m_pending.clear();
    m_windowTrayShown = false;
}

std::string RemoteStatusView::FullState(bool withDialog) const {
    std::string out = winproto::EncodeState(m_state);
    if (!m_noticeOut)
        out += EncodeText("notice", m_notice);
    if (withDialog && m_ipMap)
        out += m_ipMap->Replay();
    return out;
}

namespace {
// Requests the window acts on once each (the dialogs and their steps), as against the state that
// the whole state carries again. The notice is state: the last one goes with it.
bool IsRequest(std::string_view line) {
    return line.rfind("run ", 0) == 0 || line.rfind("ipmap ", 0) == 0;
}
} // namespace

void RemoteStatusView::KeepRequest(std::string_view line) {
    if (m_kept.size() + line.size() <= kMaxKept)
        m_kept += line;
}

void RemoteStatusView::Queue(const std::string& message) {
    if (!HasWindow())
        return; // the whole state goes to a window when one attaches
    if (m_needFull) {
        // The whole state goes when the window reads again; the requests follow it.
        if (IsRequest(message))
            KeepRequest(message);
        return;
    }
    if (m_pending.size() + message.size() > kMaxPending) {
        // The window has stopped reading: the state that waits is stale, the requests are not.
        // Only the rest of a line the socket took in part stays, so the stream still breaks
        // into whole lines.
        const std::size_t keep = m_midLine ? m_pending.find('\n') + 1 : 0;
        for (std::size_t at = keep; at < m_pending.size();) {
            const std::size_t end = m_pending.find('\n', at) + 1;
            const std::string_view line = std::string_view(m_pending).substr(at, end - at);
            if (IsRequest(line))
                KeepRequest(line);
            at = end;
        }
        if (IsRequest(message))
            KeepRequest(message);
        m_pending.resize(keep);
        m_needFull = true;
        ++m_overflows;
        m_writable->setEnabled(true);
        return;
    }
    m_pending += message;
    if (!m_writable->isEnabled())
        Flush();
}

void RemoteStatusView::Flush() {
    if (!HasWindow())
        return;
    switch (winproto::SendSome(m_fd, m_pending, m_midLine)) {
    case winproto::SendResult::kWouldBlock:
        m_writable->setEnabled(true);
        return;
    case winproto::SendResult::kFailed:
        Lost();
        return;
    case winproto::SendResult::kAll:
        break;
    }
    if (!m_needFull)
        m_noticeOut = true; // whatever notice was queued has gone out whole
    m_writable->setEnabled(m_needFull);
}

void RemoteStatusView::OnWritable() {
    Flush(); // the rest of a line the socket took in part, if any
    if (HasWindow() && m_needFull && m_pending.empty()) {
        m_needFull = false;
        m_pending = FullState(false) + m_kept;
        m_kept.clear();
        Flush();
    }
}

void RemoteStatusView::OnReadable() {
    char buffer[4096];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        Lost();
        return;
    }
    m_reader.Append(buffer, static_cast<std::size_t>(n));
    std::string line;
    while (HasWindow() && m_reader.Next(line)) {
        const winproto::Message message = winproto::Decode(line);
        // "size M T": T tells whether the window's icon is in a notification area right then,
        // which decides what a minimise does.
        if (message.verb == "size" && message.rest.size() == 3)
            m_windowTrayShown = message.rest[2] == '1';
        if (m_sink)
            m_sink(message);
    }
    if (HasWindow() && m_reader.Failed())
        Lost();
}

void RemoteStatusView::Lost() {
    Detach();
    if (m_lost)
        m_lost();
}

void RemoteStatusView::SetSlotIcon(int slot, int iconId) {
    if (slot < 0 || slot >= winproto::kSlots)
        return;
    int& icon = m_state.icons[static_cast<std::size_t>(slot)];
    if (icon == iconId)
        return;
    icon = iconId;
    Queue(Encode("slot", std::to_string(slot) + ' ' + std::to_string(iconId)));
}

void RemoteStatusView::SetTitle(const std::string& title) {
    if (m_state.title == title)
        return;
    m_state.title = title;
    Queue(EncodeText("title", title));
}

void RemoteStatusView::SetShow(Show show) {
    // Told every time: showing a shown window brings it to the front.
    m_state.show = show;
    Queue(Encode("show", winproto::ShowName(show)));
}

void RemoteStatusView::ShowNormal() {
    SetShow(Show::kNormal);
}

void RemoteStatusView::Hide() {
    SetShow(Show::kHidden);
}

void RemoteStatusView::Minimize() {
    SetShow(Show::kMinimized);
}

void RemoteStatusView::ShowNotice(const std::string& text) {
    // A hub without a window says it on stderr, as a hub that never had one; the notice still
    // waits for a window that comes.
    if (!HasWindow())
        std::fprintf(stderr, "tshb: %s\n", text.c_str());
    TapNotice(text);
    m_notice = text;
    m_noticeOut = false;
    Queue(EncodeText("notice", text));
}

void RemoteStatusView::SetTray(Tray tray) {
    if (m_state.tray == tray)
        return;
    m_state.tray = tray;
    Queue(Encode("tray", winproto::TrayName(tray)));
}

bool RemoteStatusView::AddTrayIcon() {
    SetTray(Tray::kShown);
    return true;
}

void RemoteStatusView::ShowTrayIcon() {
    SetTray(Tray::kShown);
}

void RemoteStatusView::HideTrayIcon() {
    SetTray(Tray::kHidden);
}

void RemoteStatusView::ShowAbout() {
    Queue(Encode("run", "about"));
}

bool RemoteStatusView::RunOptions() {
    Queue(Encode("run", "options"));
    return false;
}

IIpMapDialog* RemoteStatusView::OpenIpSetting(IIpMapOwner&) {
    if (!HasWindow())
        return nullptr;
    if (!m_ipMap)
        m_ipMap = std::make_unique<IpMapProxy>(*this);
    return m_ipMap.get();
}

IIpMapDialog* RemoteStatusView::IpSetting() {
    return m_ipMap.get();
}

void RemoteStatusView::DestroyIpSetting() {
    if (!m_ipMap)
        return;
    m_ipMap.reset();
    Queue(Encode("ipmap", "destroy"));
}

WindowCommandServer::WindowCommandServer(IHubCommands& commands, IIpMapOwner& ipMap,
                                         ApplyOptions applyOptions, IpSettingOpen ipSettingOpen)
    : m_commands(commands), m_ipMap(ipMap), m_applyOptions(std::move(applyOptions)),
      m_ipSettingOpen(std::move(ipSettingOpen)) {}

bool WindowCommandServer::Handle(const winproto::Message& message) {
    const std::string& verb = message.verb;
    const std::string& rest = message.rest;
    if (verb == "cmd") {
        if (rest == "cancel")
            m_commands.OnCancel();
        else if (rest == "ok")
            m_commands.OnOK();
        else if (rest == "menu-exit")
            m_commands.OnMenuExit();
        else if (rest == "tray-exit")
            m_commands.OnTrayExit();
        else if (rest == "ip-setting")
            m_commands.OnIpSetting();
        else if (rest == "options")
            m_commands.OnOptions();
        else if (rest == "show")
            m_commands.OnShowStatusWindow();
        else if (rest == "hide")
            m_commands.OnHideStatusWindow();
        else if (rest == "about")
            m_commands.OnAbout();
        else if (rest == "tray-lost")
            m_commands.OnTrayIconLost();
        else
            return HandleSlotCommand(rest);
        return true;
    }
    if (verb == "size" && (rest == "0" || rest == "1" || rest == "0 0" || rest == "0 1" ||
                           rest == "1 0" || rest == "1 1")) {
        m_commands.OnSize(rest[0] == '1');
        return true;
    }
    if (verb == "options-applied") {
        if (m_applyOptions)
            m_applyOptions();
        return true;
    }
    if (verb == "freeze" && (rest == "0" || rest == "1")) {
        const bool frozen = rest == "1";
        // A freeze with no dialog to end it would hold back every new unit link: not taken.
        if (frozen && !m_ipSettingOpen())
            return true;
        m_frozenByWindow = frozen;
        m_ipMap.SetFrozen(frozen);
        return true;
    }
    if (verb == "preview") {
        const auto states = winproto::ParseInts(rest, winproto::kSlots);
        if (!states)
            return false;
        auto& frozen = m_ipMap.GetFrozenStates();
        frozen.assign(states->begin(), states->end());
        m_ipMap.RefreshUnitIcons();
        return true;
    }
    if (verb == "close-links") {
        m_ipMap.CloseAllUnitLinks();
        return true;
    }
    if (verb == "reload") {
        m_ipMap.ReloadUnitAddresses();
        return true;
    }
    if (verb == "ipmap-closed") {
        m_ipMap.PostIpMapClosed();
        return true;
    }
    return false;
}

bool WindowCommandServer::HandleSlotCommand(std::string_view command) {
    // "reconnect N", "suspend N", "resume N": a ball's menu.
    const std::size_t space = command.find(' ');
    if (space == std::string_view::npos)
        return false;
    const auto slot = winproto::ParseInts(command.substr(space + 1), 1);
    if (!slot || slot->size() != 1 || (*slot)[0] < 0 || (*slot)[0] >= winproto::kSlots)
        return false;
    const std::string_view what = command.substr(0, space);
    if (what == "reconnect")
        m_commands.OnReconnectSlot((*slot)[0]);
    else if (what == "suspend" || what == "resume")
        m_commands.OnSetSlotRelay((*slot)[0], what == "resume");
    else
        return false;
    return true;
}

void WindowCommandServer::OnWindowLost() {
    // No dialog is left to end the freeze: new unit links would wait for good.
    const bool ipSettingOpen = m_ipSettingOpen();
    if (ipSettingOpen || m_frozenByWindow)
        m_ipMap.SetFrozen(false);
    m_frozenByWindow = false;
    if (ipSettingOpen)
        m_ipMap.PostIpMapClosed();
}
