// `tshb --get` and `tshb --set`, and SIGHUP, against the built program in a test host: a table
// of settings against a stopped hub and a running one, and a running hub that links anew only
// the slot whose address changed while the others keep their links and their frames.
#include "hub/app_client.h"
#include "hub/host_units.h"
#include "rusim/unit_sim.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/program_home.h"
#include "support/test_host.h"
#include "support/wait.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;

// Upper limit for one wait, not for a whole test: a test may chain several such waits.
constexpr auto kBound = 10s;

// Outcome of one run of the program. The status is empty when the program did not start or did not
// end within kBound, so the tests assert it before they read it; an ended run has its exit status
// there.
struct CliRun {
    std::optional<int> status;
    std::string out;
    std::string err;
};

class SettingsProgramTest : public ::testing::Test {
protected:
    // MakeTestHost may leave m_ns null. Returning early from here does not keep the test body from
    // running, so each body begins with the same check.
    void SetUp() override {
        MakeTestHost(m_ns);
        if (!m_ns)
            return;
        ASSERT_TRUE(std::filesystem::exists(Program())) << Program();
    }

    void TearDown() override {
        // The hub is stopped while its units and the test host still exist. m_hub is null in tests
        // that only ran the command line.
        if (m_hub)
            m_hub->Stop();
        // The process and the units were made from *m_ns, so both are let go before it.
        m_hub.reset();
        m_units.clear();
        m_ns.reset();
    }

    static std::string Program() { return std::string(TSHB_BIN_DIR) + "/tshb"; }

    // The program with these arguments inside the test host, in the hub's home, to its end.
    CliRun Tshb(const std::vector<std::string>& args) {
        // The same two files serve every run, so both texts are copied into the CliRun before this
        // returns and the next call can reuse them.
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.stdoutFile = m_home.Dir() / "cli-out";
        options.stderrFile = m_home.Dir() / "cli-err";
        std::vector<std::string> argv{Program()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto process = m_ns->Exec(argv, options);
        CliRun run;
        if (!process)
            return run;
        // An empty status here means that the time ran out. The process is then stopped, and what
        // it had written so far is still returned, for the failure message.
        run.status = process->Wait(kBound);
        if (!run.status)
            process->Stop();
        run.out = ReadAll(options.stdoutFile);
        run.err = ReadAll(options.stderrFile);
        return run;
    }

    std::string UnitAddress(int n) const { return HostUnitAddress(*m_ns, n); }

    // Echoing units at .11, .12, .13 for slots 1, 2, 3, and a fourth at .14 to move slot 2 to.
    void StartUnits() {
        // The order of the pushes matters: unit n lands at index n - 1, where Unit() looks for it.
        for (int n = 1; n <= 4; ++n) {
            m_units.push_back(StartHostUnit(*m_ns, n));
            ASSERT_NE(m_units.back(), nullptr) << "unit " << n;
        }
    }

    // Counts from 1, like the slots the units serve. A number without a unit throws from at(), 0
    // included, since -1 becomes a huge index.
    rusim::UnitSim& Unit(int n) { return *m_units.at(static_cast<std::size_t>(n - 1)); }

    void StartHub() {
        NetNs::ExecOptions options = m_home.ExecOptions();
        options.stderrFile = m_home.Dir() / "hub-err";
        m_hub = m_ns->Exec({Program(), "--headless"}, options);
        ASSERT_NE(m_hub, nullptr);
        // The hub counts as started once its log holds this text, so the settings must be written
        // before this call; each caller puts Log=1 among them.
        ASSERT_TRUE(WaitUntil([&] { return Count("Run VDXManager") >= 1; }, kBound));
    }

    // Compares whole log texts, not parts of them, and reads the log afresh on each call, so it
    // can serve as a condition for WaitUntil.
    int Count(const std::string& text) const {
        const auto texts = LogTexts(m_home.LogFile());
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }

    // A frame to the slot comes back from its unit with the slot in its address byte.
    bool RoundTrip(AppClient& app, std::uint8_t slot) {
        if (!app.Send({0x02, slot, 0x41, 0x03}))
            return false;
        // The echo comes back wrapped: 02 slot 1B 04, the frame, 03.
        const auto answer = app.Read(9, 3s);
        // For slot 2 the answer is 02 02 1B 04 02 02 41 03 03: index 1 is the slot in the wrapper,
        // index 5 the slot in the echoed frame. The size is tested first because a read that timed
        // out may be too short to index.
        return answer.size() == 9 && answer[1] == slot && answer[5] == slot;
    }

    ProgramHome m_home{"tshb-settings"};
    std::unique_ptr<NetNs> m_ns;
    std::vector<std::unique_ptr<rusim::UnitSim>> m_units;
    // Null until StartHub() has run.
    std::shared_ptr<NetNs::Process> m_hub;
};

struct SetCase {
    const char* name;
    std::vector<std::string> args; // after --set
    // Exit status: 0 when the values were taken, 2 when the arguments were refused.
    int status;
    const char* stored; // a line the file holds afterwards; null: the file is as it was
};

// GoogleTest finds this by argument type and prints the name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os) {
    *os << c.name;
}

