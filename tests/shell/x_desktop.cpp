/*
 * Builds a private X desktop from child processes and drives it with command-line tools. The
 * server has to come first, because the display number it reports goes into the environment of
 * everything launched after it. Start then adds the window manager and waits until it has taken
 * the screen; the tray host is a separate step. The queries go through Run, which gives nothing
 * when a tool fails, and they turn that into an empty, zero or false answer.
 */
#include "x_desktop.h"

#include "support/wait.h"

#include <QStandardPaths>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace tshb::test {

namespace {

// The limit applies to each wait by itself: server, window manager and tray host may each take
// this long.
constexpr auto kStartBound = std::chrono::seconds(10);

} // namespace

// Stops at the first program not found, so the message names one even if several are absent.
std::optional<std::string> XDesktop::Unavailable() {
    for (const char* program :
         {"Xvfb", "openbox", "trayer", "xdotool", "xprop", "xwininfo", "import"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            return std::string(program) +
                   " is not installed (scripts/common.sh installs it: xvfb, openbox, trayer, "
                   "xdotool, x11-utils, imagemagick)";
    }
    return std::nullopt;
}

// Clients go before the server, so they are asked to end while their display still exists. Stop
// accepts null, so a desktop that came up only halfway is cleaned up the same way.
XDesktop::~XDesktop() {
    Stop(m_trayHost);
    Stop(m_windowManager);
    Stop(m_xvfb);
}

QProcessEnvironment XDesktop::Environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_display));
    // The programs on this desktop talk X only; no session bus of the caller's.
    env.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    return env;
}

// A non-null result means only that the process was launched, not that it is ready; callers that
// need it ready poll for a sign of that on the display.
std::unique_ptr<QProcess> XDesktop::StartProgram(const QString& program, const QStringList& args) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(Environment());
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    process->start(program, args);
    if (!process->waitForStarted(5000))
        return nullptr;
    return process;
}

void XDesktop::Stop(std::unique_ptr<QProcess>& process) {
    if (!process)
        return;
    if (process->state() != QProcess::NotRunning) {
        process->terminate();
        // A server suspended with SIGSTOP does not act on SIGTERM, so it runs into this limit and
        // needs the kill, which works on a stopped process too.
        if (!process->waitForFinished(3000)) {
            process->kill();
            process->waitForFinished(3000);
        }
    }
    process.reset();
}

