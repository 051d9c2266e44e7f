// The active and standby state of a redundant hub: the idle rule at its borders, the main hub's
// state from the Backup Slave supervisor, and every row of the change of role that the Options
// dialog's OK applies.
#include "addressing/ping.h"
#include "appserver/server_socket.h"
#include "hub/hub_address_frames.h"
#include "hub/hub_fixture.h"
#include "hub/hub_messages.h"
#include "redundancy/backup_main_server.h"
#include "redundancy/backup_slave_talk.h"
#include "support/wait.h"

#include <gtest/gtest.h>

namespace tshb::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const Bytes kA{0x02, 0x8A, 0x41, 0x03};
const Bytes kB{0x02, 0x8A, 0x42, 0x03};
constexpr const char* kTitle = "Vardex Manager";

class ActiveStandbyTest : public HubFixture {
protected:
    Bytes AskHubAddress(AppClient& app) {
        EXPECT_TRUE(app.Send(kAskHubAddress));
        return app.Read(kActiveReply.size());
    }
};

// The roles' names in the cases' names: HB 0, 1 and 2.
const char* RoleName(int role) {
    static const char* const kNames[] = {"Normal", "BackupMain", "BackupSlave"};
    return role >= 0 && role <= 2 ? kNames[role] : "OtherRole";
}

struct IdleCase {
    int role;
    std::chrono::seconds quiet;
    bool standby;
    friend void PrintTo(const IdleCase& c, std::ostream* os) {
        *os << RoleName(c.role) << ", quiet " << c.quiet.count() << " s, "
            << (c.standby ? "standby" : "active");
    }
};

class IdleRuleTest : public ActiveStandbyTest, public ::testing::WithParamInterface<IdleCase> {};

// With "Manual" 1 the application's silence decides: after 'A' a Backup Main's session has
// mode 1 (more than 5 s), a Backup Slave's mode 2 (more than 10 s).
TEST_P(IdleRuleTest, SilentApplicationPutsTheHubInStandbyAfterItsLimit) {
    const auto c = GetParam();
    SetNumber("HB", static_cast<std::uint32_t>(c.role));
    SetNumber("Manual", 1);
    StartHub("127.0.48." + std::to_string(10 + c.quiet.count())); // one address per row
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(app.Send(kA));
    EXPECT_EQ(AskHubAddress(app), kActiveReply);
    const auto session = m_dlg->FirstSession();
    ASSERT_EQ(session->GetIdleMode(), c.role);
    EXPECT_EQ(m_dlg->ShouldStandBy(session->LastReceiveTime() + c.quiet), c.standby);
}

INSTANTIATE_TEST_SUITE_P(Borders, IdleRuleTest,
                         ::testing::Values(IdleCase{1, 5s, false}, IdleCase{1, 6s, true},
                                           IdleCase{2, 10s, false}, IdleCase{2, 11s, true}),
                         [](const auto& row) {
                             return std::string(RoleName(row.param.role)) + "Quiet" +
                                    std::to_string(row.param.quiet.count()) + "s";
                         });

struct NoSessionCase {
    int role;
    bool manual;
    bool standby;
    friend void PrintTo(const NoSessionCase& c, std::ostream* os) {
        *os << RoleName(c.role) << (c.manual ? ", manual" : ", automatic") << ", "
            << (c.standby ? "standby" : "active");
    }
};

class NoSessionRuleTest : public ActiveStandbyTest,
                          public ::testing::WithParamInterface<NoSessionCase> {};

TEST_P(NoSessionRuleTest, WithoutAnApplicationTheRoleDecides) {
    const auto c = GetParam();
    SetNumber("HB", static_cast<std::uint32_t>(c.role));
    SetNumber("Manual", c.manual ? 1 : 0);
    m_pairAddress = "127.0.48.30";
    StartHub("127.0.48.3" + std::to_string(c.role + (c.manual ? 1 : 5)));
    EXPECT_EQ(m_dlg->ShouldStandBy(), c.standby);
}