// A refused case needs a null stored line, since the test chooses its checks by that field. The
// last argument is the one looked for afterwards, in the error or in the output of --get, so a
// wrong value among good ones goes last, as HB=9 does. The names become part of test names and may
// hold only letters, digits and underscores.
const std::vector<SetCase> kSetCases = {
    {"UnitDotted", {"RU0=198.18.7.7"}, 0, "\"RU0\"=\"198.18.7.7\""},
    {"UnitHostName", {"RU15=ru-15.plant"}, 0, "\"RU15\"=\"ru-15.plant\""},
    {"UnitViaHub", {"RU3=HB"}, 0, "\"RU3\"=\"HB\""},
    {"UnitCleared", {"RU4="}, 0, "\"RU4\"=\"\""},
    {"NameInAnyCase", {"ru5=198.18.7.5"}, 0, "\"RU5\"=\"198.18.7.5\""},
    {"Hb7000", {"HBIP=198.18.7.20"}, 0, "\"HBIP\"=\"198.18.7.20\""},
    {"MainIP", {"MainIP=198.18.7.30"}, 0, "\"MainIP\"=\"198.18.7.30\""},
    {"Role", {"HB=0"}, 0, "\"HB\"=dword:00000000"},
    {"Manual", {"Manual=1"}, 0, "\"Manual\"=dword:00000001"},
    {"Log", {"Log=1"}, 0, "\"Log\"=dword:00000001"},
    {"ShowIcon", {"ShowIcon=1"}, 0, "\"ShowIcon\"=dword:00000001"},
    {"Min", {"Min=0"}, 0, "\"Min\"=dword:00000000"},
    {"Metrics", {"Metrics=127.0.120.9:9758"}, 0, "\"Metrics\"=\"127.0.120.9:9758\""},
    {"MetricsOff", {"Metrics=off"}, 0, "\"Metrics\"=\"off\""},
    {"SeveralAtOnce", {"RU6=198.18.7.6", "Min=1"}, 0, "\"RU6\"=\"198.18.7.6\""},
    {"BadName", {"RU16=198.18.7.7"}, 2, nullptr},
    {"NotAnAssignment", {"RU0"}, 2, nullptr},
    {"BadAddress", {"RU0=198.18.7.256"}, 2, nullptr},
    {"BadHostName", {"RU0=-ru"}, 2, nullptr},
    {"HubMarkerForTheHb7000", {"HBIP=HB"}, 2, nullptr},
    {"MainIPHostName", {"MainIP=main.plant"}, 2, nullptr},
    {"RoleThree", {"HB=3"}, 2, nullptr},
    {"FlagTwo", {"Log=2"}, 2, nullptr},
    {"FlagWord", {"Manual=yes"}, 2, nullptr},
    {"BadMetrics", {"Metrics=127.0.120.9:99999"}, 2, nullptr},
    // One wrong value writes none of the others.
    {"GoodThenBad", {"RU7=198.18.7.7", "HB=9"}, 2, nullptr},
};

// The bool says whether a hub is running while the setting is changed.
class SetTableTest : public SettingsProgramTest,
                     public ::testing::WithParamInterface<std::tuple<SetCase, bool>> {};

