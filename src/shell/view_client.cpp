#include "shell/view_client.h"

#include "hub/status_view.h"
#include "settings/settings_readers.h"

#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <climits>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

using winproto::Encode;

namespace {

// The program file that the process on the other end of the local socket fd runs, as the kernel
// knows it: the hub, which made the socket pair its window started with, or listens on the
// control socket the window found it on. "" when that is not known. A program file replaced
// since the hub started is named by its path.
std::string PeerProgram(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
        return {};
    std::string program(PATH_MAX, '\0');
    const std::string exe = "/proc/" + std::to_string(peer.pid) + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), program.data(), program.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= program.size())
        return {};
    program.resize(static_cast<std::size_t>(n));
    constexpr std::string_view kReplaced = " (deleted)";
    if (program.ends_with(kReplaced))
        program.resize(program.size() - kReplaced.size());
    return program;
}

} // namespace

HubConnection::HubConnection(int fd) : m_fd(fd) {
    // Options' autorun entry starts the hub at log-on, not its window.
    if (std::string hub = PeerProgram(fd); !hub.empty())
        SetHubProgram(std::move(hub));
    m_readable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_readable.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    m_writable = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    m_writable->setEnabled(false);
    connect(m_writable.get(), &QSocketNotifier::activated, this, [this] { Flush(); });
}

HubConnection::~HubConnection() {
    // The notifiers watch the descriptor, so they go before it is closed.
    m_readable.reset();
    m_writable.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

void HubConnection::Send(const std::string& message) {
    if (m_fd < 0)
        return;
    m_pending += message;
    // An enabled write notifier means that earlier text is still waiting; the new message then
    // just queues behind it, which keeps the order.
    if (!m_writable->isEnabled())
        Flush();
}

void HubConnection::Flush() {
    if (m_fd < 0)
        return;
    bool midLine = false;
    switch (winproto::SendSome(m_fd, m_pending, midLine)) {
    case winproto::SendResult::kWouldBlock:
        m_writable->setEnabled(true);
        return;
    case winproto::SendResult::kFailed:
        Close();
        return;
    case winproto::SendResult::kAll:
        m_writable->setEnabled(false);
        return;
    }
}

void HubConnection::OnReadable() {
    char buffer[8192];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // Nothing to read or an interrupted call is no failure: the notifier fires again while data
    // waits. A result of 0 is the hub's end of the connection and closes this one too.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        Close();
        return;
    }
    m_reader.Append(buffer, static_cast<std::size_t>(n));
    std::string line;
    // A receiver may answer with Send, and a failed send closes the connection, so m_fd is looked
    // at before each line and the remaining lines are then dropped.
    while (m_fd >= 0 && m_reader.Next(line))
        Q_EMIT Received(winproto::Decode(line));
    if (m_fd >= 0 && m_reader.Failed())
        Close();
}

// Can run inside either notifier's own signal, so they are disabled here and not deleted. m_fd is
// -1 before Closed is emitted, so receivers find the connection closed and a second call does
// nothing.
void HubConnection::Close() {
    if (m_fd < 0)
        return;
    m_readable->setEnabled(false);
    m_writable->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    Q_EMIT Closed();
}

void RemoteHub::Command(const std::string& name) {
    m_hub.Send(Encode("cmd", name));
}

void RemoteHub::OnReconnectSlot(int slot) {
    Command("reconnect " + std::to_string(slot));
}

void RemoteHub::OnSetSlotRelay(int slot, bool on) {
    Command((on ? "resume " : "suspend ") + std::to_string(slot));
}

void RemoteHub::OnSize(bool minimized) {
    const bool trayShown = m_trayShown && m_trayShown();
    // Two flags, minimised and then tray shown: a minimised window with its icon in the tray sends
    // "1 1". Without a SetTrayShown handler the second is 0.
    m_hub.Send(Encode("size", std::string(minimized ? "1" : "0") + (trayShown ? " 1" : " 0")));
}

void RemoteHub::SetFrozen(bool frozen) {
    m_hub.Send(Encode("freeze", frozen ? "1" : "0"));
}

