// Renders the hub's windows as a person sees them, to PNG files for the README: the built tshb on
// an Xvfb desktop with openbox and trayer, simulated RU units and an HB7000 on a test network of
// its own (a network namespace), driven with xdotool. Run by scripts/screenshots; needs root.
//
//   tshb-screenshots <output folder>
#include "rusim/hub_sim.h"
#include "rusim/unit_sim.h"
#include "support/netns.h"
#include "support/wait.h"
#include "x_desktop.h"

#include <QCoreApplication>
#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using tshb::test::NetNs;
using tshb::test::SpinFor;
using tshb::test::WaitUntil;
using tshb::test::XDesktop;

namespace {

// The usual limit for waiting on a window. The waits return as soon as their condition holds, so a
// generous bound costs time only when something has failed.
constexpr auto kBound = 15s;
// The status window's client area (the balls and their slot numbers), below its menu bar.
constexpr int kClientHeight = 83;

// Returns the exit status so that main can report and leave in one statement. It serves the setup
// steps that nothing can go on without; later steps count their failures through check instead.
int Fail(const std::string& why) {
    std::fprintf(stderr, "tshb-screenshots: %s\n", why.c_str());
    return 1;
}

// Drives the hub's windows through command line tools and writes the pictures to the output
// folder. It keeps a reference to the desktop, which must outlive it. Windows are passed around as
// the id strings that xdotool prints, and an empty string means no window.
class Session {
public:
    Session(XDesktop& desktop, std::filesystem::path out)
        : m_desktop(desktop), m_out(std::move(out)) {}