TEST_P(SetTableTest, ChecksTheValueAndStoresItOrNothing) {
    if (!m_ns)
        return;
    const auto& [c, running] = GetParam();
    // No case sets RU1, so the link to unit 1 must survive each of them; the check at the end of
    // the test rests on that.
    m_home.WriteSettings(
        {"\"RU1\"=\"" + UnitAddress(1) + "\"", "\"Log\"=dword:00000001", "\"HB\"=dword:00000000"});
    if (running) {
        StartUnits();
        StartHub();
        // The first link must be up before anything is set. Only then does an accept count of 1 at
        // the end prove that the link was never made again.
        ASSERT_TRUE(WaitUntil([&] { return Count("Address:#01 Connected") == 1; }, kBound));
    }
    // The running hub writes back what it reads: what the settings hold, not the file's bytes.
    const std::string before = Tshb({"--get"}).out;
    // Without this, two runs of --get that both printed nothing would compare equal, and a refused
    // case would pass.
    ASSERT_NE(before, "");
    std::vector<std::string> args{"--set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = Tshb(args);
    ASSERT_TRUE(run.status);
    EXPECT_EQ(*run.status, c.status) << run.err;
    const std::string after = ReadAll(m_home.SettingsFile());
    if (c.stored == nullptr) {
        EXPECT_EQ(Tshb({"--get"}).out, before);
        // One line that names what is wrong.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The text before the '=' is the name that the error must mention: "HB" for HB=9. For
        // "RU0" find() gives npos, and substr() then takes the whole argument.
        EXPECT_NE(run.err.find(c.args.back().substr(0, c.args.back().find('='))), std::string::npos)
            << run.err;
    } else {
        // The added line break makes the value end there, so a longer value that merely begins the
        // same does not match.
        EXPECT_NE(after.find(std::string(c.stored) + "\n"), std::string::npos) << after;
        EXPECT_NE(
            run.err.find(running ? "the running hub has applied the change" : "no hub is running"),
            std::string::npos)
            << run.err;
        const CliRun get = Tshb({"--get"});
        ASSERT_TRUE(get.status);
        EXPECT_EQ(*get.status, 0);
        const auto& last = c.args.back();
        const std::string name = last.substr(0, last.find('='));
        EXPECT_NE(get.out.find(last.substr(name.size())), std::string::npos) << get.out;
    }
    if (running) {
        // Whatever was set, the hub's other link stayed.
        EXPECT_TRUE(m_hub->IsRunning());
        EXPECT_EQ(Unit(1).AcceptCount(), 1);
    }
}

// Each case runs twice, and test names must be unique: UnitDotted becomes UnitDottedStopped and
// UnitDottedRunning.
std::string SetCaseName(const ::testing::TestParamInfo<std::tuple<SetCase, bool>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "Running" : "Stopped");
}

INSTANTIATE_TEST_SUITE_P(Settings, SetTableTest,
                         ::testing::Combine(::testing::ValuesIn(kSetCases), ::testing::Bool()),
                         SetCaseName);

TEST_F(SettingsProgramTest, GetPrintsEverySettingOrThoseNamedAndRefusesAnUnknownOne) {
    if (!m_ns)
        return;
    m_home.WriteSettings({"\"RU2\"=\"198.18.9.2\"", "\"HB\"=dword:00000002"});
    const std::string before = ReadAll(m_home.SettingsFile());
    const CliRun all = Tshb({"--get"});
    ASSERT_TRUE(all.status);
    EXPECT_EQ(*all.status, 0);
    // The leading line break ties the name to the start of a line; a longer name ending in the
    // same letters would otherwise match too.
    EXPECT_NE(all.out.find("\nRU2=198.18.9.2\n"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("\nHB=2\n"), std::string::npos) << all.out;
    // MainIP is not in the file and is still listed, with an empty value.
    EXPECT_NE(all.out.find("\nMainIP=\n"), std::string::npos) << all.out;
    // One line for each of RU0 to RU15, and one for each of HBIP, MainIP, HB, Manual, Log,
    // ShowIcon, Min and Metrics, set or not.
    EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 16 + 8);
    // The answer follows the order of the arguments, not of the file, and spells hb as HB.
    const CliRun some = Tshb({"--get", "hb", "RU2"});
    EXPECT_EQ(some.out, "HB=2\nRU2=198.18.9.2\n");
    const CliRun bad = Tshb({"--get", "RU99"});
    ASSERT_TRUE(bad.status);
    EXPECT_EQ(*bad.status, 2);
    EXPECT_EQ(bad.out, "");
    // Asking writes nothing back.
    EXPECT_EQ(ReadAll(m_home.SettingsFile()), before);
}