INSTANTIATE_TEST_SUITE_P(Roles, NoSessionRuleTest,
                         ::testing::Values(NoSessionCase{0, true, false},
                                           NoSessionCase{1, true, false}, // activity not decided
                                           NoSessionCase{2, true, true},
                                           NoSessionCase{1, false, false},
                                           NoSessionCase{2, false, false}),
                         [](const auto& row) {
                             return std::string(RoleName(row.param.role)) +
                                    (row.param.manual ? "Manual" : "Automatic");
                         });

// A Backup Main whose application said 'A' and then went away falls back to standby on the
// next timer tick: the activity has been decided.
TEST_F(ActiveStandbyTest, BackupMainWithoutItsApplicationGoesToStandby) {
    SetNumber("HB", 1);
    SetNumber("Manual", 1);
    StartHub("127.0.48.40");
    {
        AppClient app;
        ASSERT_TRUE(ConnectApp(app));
        ASSERT_TRUE(app.Send(kA));
        EXPECT_EQ(AskHubAddress(app), kActiveReply);
        EXPECT_EQ(m_dlg->GetControllerHubAddress(), 128);
    }
    EXPECT_TRUE(WaitUntil([&] { return m_dlg->GetControllerHubAddress() == 143; }));
}

// With automatic redundancy the supervisor's reports switch the slave, and its title tells
// the main hub's state; 'A' does not make a slave active while it sees its main online.
TEST_F(ActiveStandbyTest, BackupSlaveFollowsItsMainHub) {
    if (!CPing::LoadIcmp())
        GTEST_SKIP() << "no ICMP echo on this machine";
    const std::string mainAddress = "127.0.48.51";
    CBackupMainServer main;
    main.StartServer(CBackupMainServer::kPort, mainAddress);
    SetNumber("HB", 2);
    SetNumber("Manual", 0);
    SetText("MainIP", mainAddress);
    StartHub("127.0.48.50");
    EXPECT_EQ(m_dlg->GetHubAddress(), 143);
    ASSERT_NE(m_dlg->GetSlaveSupervisor(), nullptr);
    ASSERT_TRUE(WaitUntil(
        [&] { return m_view.title == std::string(kTitle) + "  (Main Server-->Online)"; }, 10s));
    EXPECT_TRUE(m_dlg->IsMainOnline());

    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    EXPECT_EQ(AskHubAddress(app), kStandbyReply);
    ASSERT_TRUE(app.Send(kA));
    EXPECT_EQ(AskHubAddress(app), kStandbyReply);

    main.StopServer();
    ASSERT_TRUE(WaitUntil(
        [&] { return m_view.title == std::string(kTitle) + "  (Main Server-->Offline)"; }, 10s));
    EXPECT_EQ(AskHubAddress(app), kActiveReply);
    EXPECT_FALSE(m_dlg->IsMainOnline());

    main.StartServer(CBackupMainServer::kPort, mainAddress);
    ASSERT_TRUE(WaitUntil(
        [&] { return m_view.title == std::string(kTitle) + "  (Main Server-->Online)"; }, 10s));
    EXPECT_EQ(AskHubAddress(app), kStandbyReply);
}

TEST_F(ActiveStandbyTest, MainStateWithoutASupervisorOnlyResetsTheTitle) {
    SetNumber("HB", 2);
    SetNumber("Manual", 1);
    StartHub("127.0.48.60");
    for (int state : {0, 1, -1}) {
        m_view.title = "x";
        m_dlg->OnMainState(state);
        EXPECT_EQ(m_view.title, kTitle);
        EXPECT_EQ(m_dlg->GetControllerHubAddress(), 143);
    }
}

// The slave's "server error" notice waits for nobody: a window shows it without blocking, and a
// hub without a display writes one line on stderr.
TEST_F(ActiveStandbyTest, ServerErrorIsANoticeOrOneLineOnStderr) {
    StartHub("127.0.48.70");
    m_dlg->ShowServerError();
    EXPECT_EQ(m_view.notices, std::vector<std::string>{"server error"});

    m_dlg->SetView(nullptr);
    ::testing::internal::CaptureStderr();
    m_dlg->ShowServerError();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tshb: server error\n");
    m_dlg->SetView(&m_view);
}

struct RoleChangeCase {
    const char* name;
    int oldRole;
    bool oldAutomatic;
    int newRole;
    bool automatic;
    int hubAddress;
    bool server;
    bool supervisor;
    bool linksClosed;
    friend void PrintTo(const RoleChangeCase& c, std::ostream* os) { *os << c.name; }
};