    // The anchors stop a longer title that contains the name from matching. The name is used as a
    // regular expression, so the dots in "Options..." match any character, including the dots
    // themselves. When several windows match, the first one found is taken.
    std::string Window(const std::string& name) {
        const auto found =
            m_desktop.Search({"--onlyvisible", "--name", QString::fromStdString("^" + name + "$")});
        return found.empty() ? std::string() : found.front();
    }
    bool WaitWindow(const std::string& name) {
        return WaitUntil([&] { return !Window(name).empty(); }, kBound);
    }
    bool WaitGone(const std::string& name) {
        return WaitUntil([&] { return Window(name).empty(); }, kBound);
    }
    // With a window id the keys are sent to that window. Without one they go to whatever has the
    // input focus, which is what an open popup menu needs, since it is a window of its own.
    bool Key(const QStringList& keys, const std::string& window = {}) {
        QStringList args{"key", "--delay", "80"};
        if (!window.empty())
            args << "--window" << QString::fromStdString(window);
        return m_desktop.Run("xdotool", args + keys).has_value();
    }
    // With --sync xdotool returns only once the window has become active, so keys sent afterwards
    // do not reach the window that was active before.
    bool Focus(const std::string& window) {
        return m_desktop
            .Run("xdotool", {"windowactivate", "--sync", QString::fromStdString(window)})
            .has_value();
    }
    // The window with its frame, as it stands on the screen.
    bool Shoot(const std::string& window, const std::string& file) {
        SpinFor(400ms); // let the last paint reach the screen
        const std::string path = (m_out / file).string();
        const bool ok = m_desktop
                            .Run("import",
                                 {"-frame", "-window", QString::fromStdString(window),
                                  QString::fromStdString(path)},
                                 15s)
                            .has_value();
        std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
        return ok;
    }
    // A part of the screen: x, y, width, height.
    bool ShootArea(int x, int y, int w, int h, const std::string& file) {
        // A single window's picture would leave out the popups and tips beside it, so the whole
        // screen is captured and then cut. The full capture is a temporary file in the output
        // folder.
        SpinFor(400ms);
        const std::string path = (m_out / file).string();
        const std::string whole = (m_out / ".screen.png").string();
        bool ok = m_desktop.Capture("root", whole);
        if (ok) {
            char crop[64];
            // The tool's geometry form is width, height, then offsets: x 40, y 0, w 300, h 200
            // gives "300x200+40+0". The +repage argument drops the offset that cropping would
            // otherwise leave in the image.
            std::snprintf(crop, sizeof crop, "%dx%d+%d+%d", w, h, x, y);
            ok = m_desktop
                     .Run("convert", {QString::fromStdString(whole), "-crop", crop, "+repage",
                                      QString::fromStdString(path)})
                     .has_value();
            std::filesystem::remove(whole);
        }
        std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
        return ok;
    }
    // Opens a window from the status window's "&Setting" menu; a key that came too early is
    // tried again.
    std::string OpenFromMenu(const std::string& status, const char* item,
                             const std::string& title) {
        // Alt+S goes to the status window, but the item's letter is sent without a window id
        // because the open menu then has the focus. Finding the title is the sole proof that the
        // keys worked, and each attempt allows three seconds for it.
        for (int attempt = 0; attempt < 3; ++attempt) {
            Focus(status);
            Key({"alt+s"}, status);
            SpinFor(300ms);
            Key({item});
            if (WaitUntil([&] { return !Window(title).empty(); }, 3s))
                return Window(title);
            // Closes a menu that may still be open, so that the next Alt+S starts from the same
            // state as the first.
            Key({"Escape"});
        }
        return {};
    }
    std::string Name(const std::string& window) {
        std::string name =
            m_desktop.Run("xdotool", {"getwindowname", QString::fromStdString(window)})
                .value_or("");
        // The tool ends its output with a line break, which would spoil the exact comparisons of
        // titles made by the callers.
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        return name;
    }
    std::pair<int, int> Position(const std::string& window) {
        const auto out =
            m_desktop.Run("xdotool", {"getwindowgeometry", QString::fromStdString(window)});
        int x = 0;
        int y = 0;
        if (out) {
            // The tool prints a line such as "Position: 812,40 (screen: 0)". The label with its
            // space is ten characters long, so the scan starts at the 8. If the command or the
            // label is missing, the result stays 0,0.
            const auto at = out->find("Position: ");
            if (at != std::string::npos)
                std::sscanf(out->c_str() + at + 10, "%d,%d", &x, &y);
        }
        return {x, y};
    }

private:
    XDesktop& m_desktop;
    std::filesystem::path m_out;
};

std::string ReadAll(const std::filesystem::path& path) {
    // A file that does not exist yet reads as empty text, so the log can be polled before the hub
    // has created it.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The application's connection to the hub's port 3000 in the test network; -1 when refused.
int ConnectApplication(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3000);
    // inet_pton returns 1 only for a well-formed address, and connect is not tried without one. On
    // success the caller owns the descriptor and has to close it.
    if (::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sets one number in the hub's settings file, as the Options dialog would have stored it.
void SetNumber(const std::filesystem::path& file, const std::string& name, std::uint32_t value) {
    std::string text = ReadAll(file);
    char line[64];
    // Name "HB" with value 2 gives "HB"=dword:00000002, quotes included, the same form as the
    // lines main writes at the start.
    std::snprintf(line, sizeof line, "\"%s\"=dword:%08x", name.c_str(), value);
    // The closing quote and the equals sign are part of the key, so a search for "HB" does not
    // stop at "HBIP".
    const std::string key = "\"" + name + "\"=";
    const auto at = text.find(key);
    if (at == std::string::npos) {
        // A new line joins the last section in the file. That is the right place because main
        // writes a single section.
        text += std::string(line) + "\n";
    } else {
        // Only the text up to the line break is replaced, so the break itself stays. On a last
        // line without one, the count runs past the end and replace stops at the end of the text.
        const auto end = text.find('\n', at);
        text.replace(at, end - at, line);
    }
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the caller opens the dialog that reads it.
    std::ofstream(file) << text;
}

} // namespace

// Builds the world from the outside in: desktop and tray, network, simulators, settings file, then
// the hub itself. After that it walks through the windows one at a time, closing each before the
// next. A setup failure ends the run at once, while a failed picture is counted and the run goes
// on.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2)
        return Fail("usage: tshb-screenshots <output folder>");
    // Made absolute here, so the picture paths do not depend on the folder in which a tool is
    // started.
    const std::filesystem::path out = std::filesystem::absolute(argv[1]);
    std::filesystem::create_directories(out);
    if (const auto why = XDesktop::Unavailable())
        return Fail(*why);
    if (!NetNs::Available())
        return Fail(NetNs::kUnavailableReason);

    XDesktop desktop;
    std::string why;
    if (!desktop.Start(&why))
        return Fail(why);
    // The tray host comes before the hub, so that there is somewhere for the icon to dock when the
    // hub starts.
    if (!desktop.StartTrayHost())
        return Fail("trayer did not start");
    auto ns = NetNs::Create(&why);
    if (!ns)
        return Fail(why);

    // Units 0 and 1 up, unit 2 up and also reported by the HB7000, unit 3 configured but
    // silent, units 6 and 7 behind the HB7000 and online there, unit 8 behind it and offline.
    std::vector<std::unique_ptr<rusim::UnitSim>> units;
    for (const int slot : {0, 1, 2}) {
        rusim::UnitConfig unit;
        unit.address = ns->AddressAt(10 + slot);
        unit.unitNumber = static_cast<std::uint8_t>(slot);
        // The address must exist on the host's side before the simulator starts, or it would have
        // nothing to listen on.
        if (!ns->AddHostAddress(unit.address))
            return Fail("address " + unit.address);
        // Held by pointer so that a simulator that is already running does not move in memory when
        // the vector grows.
        units.push_back(std::make_unique<rusim::UnitSim>(unit));
        if (!units.back()->Start())
            return Fail("unit " + unit.address);
    }
    rusim::HubConfig hubConfig;
    hubConfig.address = ns->AddressAt(20);
    if (!ns->AddHostAddress(hubConfig.address))
        return Fail("address " + hubConfig.address);
    rusim::HubSim hb7000(hubConfig);
    // The states are set before the simulator starts, so the hub's first poll already gets them.
    // Unit 2 appears here as well as among the direct units, which gives it two sources.
    hb7000.SetUnitState(2, 0x30);
    hb7000.SetUnitState(6, 0x30);
    hb7000.SetUnitState(7, 0x30);
    hb7000.SetUnitState(8, 0x20);
    if (!hb7000.Start())
        return Fail("HB7000");

    char dirTemplate[] = "/tmp/tshb-screenshots-XXXXXX";
    if (::mkdtemp(dirTemplate) == nullptr)
        return Fail("mkdtemp");
    const std::filesystem::path dir = dirTemplate;
    std::filesystem::create_directories(dir / "config" / "tshb");
    std::filesystem::create_directories(dir / "xdg");
    std::filesystem::create_directories(dir / "work");
    const std::filesystem::path settings = dir / "config" / "tshb" / "user.reg";
    {
        // The inner block closes the stream, so the complete file is on disk before the hub starts
        // and reads it.
        std::ofstream reg(settings);
        reg << "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
            << "\"ShowIcon\"=dword:00000001\n\"Log\"=dword:00000001\n"
            << "\"RU0\"=\"" << ns->AddressAt(10) << "\"\n"
            << "\"RU1\"=\"" << ns->AddressAt(11) << "\"\n"
            << "\"RU2\"=\"" << ns->AddressAt(12) << "\"\n"
            << "\"RU3\"=\"" << ns->AddressAt(13) << "\"\n"
            << "\"RU6\"=\"HB\"\n\"RU7\"=\"HB\"\n\"RU8\"=\"HB\"\n"
            << "\"HBIP\"=\"" << hubConfig.address << "\"\n"
            << "\"MainIP\"=\"" << ns->AddressAt(5)
            << "\"\n"
            // The IP Setting dialog's scan range: the devices' part of the test host's /24.
            << "\"CheckStart\"=\"" << ns->AddressAt(10) << "\"\n"
            << "\"CheckEnd\"=\"" << ns->AddressAt(30) << "\"\n";
    }
    // The settings folders point into the temporary directory, so the run neither reads nor
    // changes the user's own settings. The working directory matters too: the hub writes
    // vdxmanager.log there, and the wait for the links reads it.
    NetNs::ExecOptions options;
    options.workingDirectory = dir / "work";
    options.environment = std::vector<std::string>{
        "HOME=" + dir.string(),
        "XDG_CONFIG_HOME=" + (dir / "config").string(),
        "XDG_CONFIG_DIRS=" + (dir / "xdg").string(),
        "XDG_RUNTIME_DIR=" + dir.string(),
        "DISPLAY=" + desktop.Display(),
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
    };
    options.stderrFile = dir / "stderr";
    auto hub = ns->Exec({std::string(TSHB_BIN_DIR) + "/tshb"}, options);
    if (!hub)
        return Fail("tshb did not start");

    Session s(desktop, out);
    int failures = 0;
    // Counts and reports a failure but hands the result back, so a caller can skip the steps that
    // depend on it and still take the remaining pictures.
    const auto check = [&](bool ok, const char* what) {
        if (!ok) {
            ++failures;
            std::fprintf(stderr, "tshb-screenshots: %s\n", what);
        }
        return ok;
    };
    if (!s.WaitWindow("Vardex Manager"))
        return Fail("no status window");
    const std::string status = s.Window("Vardex Manager");
    // The links come up and the HB7000 has answered its state poll (every 2 s).
    const std::filesystem::path log = dir / "work" / "vdxmanager.log";
    // Waits for four links to be logged: the three running units and the HB7000. Unit 3 is left
    // out because nothing answers at its address. This relies on "Log" being 1 in the settings
    // file, since without the log the wait would run out.
    check(WaitUntil(
              [&] {
                  const std::string text = ReadAll(log);
                  return text.find("Address:#00 Connected") != std::string::npos &&
                         text.find("Address:#01 Connected") != std::string::npos &&
                         text.find("Address:#02 Connected") != std::string::npos &&
                         text.find("Address:#16 Connected") != std::string::npos;
              },
              20s),
          "the links did not come up");
    // Four and a half seconds cover two polls at the two second interval, so the picture is taken
    // after the states have arrived and been drawn.
    SpinFor(4500ms);
    check(s.Shoot(status, "status_window.png"), "status window");

    // The tray popup, with the tray at the top right of the screen.
    std::string icon;
    // The tray icon has the same window class as the status window, so it is told apart by its
    // height of at most 64 pixels.
    for (const auto& w : desktop.Search({"--onlyvisible", "--class", "tshb"}))
        if (w != status && desktop.Size(w).second <= 64)
            icon = w;
    if (check(!icon.empty(), "no tray icon")) {
        std::string popup;
        // With the status window and the icon excluded, a further visible window of this class is
        // taken for the popup. This works because no other hub window has been opened yet.
        const auto findPopup = [&] {
            for (const auto& w : desktop.Search({"--onlyvisible", "--class", "tshb"}))
                if (w != status && w != icon)
                    popup = w;
            return !popup.empty();
        };
        for (int attempt = 0; attempt < 3 && popup.empty(); ++attempt) {
            // Moves to a point inside the icon and presses button 3, the right one. The loop
            // repeats this because a click can arrive before the icon is ready for it.
            desktop.Run("xdotool", {"mousemove", "--window", QString::fromStdString(icon), "10",
                                    "12", "click", "3"});
            WaitUntil(findPopup, 3s);
        }
        if (check(!popup.empty(), "no tray popup")) {
            const auto [x, y] = s.Position(popup);
            const auto [w, h] = desktop.Size(popup);
            // The picture runs from 24 pixels left of the popup to the right edge of the 1024
            // pixel wide screen, and from the top down to 16 pixels below the popup. With x 800, y
            // 30 and h 100 it is 248 wide and 146 high, and the tray is in it.
            const int left = std::max(0, x - 24);
            check(s.ShootArea(left, 0, 1024 - left, y + h + 16, "tray_popup.png"), "tray popup");
            s.Key({"Escape"});
        }
    }

    // The operator's additions: a ball's tool tip and menu, the window's context menu, the event
    // log and frames windows, with an application that sent a few frames.
    {
        const int appFd = ConnectApplication(ns->Address());
        check(appFd >= 0, "no application connection");
        const std::vector<std::uint8_t> frames[] = {{0x02, 0x00, 0x41, 0x03},
                                                    {0x02, 0x01, 0x42, 0x03},
                                                    {0x02, 0x8A, 0x43, 0x03},
                                                    {0x02, 0x8A, 0x2F, 0x03},
                                                    {0x02, 0x02, 0x31, 0x03}};
        const auto [sx, sy] = s.Position(status);
        const auto [sw, sh] = desktop.Size(status);
        // The client area lies at the bottom of the window, so its top is found from the height: a
        // window 105 pixels high gives 22. This avoids having to know how tall the menu bar is.
        const int top = sh - kClientHeight;
        // Gives the middle of a ball in window coordinates. The layout numbers are scaled by 1.5,
        // so slot 0 is at x 19, slot 1 at x 54, and both are 49 below the client area's top.
        const auto ball = [&](int slot) {
            return QStringList{QString::number(static_cast<int>((3 + 23 * slot + 10) * 1.5)),
                               QString::number(top + static_cast<int>((22 + 11) * 1.5))};
        };
        const auto moveTo = [&](const QStringList& at) {
            desktop.Run("xdotool",
                        QStringList{"mousemove", "--window", QString::fromStdString(status)} + at);
        };
        // A context menu has no title to search for, so it is found by elimination: not the status
        // window or the icon, not a tool tip whose name begins with "RU", not one of the two
        // titled windows, and of a plausible size. A new hub window that can be open at the same
        // time has to be excluded here too.
        const auto menu = [&] {
            for (const auto& w : desktop.Search({"--onlyvisible", "--class", "tshb"})) {
                const auto [w_, h_] = desktop.Size(w);
                const std::string name = s.Name(w);
                if (w != status && w != icon && w_ > 64 && h_ > 40 && h_ < 400 &&
                    name.rfind("RU", 0) != 0 && name != "Event Log" && name != "Frames")
                    return w;
            }
            return std::string();
        };
        const auto shootMenu = [&](const QStringList& at, const char* file) {
            s.Focus(status);
            std::string shown;
            for (int attempt = 0; attempt < 3 && shown.empty(); ++attempt) {
                moveTo(at);
                desktop.Run("xdotool", {"click", "3"});
                // The condition also stores the id it finds, so the menu is not searched for a
                // second time after the wait.
                WaitUntil([&] { return !(shown = menu()).empty(); }, 3s);
            }
            if (!check(!shown.empty(), file))
                return;
            const auto [mx, my] = s.Position(shown);
            const auto [mw, mh] = desktop.Size(shown);
            const int left = std::max(0, sx - 8);
            const int right = std::max(sx + sw, mx + mw) + 8;
            // The area covers both the status window and the menu, with 56 pixels above the client
            // corner for the title bar. With sy 100, my 180 and mh 120, the top is 44 and the
            // height 308 - 44 = 264.
            check(s.ShootArea(left, std::max(0, sy - 56), right - left, my + mh + 8 - (sy - 56),
                              file),
                  file);
            s.Key({"Escape"});
        };
        // Gives the hub some application traffic before the tool tip and the event log are
        // pictured. MSG_NOSIGNAL turns a connection closed by the hub into an error return, where
        // a signal would end this program.
        for (const auto& frame : frames)
            if (appFd >= 0)
                (void)::send(appFd, frame.data(), frame.size(), MSG_NOSIGNAL);

        // The tool tip of unit 0, which is up.
        s.Focus(status);
        // Goes to the corner first, so that the next move really enters the ball even if the
        // pointer was already resting on it.
        moveTo({"2", "2"});
        moveTo(ball(0));
        std::string tip;
        if (check(WaitUntil(
                      [&] {
                          const auto found =
                              desktop.Search({"--onlyvisible", "--name", "^RU0  .*Link: up"});
                          // The tip's text is also its window name, so the search can insist on
                          // "Link: up" and does not accept a tip that shows another state.
                          if (found.empty())
                              return false;
                          tip = found.front();
                          return true;
                      },
                      kBound),
                  "no tool tip")) {
            const auto [tx, ty] = s.Position(tip);
            const auto [tw, th] = desktop.Size(tip);
            const int left = std::max(0, sx - 8);
            const int right = std::max(sx + sw, tx + tw) + 8;
            check(s.ShootArea(left, std::max(0, sy - 56), right - left, ty + th + 8 - (sy - 56),
                              "ball_tooltip.png"),
                  "tool tip");
        }
        // Takes the pointer off the ball so that the tip disappears and is not caught in the menu
        // pictures.
        moveTo({"2", "2"});
        SpinFor(300ms);
        shootMenu(ball(1), "slot_menu.png");
        // This point is in the corner of the client area, clear of the balls, so the click brings
        // up the window's own menu and not a slot's.
        shootMenu({"3", QString::number(top + 3)}, "status_context_menu.png");

        // The event log and frames windows, opened from the context menu.
        const auto open = [&](const char* key, const std::string& title) {
            // The letter is sent only after the menu is seen, as it would otherwise go to the
            // status window. Escape after a failed attempt clears a menu that is still open.
            for (int attempt = 0; attempt < 3; ++attempt) {
                s.Focus(status);
                moveTo({"3", QString::number(top + 3)});
                desktop.Run("xdotool", {"click", "3"});
                if (WaitUntil([&] { return !menu().empty(); }, 3s)) {
                    s.Key({key});
                    if (WaitUntil([&] { return !s.Window(title).empty(); }, 3s))
                        return s.Window(title);
                }
                s.Key({"Escape"});
            }
            return std::string();
        };
        const std::string eventLog = open("e", "Event Log");
        if (check(!eventLog.empty(), "no event log window")) {
            check(s.Shoot(eventLog, "event_log.png"), "event log");
            s.Focus(eventLog);
            s.Key({"Escape"});
            check(s.WaitGone("Event Log"), "the event log window did not close");
        }
        const std::string framesWindow = open("f", "Frames");
        if (check(!framesWindow.empty(), "no frames window")) {
            SpinFor(300ms); // its monitor is on
            // The frames are sent a second time because the first batch went out before this
            // window existed.
            for (const auto& frame : frames)
                if (appFd >= 0)
                    (void)::send(appFd, frame.data(), frame.size(), MSG_NOSIGNAL);
            SpinFor(2500ms); // and an HB7000 poll or two
            check(s.Shoot(framesWindow, "frames.png"), "frames");
            s.Focus(framesWindow);
            s.Key({"Escape"});
            check(s.WaitGone("Frames"), "the frames window did not close");
        }
        // The connection stays open until both windows have been pictured, so the application does
        // not drop out of the hub while they are on view.
        if (appFd >= 0)
            ::close(appFd);
    }

    // Options for each role, as stored before it opens; Cancel stores nothing.
    const std::pair<std::uint32_t, const char*> roles[] = {
        {0, "options_normal.png"}, {1, "options_backup_main.png"}, {2, "options_backup_slave.png"}};
    for (const auto& [role, file] : roles) {
        // The dialog takes its state from the settings when it is created, so the hub does not
        // need a restart between roles. The value has to be in the file before the menu item is
        // chosen.
        SetNumber(settings, "HB", role);
        const std::string dlg = s.OpenFromMenu(status, "o", "Options...");
        if (check(!dlg.empty(), "no Options dialog")) {
            check(s.Shoot(dlg, file), file);
            s.Focus(dlg);
            s.Key({"Escape"});
            // Waiting matters here: a dialog still on its way out would be found by the next
            // OpenFromMenu and pictured with the previous role.
            check(s.WaitGone("Options..."), "Options did not close");
        }
    }

    // The IP Setting dialog below the status window, first with the stored entries, then after
    // Auto Check has scanned the range stored above (inside the test host's /24 only).
    const std::string ipMap = s.OpenFromMenu(status, "i", "IP Setting");
    if (check(!ipMap.empty(), "no IP Setting dialog")) {
        // Measures both windows anew for each picture and takes the smallest area that holds both,
        // plus margins. The two pictures thus stay right even if a window moves or changes size
        // during the scan.
        const auto shootBoth = [&](const char* file) {
            const auto [sx, sy] = s.Position(status);
            const auto [dx, dy] = s.Position(ipMap);
            const auto [dw, dh] = desktop.Size(ipMap);
            const auto [sw, sh] = desktop.Size(status);
            // Position is the client area's corner; leave room for the frames around it.
            const int left = std::max(0, std::min(sx, dx) - 8);
            const int top = std::max(0, sy - 56);
            const int right = std::max(sx + sw, dx + dw) + 8;
            const int bottom = dy + dh + 8;
            check(s.ShootArea(left, top, right - left, bottom - top, file), file);
        };
        shootBoth("ip_setting.png");
        // Auto Check: a click on the button at the top left, Yes to the question.
        const auto [w, h] = desktop.Size(ipMap);
        s.Focus(ipMap);
        // The button's place is given as 32 of 275 across and 20 of 194 down, scaled to the real
        // size. A dialog of 550 by 388 pixels is clicked at 64,40. Multiplying before dividing
        // keeps the integer result from dropping to zero.
        desktop.Run("xdotool",
                    {"mousemove", "--window", QString::fromStdString(ipMap),
                     QString::number(w * 32 / 275), QString::number(h * 20 / 194), "click", "1"});
        if (check(s.WaitWindow("Confirm"), "no scan confirmation")) {
            const std::string confirm = s.Window("Confirm");
            check(s.Shoot(confirm, "ip_setting_confirm.png"), "confirmation");
            s.Focus(confirm);
            // Answers Yes by its shortcut letter. The scan starts from this answer, so the wait
            // below is counted from the moment the question has closed.
            s.Key({"alt+y"}, confirm);
            check(s.WaitGone("Confirm"), "the confirmation did not close");
            // Twenty-one addresses: two echo time-outs and the devices' TCP steps.
            SpinFor(6s);
            shootBoth("ip_setting_scanned.png");
        }
        s.Focus(ipMap);
        s.Key({"Escape"});
        check(s.WaitGone("IP Setting"), "IP Setting did not close");
    }

    const std::string box = s.OpenFromMenu(status, "a", "About Me...");
    if (check(!box.empty(), "no About box")) {
        check(s.Shoot(box, "about.png"), "about");
        s.Focus(box);
        s.Key({"Escape"});
        check(s.WaitGone("About Me..."), "About did not close");
    }

    // The hub is stopped before its folder is removed, so it cannot write its log or settings
    // there during the removal.
    hub->Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // One failed picture is enough for a non-zero status, though the others have still been
    // written and can be looked at.
    return failures == 0 ? 0 : 1;
}