TEST_F(SettingsProgramTest, HeadlessHubWithoutAnyUnitAddressSaysHowToSetOne) {
    if (!m_ns)
        return;
    m_home.WriteSettings({"\"Log\"=dword:00000001"});
    StartHub();
    const std::string err = ReadAll(m_home.Dir() / "hub-err");
    // Read once without waiting: the hint has to be on standard error by the time the log shows
    // the start.
    EXPECT_NE(err.find("tshb --set RU0=ADDRESS"), std::string::npos) << err;
}

// How the changed address reaches the running hub.
enum class Change { kSet, kEditAndSighup };

void PrintTo(Change c, std::ostream* os) {
    *os << (c == Change::kSet ? "Set" : "EditAndSighup");
}

std::string RelinkCaseName(const ::testing::TestParamInfo<Change>& info) {
    return info.param == Change::kSet ? "Set" : "EditAndSighup";
}

class RelinkTest : public SettingsProgramTest, public ::testing::WithParamInterface<Change> {};

// Slot 2 moves from unit 2 to unit 4, while slots 1 and 3 keep their addresses and show what must
// not be disturbed.
TEST_P(RelinkTest, OnlyTheSlotWhoseAddressChangedIsLinkedAnew) {
    if (!m_ns)
        return;
    StartUnits();
    // Kept in a variable so that the edited file differs from the first in the RU2 line alone.
    const std::vector<std::string> settings = {
        "\"RU1\"=\"" + UnitAddress(1) + "\"", "\"RU2\"=\"" + UnitAddress(2) + "\"",
        "\"RU3\"=\"" + UnitAddress(3) + "\"", "\"Log\"=dword:00000001"};
    m_home.WriteSettings(settings);
    StartHub();
    // Each link is up once its unit has had the greeting.
    for (int slot = 1; slot <= 3; ++slot)
        ASSERT_TRUE(Unit(slot).WaitForFrames(2, kBound)) << slot;
    AppClient app;
    ASSERT_TRUE(app.Connect(m_ns->Address(), 3000));
    // A connect can succeed before the hub has accepted the connection, so the log is awaited
    // before any frame is sent.
    ASSERT_TRUE(
        WaitUntil([&] { return Count("Server accept user application connection") == 1; }, kBound));
    for (std::uint8_t slot = 1; slot <= 3; ++slot)
        ASSERT_TRUE(RoundTrip(app, slot)) << int(slot);

    if (GetParam() == Change::kSet) {
        const CliRun run = Tshb({"--set", "RU2=" + UnitAddress(4)});
        ASSERT_TRUE(run.status);
        ASSERT_EQ(*run.status, 0) << run.err;
    } else {
        auto edited = settings;
        // Index 1 is the RU2 line of the list above.
        edited[1] = "\"RU2\"=\"" + UnitAddress(4) + "\"";
        m_home.WriteSettings(edited);
        // The signal comes after the file is written, or the hub could read the old address.
        ASSERT_TRUE(m_hub->Kill(SIGHUP));
    }
    ASSERT_TRUE(Unit(2).WaitForDisconnection(kBound));
    ASSERT_TRUE(Unit(4).WaitForFrames(2, kBound));
    // The new link carries frames once it relays; a frame before that is dropped unanswered.
    ASSERT_TRUE(WaitUntil([&] { return RoundTrip(app, 2); }, kBound));
    for (int slot : {1, 3}) {
        // Both checks are needed: the count shows that no second link was made, and IsConnected()
        // that the first was not simply lost.
        EXPECT_EQ(Unit(slot).AcceptCount(), 1) << slot;
        EXPECT_TRUE(Unit(slot).IsConnected()) << slot;
        EXPECT_TRUE(RoundTrip(app, static_cast<std::uint8_t>(slot))) << slot;
    }
    EXPECT_EQ(Count("Address:#01 Connection closed"), 0);
    EXPECT_EQ(Count("Address:#03 Connection closed"), 0);
    // Exactly one close: the slot was linked anew once, not repeatedly.
    EXPECT_EQ(Count("Address:#02 Connection closed"), 1);
    EXPECT_TRUE(m_hub->IsRunning());
}

INSTANTIATE_TEST_SUITE_P(Ways, RelinkTest, ::testing::Values(Change::kSet, Change::kEditAndSighup),
                         RelinkCaseName);

} // namespace
} // namespace tshb::test