class RoleChangeTest : public ActiveStandbyTest,
                       public ::testing::WithParamInterface<RoleChangeCase> {};

TEST_P(RoleChangeTest, AppliesTheRow) {
    const auto c = GetParam();
    // Each row on addresses of its own, so the rows can run side by side.
    const int block = 70 + (c.name[0] - 'a');
    const std::string net = "127.0." + std::to_string(block) + ".";
    SetNumber("HB", static_cast<std::uint32_t>(c.oldRole));
    SetNumber("Manual", c.oldAutomatic ? 0 : 1);
    // A main hub that never answers: the slave's supervisor keeps searching.
    SetText("MainIP", net + "250");
    m_pairAddress = net + "2";
    AddUnit(block, 1);
    StartHub(net + "1");
    HoldSupervision();
    if (c.oldRole != 2) {
        ASSERT_TRUE(OpenLink(1));
    }
    CBackupSlaveTalk* talkBefore = m_dlg->GetSlaveSupervisor();

    m_dlg->ApplyRoleChange(c.oldRole, c.oldAutomatic, c.newRole, c.automatic);
    EXPECT_EQ(m_dlg->HasRoleChangePending(), c.oldRole == 2);
    ASSERT_TRUE(WaitUntil([&] { return !m_dlg->HasRoleChangePending(); }, 3s));

    EXPECT_EQ(m_dlg->GetHubRole(), c.newRole);
    EXPECT_EQ(m_dlg->IsAutoRedundancy(), c.automatic);
    EXPECT_EQ(m_dlg->GetBackupMainServer() != nullptr, c.server);
    EXPECT_EQ(m_dlg->GetSlaveSupervisor() != nullptr, c.supervisor);
    if (c.oldRole == 2 && c.newRole == 2 && c.oldAutomatic && c.automatic) {
        EXPECT_EQ(m_dlg->GetSlaveSupervisor(), talkBefore); // kept, not restarted
    }
    if (c.hubAddress != 0) {
        EXPECT_EQ(m_dlg->GetControllerHubAddress(), c.hubAddress);
    }
    if (c.oldRole == 2 && c.newRole == 1) {
        EXPECT_FALSE(m_dlg->IsActivityDecided());
    }
    if (c.linksClosed) {
        EXPECT_TRUE(WaitLinkDown(1));
    } else if (c.oldRole != 2) {
        EXPECT_NE(m_dlg->GetLink(1), nullptr);
    }
    if (c.oldRole == 2 && !c.supervisor) {
        EXPECT_EQ(m_view.title, kTitle);
        // Its thread ends as soon as it sees the stop, and it is deleted then: nothing kept.
        // (Every timer tick deletes the ended ones.)
        EXPECT_TRUE(WaitUntil([&] { return m_dlg->RetiredSupervisorCount() == 0; }));
    }
    if (c.server) {
        // The server listens on the pair's port.
        AppClient slave;
        EXPECT_TRUE(slave.Connect(m_pairAddress, m_pairPort));
    }
}

// hubAddress 0: not looked at (a slave whose supervisor searches may have become active).
INSTANTIATE_TEST_SUITE_P(
    Rows, RoleChangeTest,
    ::testing::Values(
        RoleChangeCase{"a_normal_normal", 0, true, 0, true, 128, false, false, false},
        RoleChangeCase{"b_normal_main", 0, true, 1, true, 128, true, false, false},
        RoleChangeCase{"c_normal_main_manual", 0, true, 1, false, 128, false, false, false},
        RoleChangeCase{"d_normal_slave", 0, true, 2, true, 143, false, true, true},
        RoleChangeCase{"e_normal_slave_manual", 0, false, 2, false, 143, false, false, true},
        RoleChangeCase{"f_main_normal", 1, true, 0, true, 128, false, false, false},
        RoleChangeCase{"g_main_main", 1, true, 1, true, 128, true, false, false},
        RoleChangeCase{"h_main_main_manual", 1, true, 1, false, 128, false, false, false},
        RoleChangeCase{"i_main_slave", 1, true, 2, true, 143, false, true, true},
        RoleChangeCase{"j_slave_normal", 2, true, 0, true, 128, false, false, false},
        RoleChangeCase{"k_slave_main", 2, true, 1, true, 128, true, false, false},
        RoleChangeCase{"l_slave_slave", 2, true, 2, true, 0, false, true, false},
        RoleChangeCase{"m_slave_slave_now_manual", 2, true, 2, false, 0, false, false, false},
        RoleChangeCase{"n_slave_slave_manual", 2, false, 2, false, 143, false, false, false},
        RoleChangeCase{"o_slave_slave_now_automatic", 2, false, 2, true, 0, false, true, false}),
    [](const auto& row) { return std::string(row.param.name); });