void RemoteHub::RefreshUnitIcons() {
    // The hub draws the icons from the states it is sent, so the window shows them as it tells.
    std::vector<int> states(m_frozen.begin(), m_frozen.end());
    if (states.size() > static_cast<std::size_t>(winproto::kSlots))
        states.resize(winproto::kSlots);
    m_hub.Send(Encode("preview", winproto::JoinInts(states)));
}

void RemoteHub::CloseAllUnitLinks() {
    m_hub.Send(Encode("close-links"));
}

void RemoteHub::ReloadUnitAddresses() {
    m_hub.Send(Encode("reload"));
}

void RemoteHub::PostIpMapClosed() {
    m_hub.Send(Encode("ipmap-closed"));
}

void RemoteHub::OptionsApplied() {
    m_hub.Send(Encode("options-applied"));
}

ViewClient::ViewClient(HubConnection& hub, IStatusView& view, RemoteHub& commands,
                       OptionsRunner runOptions)
    : m_view(view), m_commands(commands), m_runOptions(std::move(runOptions)) {
    connect(&hub, &HubConnection::Received, this,
            [this](const winproto::Message& message) { Apply(message); });
}

void ViewClient::Apply(const winproto::Message& message) {
    const std::string& verb = message.verb;
    if (verb == "busy") {
        m_busy = true;
        return;
    }
    if (verb == "full" || verb == winproto::kWindowAccepted)
        return;
    if (winproto::ApplyToState(message, m_state)) {
        if (verb == "slot") {
            const auto values = winproto::ParseInts(message.rest, 2);
            m_view.SetSlotIcon((*values)[0], (*values)[1]);
        } else if (verb == "title") {
            m_view.SetTitle(m_state.title);
        } else if (verb == "show") {
            switch (m_state.show) {
            case winproto::Show::kNormal:
                m_view.ShowNormal();
                break;
            case winproto::Show::kHidden:
                m_view.Hide();
                break;
            case winproto::Show::kMinimized:
                m_view.Minimize();
                break;
            }
        } else if (verb == "tray" && m_state.tray != winproto::Tray::kNone) {
            if (!m_trayAdded) {
                m_trayAdded = true;
                m_view.AddTrayIcon();
                if (m_state.tray == winproto::Tray::kHidden)
                    m_view.HideTrayIcon();
            } else if (m_state.tray == winproto::Tray::kShown) {
                m_view.ShowTrayIcon();
            } else {
                m_view.HideTrayIcon();
            }
        }
        return;
    }
    if (verb == "log") {
        Q_EMIT LogLine(QString::fromStdString(winproto::UnescapeText(message.rest)));
    } else if (verb == "notice") {
        m_view.ShowNotice(winproto::UnescapeText(message.rest));
    } else if (verb == "run" && message.rest == "about") {
        QTimer::singleShot(0, this, [this] { m_view.ShowAbout(); });
    } else if (verb == "run" && message.rest == "options") {
        QTimer::singleShot(0, this, [this] {
            if (m_runOptions ? m_runOptions() : m_view.RunOptions())
                m_commands.OptionsApplied();
        });
    } else if (verb == "ipmap") {
        ApplyIpMap(message.rest);
    }
}

void ViewClient::ApplyIpMap(const std::string& what) {
    if (what.rfind("slots", 0) == 0) {
        const auto served = winproto::ParseInts(std::string_view(what).substr(5), winproto::kSlots);
        // Cleared first, so a list that does not parse leaves no old slots behind. The list
        // reaches the dialog at the next "load" and so has to come before it.
        m_hubSlots.clear();
        if (served)
            m_hubSlots.assign(served->begin(), served->end());
        return;
    }
    if (what == "destroy") {
        m_view.DestroyIpSetting();
        return;
    }
    // Only "load" opens the dialog; the other words act on one that exists and are ignored when
    // there is none.
    IIpMapDialog* dialog = what == "load" ? m_view.OpenIpSetting(m_commands) : m_view.IpSetting();
    if (dialog == nullptr)
        return;
    if (what == "load") {
        dialog->HubReportedSlots() = m_hubSlots;
        dialog->LoadFromStore();
    } else if (what == "show") {
        dialog->ShowDialog();
    } else if (what == "adjust" || what == "place") {
        dialog->PlaceBelowMain(what == "adjust");
    } else if (what == "close") {
        dialog->CloseForExit();
    }
}
