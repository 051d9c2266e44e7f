// The Options dialog's load and save, without its window.
#include "platform/autostart.h"
#include "platform/reg_store.h"
#include "raw_values.h"
#include "settings/options_data.h"
#include "settings/settings_readers.h"
#include "settings_env.h"

#include <climits>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using tshb::test::Dword;
using tshb::test::Stored;
using tshb::test::StoreRaw;
using tshb::test::Sz;
using Bytes = std::vector<std::uint8_t>;

// Neither the number type nor the text type: a value stored as this shows by its type whether a
// save wrote it again.
constexpr std::uint32_t kRegBinary = 3;

// The path of the running test program, or an empty string when the link cannot be read.
std::string SelfPath() {
    char buf[PATH_MAX];
    // readlink adds no terminating zero and gives -1 on failure, so the string is built from the
    // returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// The hub program beside this one, as the build tree and the hub itself have it.
std::string HubBesideSelf() {
    const std::string self = SelfPath();
    // Cuts at the last slash: "/b/bin/test" becomes "/b/bin/tshb".
    return self.substr(0, self.rfind('/')) + "/tshb";
}

class OptionsData : public ::testing::Test {
protected:
    tshb::test::SettingsEnv m_env;
};

// No role is -1 and not 0, because 0 is the index of a stored role.
TEST_F(OptionsData, StartsWithNothingCheckedAndNoRole) {
    const COptionsData data;
    EXPECT_EQ(data.runAtLogOn, 0);
    EXPECT_EQ(data.showIcon, 0);
    EXPECT_EQ(data.minimize, 0);
    EXPECT_EQ(data.roleIndex, -1);
    EXPECT_EQ(data.manual, 0);
    EXPECT_EQ(data.log, 0);
    EXPECT_EQ(data.mainIP, "");
}

// The 5 and the 2 must come through unchanged: Load does not squeeze flags into 0 and 1. What a
// check box makes of them is CheckFlag's work.
TEST_F(OptionsData, LoadsEveryValueAsStored) {
    StoreRaw("Auto", plat::kRegDword, Dword(1));
    StoreRaw("ShowIcon", plat::kRegDword, Dword(5));
    StoreRaw("Manual", plat::kRegDword, Dword(1));
    StoreRaw("Min", plat::kRegDword, Dword(2));
    StoreRaw("HB", plat::kRegDword, Dword(2));
    StoreRaw("MainIP", plat::kRegSz, Sz("198.18.7.2"));
    StoreRaw("Log", plat::kRegDword, Dword(1));
    COptionsData data;
    data.Load();
    EXPECT_EQ(data.runAtLogOn, 1);
    EXPECT_EQ(data.showIcon, 5);
    EXPECT_EQ(data.manual, 1);
    EXPECT_EQ(data.minimize, 2);
    EXPECT_EQ(data.roleIndex, 2);
    EXPECT_EQ(data.mainIP, "198.18.7.2");
    EXPECT_EQ(data.log, 1);
}

// Reading an absent value writes its default back, so a mere Load leaves seven values behind. The
// role turns from -1 to 0 on the way, as an absent HB reads as 0.
TEST_F(OptionsData, LoadingAnEmptyStoreCreatesWhatItRead) {
    COptionsData data;
    data.Load();
    EXPECT_EQ(data.roleIndex, 0);
    for (const char* name : {"Auto", "ShowIcon", "Manual", "Min", "HB", "Log"}) {
        const auto value = Stored(name);
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(value->type, plat::kRegDword) << name;
        EXPECT_EQ(value->data, Dword(0)) << name;
    }
    ASSERT_TRUE(Stored("MainIP"));
    EXPECT_EQ(Stored("MainIP")->data, Sz(""));
    // The autorun entry is written by saving only.
    EXPECT_FALSE(plat::ReadAutostartEntry().has_value());
}

// The stored number is the index, even for 7, which has no special treatment. 0xFFFFFFFF becomes
// -1 as a signed number. The main server shows for role 2 alone, the manual box for each tried
// role but 0, no role included.
TEST_F(OptionsData, RolesAsStoredSelectTheirButtonOrNone) {
    const struct {
        std::uint32_t stored;
        int roleIndex;
        bool mainServer;
        bool manual;
    } cases[] = {
        {0, 0, false, false}, {1, 1, false, true},           {2, 2, true, true},
        {7, 7, false, true},  {0xFFFFFFFF, -1, false, true},
    };
    for (const auto& c : cases) {
        StoreRaw("HB", plat::kRegDword, Dword(c.stored));
        COptionsData data;
        data.Load();
        EXPECT_EQ(data.roleIndex, c.roleIndex) << c.stored;
        EXPECT_EQ(COptionsData::ShowsMainServer(data.roleIndex), c.mainServer) << c.stored;
        EXPECT_EQ(COptionsData::ShowsManual(data.roleIndex), c.manual) << c.stored;
    }
}

// The loaded flag itself keeps its number; a stored 5 stays 5 in the data and only its box shows
// 0.
TEST_F(OptionsData, ACheckBoxShowsFlagsOutsideZeroToTwoAsZero) {
    const std::pair<int, int> cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {5, 0}, {-1, 0}};
    for (const auto& [flag, shown] : cases)
        EXPECT_EQ(COptionsData::CheckFlag(flag), shown) << flag;
}