bool XDesktop::Start(std::string* why) {
    if (!StartServer(why))
        return false;
    if (!StartWindowManager()) {
        *why = "openbox did not start";
        return false;
    }
    // The manager is up once it owns the screen's window manager selection.
    const bool managed = WaitUntil(
        [&] {
            // The property appears only some time after launch, so a reply without a window id, or
            // a failed xprop, just means another try.
            const auto out =
                Run(QStringLiteral("xprop"),
                    {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
            return out && out->find("window id") != std::string::npos;
        },
        kStartBound);
    if (!managed)
        *why = "openbox did not take the screen";
    return managed;
}

bool XDesktop::StartWindowManager() {
    m_windowManager = StartProgram(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    return m_windowManager != nullptr;
}

bool XDesktop::StartServer(std::string* why) {
    // Xvfb picks a free display number itself and writes it to the pipe.
    int fds[2];
    // Close-on-exec keeps both pipe ends out of other programs the test launches.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *why = "pipe failed";
        return false;
    }
    m_xvfb = std::make_unique<QProcess>();
    m_xvfb->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_xvfb->setStandardOutputFile(QProcess::nullDevice());
    const int writeEnd = fds[1];
    // Runs in the child between fork and exec and clears close-on-exec there alone. Without it the
    // descriptor number passed to -displayfd would already be closed when Xvfb starts.
    m_xvfb->setChildProcessModifier([writeEnd] { ::fcntl(writeEnd, F_SETFD, 0); });
    m_xvfb->start(QStringLiteral("Xvfb"),
                  {QStringLiteral("-displayfd"), QString::number(writeEnd),
                   QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1024x768x24"),
                   QStringLiteral("-nolisten"), QStringLiteral("tcp"), QStringLiteral("-noreset")});
    ::close(writeEnd);
    // With the parent's copy of the write end closed, an Xvfb that dies early shows up as end of
    // file, and the loop below ends at once instead of using up its time.
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + kStartBound;
    // The number may arrive in pieces, so reading goes on until the newline: "9" and then "9\n"
    // give display ":99".
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
        // Short polls let the deadline be checked about every 100 ms; an interrupted poll is
        // simply repeated.
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[16];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        number.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    if (number.empty()) {
        *why = "Xvfb did not start";
        return false;
    }
    m_display = ":" + number;
    return true;
}

bool XDesktop::StartTrayHost() {
    m_trayHost = StartProgram(
        QStringLiteral("trayer"),
        {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
         QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
         QStringLiteral("--width"), QStringLiteral("200"), QStringLiteral("--heighttype"),
         QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
         QStringLiteral("--SetDockType"), QStringLiteral("true"), QStringLiteral("--transparent"),
         QStringLiteral("false"), QStringLiteral("--tint"), QStringLiteral("0xd4d0c8")});
    if (!m_trayHost)
        return false;
    // Up once it owns the system tray selection of screen 0.
    return WaitUntil(
        [&] {
            // A trayer window that xdotool can find is the sign waited for; a failed search gives
            // an empty list and counts as not yet.
            return !Search({QStringLiteral("--class"), QStringLiteral("trayer")}).empty();
        },
        kStartBound);
}

void XDesktop::StopTrayHost() {
    Stop(m_trayHost);
}

void XDesktop::SuspendServer(bool suspend) {
    // processId is 0 when the process isn't running, and kill with pid 0 would signal the test's
    // own process group.
    if (m_xvfb && m_xvfb->processId() > 0)
        ::kill(static_cast<pid_t>(m_xvfb->processId()), suspend ? SIGSTOP : SIGCONT);
}

// The reverse of the destructor's order: the server dies first, so clients see their connection
// break. SIGKILL also ends a suspended server.
void XDesktop::KillServer() {
    if (!m_xvfb)
        return;
    m_xvfb->kill();
    m_xvfb->waitForFinished(3000);
    Stop(m_trayHost);
    Stop(m_windowManager);
    m_xvfb.reset();
}

// Blocks the calling thread without running its event loop, so a Qt window served by that thread
// does not respond meanwhile.
std::optional<std::string> XDesktop::Run(const QString& program, const QStringList& args,
                                         std::chrono::milliseconds bound) {
    QProcess process;
    process.setProcessEnvironment(Environment());
    process.start(program, args);
    // Also false when the program could not be started; killing is then harmless.
    if (!process.waitForFinished(static_cast<int>(bound.count()))) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput().toStdString();
}

// An empty list can mean no match or a failed xdotool; callers cannot tell the two apart.
std::vector<std::string> XDesktop::Search(const QStringList& args) {
    std::vector<std::string> windows;
    const auto out = Run(QStringLiteral("xdotool"), QStringList{QStringLiteral("search")} + args);
    if (!out)
        return windows;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            windows.push_back(line);
    return windows;
}

bool XDesktop::IsViewable(const std::string& window) {
    const auto out =
        Run(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::fromStdString(window)});
    return out && out->find("IsViewable") != std::string::npos;
}

// Other states and a failed xprop both give the empty string.
std::string XDesktop::WmState(const std::string& window) {
    const auto out =
        Run(QStringLiteral("xprop"),
            {QStringLiteral("-id"), QString::fromStdString(window), QStringLiteral("WM_STATE")});
    if (!out)
        return {};
    for (const char* state : {"Normal", "Iconic"})
        if (out->find(std::string("window state: ") + state) != std::string::npos)
            return state;
    return {};
}

std::pair<int, int> XDesktop::Size(const std::string& window) {
    const auto out = Run(QStringLiteral("xdotool"),
                         {QStringLiteral("getwindowgeometry"), QString::fromStdString(window)});
    if (!out)
        return {0, 0};
    const auto at = out->find("Geometry: ");
    if (at == std::string::npos)
        return {0, 0};
    int width = 0;
    int height = 0;
    // 10 is the length of "Geometry: ", so "Geometry: 640x480" is read from the 6 and gives {640,
    // 480}.
    std::sscanf(out->c_str() + at + 10, "%dx%d", &width, &height);
    return {width, height};
}

bool XDesktop::Capture(const std::string& window, const std::string& path) {
    return Run(QStringLiteral("import"),
               {QStringLiteral("-window"), QString::fromStdString(window),
                QString::fromStdString(path)},
               std::chrono::seconds(15))
        .has_value();
}

} // namespace tshb::test