// A second change of role made while a Backup Slave's change still waits its second: the two
// apply in the order they were made, so the later one decides the partner objects.
struct TwoChangesCase {
    const char* name;
    int secondRole;
    bool server;
    bool supervisor;
    friend void PrintTo(const TwoChangesCase& c, std::ostream* os) { *os << c.name; }
};

class TwoRoleChangesTest : public ActiveStandbyTest,
                           public ::testing::WithParamInterface<TwoChangesCase> {};

TEST_P(TwoRoleChangesTest, LaterChangeWins) {
    const auto c = GetParam();
    const int block = 90 + (c.name[0] - 'a');
    const std::string net = "127.0." + std::to_string(block) + ".";
    SetNumber("HB", 2);
    SetNumber("Manual", 0);
    SetText("MainIP", net + "250"); // a main hub that never answers
    m_pairAddress = net + "2";
    StartHub(net + "1");
    HoldSupervision();
    ASSERT_NE(m_dlg->GetSlaveSupervisor(), nullptr);

    const int firstRole = c.secondRole == 2 ? 0 : 1;
    m_dlg->ApplyRoleChange(2, true, firstRole, true);
    m_dlg->ApplyRoleChange(firstRole, true, c.secondRole, true);
    ASSERT_TRUE(WaitUntil([&] { return !m_dlg->HasRoleChangePending(); }, 5s));

    EXPECT_EQ(m_dlg->GetHubRole(), c.secondRole);
    EXPECT_EQ(m_dlg->GetBackupMainServer() != nullptr, c.server);
    EXPECT_EQ(m_dlg->GetSlaveSupervisor() != nullptr, c.supervisor);
    if (c.secondRole == 0) {
        EXPECT_EQ(m_dlg->GetControllerHubAddress(), 128);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, TwoRoleChangesTest,
                         ::testing::Values(TwoChangesCase{"a_normal_then_slave", 2, false, true},
                                           TwoChangesCase{"b_main_then_normal", 0, false, false}),
                         [](const auto& row) { return std::string(row.param.name); });

// A hub made Normal in the Options dialog is active for the application it already serves: a
// Normal hub ignores 'A' and has no idle rule, so nothing else would take the session out of
// standby again.
class ToNormalTest : public ActiveStandbyTest, public ::testing::WithParamInterface<int> {};

TEST_P(ToNormalTest, SessionInStandbyBecomesActive) {
    const int oldRole = GetParam();
    SetNumber("HB", static_cast<std::uint32_t>(oldRole));
    SetNumber("Manual", 1);
    StartHub("127.0.48." + std::to_string(80 + oldRole));
    AppClient app;
    ASSERT_TRUE(ConnectApp(app));
    ASSERT_TRUE(app.Send(kB));
    EXPECT_EQ(AskHubAddress(app), kStandbyReply);

    m_dlg->ApplyRoleChange(oldRole, false, 0, false);
    ASSERT_TRUE(WaitUntil([&] { return !m_dlg->HasRoleChangePending(); }, 3s));
    EXPECT_EQ(m_dlg->GetControllerHubAddress(), 128);
    EXPECT_EQ(AskHubAddress(app), kActiveReply);
    ASSERT_TRUE(app.Send(kB)); // ignored by a Normal hub
    EXPECT_EQ(AskHubAddress(app), kActiveReply);
}

INSTANTIATE_TEST_SUITE_P(FromRedundantRoles, ToNormalTest, ::testing::Values(1, 2),
                         [](const auto& row) { return "from_role_" + std::to_string(row.param); });

} // namespace
} // namespace tshb::test
