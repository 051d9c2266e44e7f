#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tshb::test {

// A desktop of the test's own for driving the real program as a person would: an Xvfb server on
// a display number that Xvfb picks free itself, the openbox window manager (it minimises and
// restores windows), and Debian's trayer as the notification area. xdotool, xprop and xwininfo
// drive and read it. Everything started is stopped by the destructor.
class XDesktop final {
public:
    // Why the desktop cannot run here (a program missing), or nothing when it can.
    static std::optional<std::string> Unavailable();

    XDesktop() = default;
    ~XDesktop();
    XDesktop(const XDesktop&) = delete;
    XDesktop& operator=(const XDesktop&) = delete;

    // Xvfb and the window manager; false (why says which) when they did not come up.
    bool Start(std::string* why);
    // Xvfb alone; false when it did not come up.
    bool StartServer(std::string* why);
    // The window manager, as a log-on starts it: without waiting for it to take the screen.
    bool StartWindowManager();
    bool StartTrayHost();
    void StopTrayHost();
    // Stops (SIGSTOP) or resumes (SIGCONT) the X server: what a hung display looks like to its
    // clients.
    void SuspendServer(bool suspend);
    // Kills the X server, as a crashed session: every client loses its connection. The window
    // manager and the tray host go with it.
    void KillServer();
    // ":N"
    const std::string& Display() const { return m_display; }

    // Runs an X tool (xdotool, xprop, ...) on this display; its output, or nothing when it failed
    // or took longer than the bound.
    std::optional<std::string> Run(const QString& program, const QStringList& args,
                                   std::chrono::milliseconds bound = std::chrono::seconds(5));
    // Window ids that xdotool finds for the arguments of "search".
    std::vector<std::string> Search(const QStringList& args);
    bool IsViewable(const std::string& window);
    // "Normal", "Iconic", or "" for a window that the manager has withdrawn.
    std::string WmState(const std::string& window);
    // Width x height of a window, {0, 0} when it is gone.
    std::pair<int, int> Size(const std::string& window);
    // Saves a window (or "root") as a PNG file.
    bool Capture(const std::string& window, const std::string& path);

private:
    std::unique_ptr<QProcess> StartProgram(const QString& program, const QStringList& args);
    static void Stop(std::unique_ptr<QProcess>& process);
    QProcessEnvironment Environment() const;

    std::string m_display;
    std::unique_ptr<QProcess> m_xvfb;
    std::unique_ptr<QProcess> m_windowManager;
    std::unique_ptr<QProcess> m_trayHost;
};

} // namespace tshb::test