TEST_F(OptionsData, SaveWritesEveryValueEvenWhenUnchanged) {
    // Stored with another type, as only a write makes them a number or a text again.
    for (const char* name : {"Auto", "ShowIcon", "Manual", "Min", "HB", "Log"})
        StoreRaw(name, kRegBinary, Dword(1));
    StoreRaw("MainIP", kRegBinary, Sz("198.18.7.2"));
    // Filled by hand and not by Load, as a Load would read the wrongly typed values first.
    COptionsData data;
    data.runAtLogOn = 1;
    data.showIcon = 1;
    data.manual = 1;
    data.minimize = 1;
    data.roleIndex = 1;
    data.log = 1;
    data.mainIP = "198.18.7.2";
    data.Save();
    for (const char* name : {"Auto", "ShowIcon", "Manual", "Min", "HB", "Log"}) {
        const auto value = Stored(name);
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(value->type, plat::kRegDword) << name;
        // The bytes were the same before the save, so the type check above is what proves the
        // write.
        EXPECT_EQ(value->data, Dword(1)) << name;
    }
    EXPECT_EQ(Stored("MainIP")->type, plat::kRegSz);
    EXPECT_EQ(Stored("MainIP")->data, Sz("198.18.7.2"));
}

// The default -1 goes out as an unsigned number, the counterpart of the 0xFFFFFFFF case in the
// role test.
TEST_F(OptionsData, NoRoleIsStoredAsAllBitsSet) {
    COptionsData data;
    data.Save();
    EXPECT_EQ(Stored("HB")->data, Dword(0xFFFFFFFF));
    EXPECT_EQ(Stored("MainIP")->data, Sz(""));
}

// The entry starts the hub: the one the window was told of, else the hub program beside the
// running one (never the running program itself, which may be the window's: an entry that
// started the window at log-on found no hub and started none).
TEST_F(OptionsData, TheAutorunEntryFollowsRunAtLogOnAndStaysWhenTurnedOff) {
    COptionsData data;
    data.runAtLogOn = 1;
    data.Save();
    EXPECT_EQ(plat::ReadAutostartEntry(), HubBesideSelf());
    // What this sets is no part of the data object, so the same object gives another entry at its
    // next save.
    SetHubProgram("/opt/site/bin/tshb");
    data.Save();
    EXPECT_EQ(plat::ReadAutostartEntry(), "/opt/site/bin/tshb");
    // Set back here because the setting would otherwise last into later tests of the same process.
    SetHubProgram("");
    data.runAtLogOn = 0;
    data.Save();
    // Having a value at all is what tells a switched-off entry from one never written, which reads
    // as no value.
    const auto entry = plat::ReadAutostartEntry();
    ASSERT_TRUE(entry.has_value()) << "the entry is kept, disabled";
    EXPECT_EQ(*entry, "");
    EXPECT_EQ(Stored("Auto")->data, Dword(0));
}

} // namespace
