/*
 * Checks the settings layer against a store file: how a full name is split, what the readers
 * return, which type and bytes end up stored, and when the value objects write. The fixture gives
 * each test an empty store. Tests plant values with StoreRaw or WriteFile, read them through the
 * reader functions or through CRegNumber and CRegText, and then inspect the store with Stored,
 * RegQuery or ReadFile. Reading also writes: a missing value is created and a found one is written
 * back, so several tests check the store after a plain read.
 */
#include "platform/reg_store.h"
#include "raw_values.h"
#include "settings/full_name.h"
#include "settings/reg_number.h"
#include "settings/reg_text.h"
#include "settings/settings_readers.h"
#include "settings_env.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using plat::RegRoot;
using tshb::test::Dword;
using tshb::test::ReadFile;
using tshb::test::Stored;
using tshb::test::StoreRaw;
using tshb::test::Sz;
using tshb::test::WriteFile;
using Bytes = std::vector<std::uint8_t>;

struct SplitCase {
    const char* full;
    const char* key;
    const char* value;
};

TEST(SplitFullName, KeyBeforeTheLastBackslashValueAfterIt) {
    // Backslashes at the start and around the split are dropped, so three in a row count as one.
    // Without a backslash before the name the key is empty; with a trailing one the value name is
    // empty.
    const SplitCase cases[] = {
        {"Software\\Tarselco\\TS_HB\\ShowIcon", "Software\\Tarselco\\TS_HB", "ShowIcon"},
        {"\\\\\\Software\\Tarselco\\TS_HB\\Log", "Software\\Tarselco\\TS_HB", "Log"},
        {"Software\\Tarselco\\TS_HB\\\\\\Log", "Software\\Tarselco\\TS_HB", "Log"},
        {"Software\\TS_HB\\", "Software\\TS_HB", ""},
        {"Software\\\\", "Software", ""},
        {"ShowIcon", "", "ShowIcon"},
        {"\\ShowIcon", "", "ShowIcon"},
        {"", "", ""},
        {"\\\\", "", ""},
    };
    for (const SplitCase& c : cases) {
        const FullName name = SplitFullName(c.full);
        EXPECT_EQ(name.keyPath, c.key) << c.full;
        EXPECT_EQ(name.valueName, c.value) << c.full;
    }
}

class SettingsStore : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so no stored value carries
    // over to the next one.
    tshb::test::SettingsEnv m_env;
};

TEST_F(SettingsStore, EmptyStoreReadsDefaultsAndCreatesWhatWasRead) {
    EXPECT_FALSE(ReadShowIcon());
    EXPECT_FALSE(ReadMinimizeAtStart());
    EXPECT_EQ(ReadHubRole(), 0);
    // This setting is the inverse of the stored number Manual, so the default of 0 reads as true.
    EXPECT_TRUE(ReadAutoRedundancy());
    EXPECT_FALSE(ReadLogEnabled());
    EXPECT_EQ(ReadMainIP(), "");
    for (int slot = 0; slot <= 16; ++slot)
        EXPECT_EQ(ReadUnitAddressSetting(slot), "") << slot;

    // None of these existed before the reads above; each is now a REG_DWORD of 0, including
    // Manual, whose reader returned true.
    for (const char* name : {"ShowIcon", "Min", "HB", "Manual", "Log"}) {
        const auto value = Stored(name);
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(value->type, plat::kRegDword) << name;
        EXPECT_EQ(value->data, Dword(0)) << name;
    }
    std::vector<std::string> texts = {"MainIP", "HBIP"};
    // Slots 0 to 15 map to RU0 to RU15. Slot 16 was read too, but its value is HBIP, which is
    // already in the list.
    for (int slot = 0; slot < 16; ++slot)
        texts.push_back("RU" + std::to_string(slot));
    for (const std::string& name : texts) {
        const auto value = Stored(name);
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(value->type, plat::kRegSz) << name;
        EXPECT_EQ(value->data, Sz("")) << name;
    }
}

TEST_F(SettingsStore, ReadersTakeAnyNonZeroAsOn) {
    StoreRaw("ShowIcon", plat::kRegDword, Dword(5));
    StoreRaw("Manual", plat::kRegDword, Dword(5));
    StoreRaw("Min", plat::kRegDword, Dword(1));
    // The low byte of 0x100 is zero, so this would read as off if the number were cut to one byte.
    StoreRaw("Log", plat::kRegDword, Dword(0x100));
    StoreRaw("HB", plat::kRegDword, Dword(0xFFFFFFFF));
    StoreRaw("MainIP", plat::kRegSz, Sz("127.0.0.9"));
    EXPECT_TRUE(ReadShowIcon());
    EXPECT_FALSE(ReadAutoRedundancy());
    EXPECT_TRUE(ReadMinimizeAtStart());
    EXPECT_TRUE(ReadLogEnabled());
    // The role is a signed number and not a switch: 0xFFFFFFFF comes back as -1.
    EXPECT_EQ(ReadHubRole(), -1);
    EXPECT_EQ(ReadMainIP(), "127.0.0.9");
    // Reading wrote each value back unchanged.
    EXPECT_EQ(Stored("ShowIcon")->data, Dword(5));
    EXPECT_EQ(Stored("HB")->data, Dword(0xFFFFFFFF));
}

TEST_F(SettingsStore, UnitAddressesAreRuNumberedAndHbipForTheHub) {
    StoreRaw("RU0", plat::kRegSz, Sz("127.0.0.10"));
    StoreRaw("RU9", plat::kRegSz, Sz("HB"));
    StoreRaw("RU15", plat::kRegSz, Sz("127.0.0.25"));
    StoreRaw("HBIP", plat::kRegSz, Sz("127.0.0.99"));
    EXPECT_EQ(ReadUnitAddressSetting(0), "127.0.0.10");
    EXPECT_EQ(ReadUnitAddressSetting(9), "HB");
    EXPECT_EQ(ReadUnitAddressSetting(15), "127.0.0.25");
    EXPECT_EQ(ReadUnitAddressSetting(16), "127.0.0.99");
    // No slot outside 0..16 reaches the store.
    EXPECT_EQ(ReadUnitAddressSetting(17), "");
    EXPECT_EQ(ReadUnitAddressSetting(-1), "");
    // A read creates the value it asks for, so the absence of these names shows that the slot was
    // refused before any lookup.
    EXPECT_FALSE(Stored("RU17"));
    EXPECT_FALSE(Stored("RU-1"));
}

struct NumberCase {
    const char* what;
    std::uint32_t type;
    Bytes data;
    std::uint32_t read;        // with default 77
    std::uint32_t writtenBack; // as REG_DWORD after release
};

TEST_F(SettingsStore, NumbersTakeUpToFourBytesOfAnyType) {
    // The stored type is ignored and the bytes are taken lowest first: 34 12 gives 0x1234, and the
    // character 5 gives 0x35. Empty data gives 0 and not the default. Five bytes are too many, so
    // Get answers with the default 77, yet 0 is what the release stores.
    const NumberCase cases[] = {
        {"dword", plat::kRegDword, Dword(10), 10, 10},
        {"two bytes of binary", 3, {0x34, 0x12}, 0x1234, 0x1234},
        {"text \"5\"", plat::kRegSz, Sz("5"), 0x35, 0x35},
        {"no data", plat::kRegDword, {}, 0, 0},
        {"five bytes", plat::kRegDword, {1, 2, 3, 4, 5}, 77, 0},
    };
    for (const NumberCase& c : cases) {
        StoreRaw("N", c.type, c.data);
        {
            // The inner scope matters: the object writes its number back when it is destroyed, and
            // the checks below need that write to be done.
            CRegNumber number("Software\\Tarselco\\TS_HB\\N", 77);
            EXPECT_EQ(number.Get(), c.read) << c.what;
        }
        const auto after = Stored("N");
        ASSERT_TRUE(after) << c.what;
        EXPECT_EQ(after->type, plat::kRegDword) << c.what;
        EXPECT_EQ(after->data, Dword(c.writtenBack)) << c.what;
    }
}

TEST_F(SettingsStore, ShortDataLeavesTheHighBytesOfTheHeldNumber) {
    CRegNumber number("Software\\Tarselco\\TS_HB\\N", 0);
    number.Set(0xAABBCCDD);
    StoreRaw("N", 3, {0x01});
    // One byte replaces only the lowest byte of the held number, so DD becomes 01 and AABBCC
    // stays.
    EXPECT_EQ(number.Read(), 0xAABBCC01u);
    StoreRaw("N", 3, {0x01, 0x02, 0x03, 0x04, 0x05});
    // Five bytes don't fit, so Read returns this object's default of 0 without touching the held
    // number, as the Get below shows.
    EXPECT_EQ(number.Read(), 0u);
    EXPECT_EQ(number.Get(), 0xAABBCC01u);
}

TEST_F(SettingsStore, MissingKeyGivesTheDefaultButReleaseStoresTheHeldValue) {
    {
        // The default is only an answer for the caller. When the scope ends the objects store an
        // empty text and 0, so neither "fallback" nor 42 reaches the store.
        CRegText text("Software\\Elsewhere\\Name", "fallback");
        EXPECT_EQ(text.Read(), "fallback");
        EXPECT_EQ(text.Get(), "fallback");
        CRegNumber number("Software\\Elsewhere\\Count", 42);
        EXPECT_EQ(number.Get(), 42u);
    }
    const auto text = plat::RegQuery(RegRoot::CurrentUser, "Software\\Elsewhere", "Name");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data, Sz(""));
    const auto number = plat::RegQuery(RegRoot::CurrentUser, "Software\\Elsewhere", "Count");
    ASSERT_TRUE(number);
    EXPECT_EQ(number->data, Dword(0));
}

TEST_F(SettingsStore, TextsEndAtTheirFirstZeroOrTheEndOfTheData) {
    // Data without a zero byte is taken whole. Where a zero comes early, the write-back stores the
    // cut text, so the c and d of the second case are gone from the store afterwards.
    const std::pair<Bytes, std::string> cases[] = {
        {{'a', 'b'}, "ab"},
        {{'a', 'b', 0, 'c', 'd', 0}, "ab"},
        {{}, ""},
        {{0}, ""},
    };
    for (const auto& [data, expected] : cases) {
        StoreRaw("T", plat::kRegSz, data);
        EXPECT_EQ(ReadSettingText("T"), expected);
        const auto after = Stored("T");
        ASSERT_TRUE(after);
        EXPECT_EQ(after->data, Sz(expected));
    }
}

TEST_F(SettingsStore, SettingTheHeldValueWritesOnlyOnExplicitWriteAndRelease) {
    StoreRaw("T", plat::kRegSz, Sz("abc"));
    StoreRaw("N", plat::kRegDword, Dword(3));
    CRegText text("Software\\Tarselco\\TS_HB\\T", "");
    CRegNumber number("Software\\Tarselco\\TS_HB\\N", 0);
    ASSERT_EQ(text.Get(), "abc");
    ASSERT_EQ(number.Get(), 3u);

    // Someone else changes both; setting what the objects already hold writes nothing.
    StoreRaw("T", plat::kRegSz, Sz("zzz"));
    StoreRaw("N", plat::kRegDword, Dword(9));
    // Set compares with the value held by the object and not with the store, so it can't notice
    // the outside change.
    text.Set("abc");
    number.Set(3);
    EXPECT_EQ(Stored("T")->data, Sz("zzz"));
    EXPECT_EQ(Stored("N")->data, Dword(9));

    text.Set("ABC"); // byte for byte: another case is another text
    EXPECT_EQ(Stored("T")->data, Sz("ABC"));
    text.Set("abc");
    StoreRaw("T", plat::kRegSz, Sz("zzz"));
    // Write makes no such comparison and puts the held text over whatever the store has now.
    text.Write();
    EXPECT_EQ(Stored("T")->data, Sz("abc"));

    StoreRaw("T", plat::kRegSz, Sz("zzz"));
    // Release writes the held values as well, so an outside change made during an object's life is
    // lost at its end.
    text.Release();
    number.Release();
    EXPECT_EQ(Stored("T")->data, Sz("abc"));
    EXPECT_EQ(Stored("N")->data, Dword(3));
}

TEST_F(SettingsStore, LeadingBackslashesAddressTheSameValue) {
    {
        CRegNumber number("\\\\Software\\Tarselco\\TS_HB\\Log", 0);
        number.Set(1);
    }
    // The readers use the plain name, so they find these values only if leading backslashes are
    // dropped before the lookup.
    EXPECT_TRUE(ReadLogEnabled());
    CRegText text("\\Software\\Tarselco\\TS_HB\\MainIP", "");
    text.Set("127.0.0.1");
    EXPECT_EQ(ReadMainIP(), "127.0.0.1");
}

TEST_F(SettingsStore, NamesIgnoreCaseAndKeepTheirCase) {
    const std::string edited = "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\TARSELCO\\ts_hb]\n"
                               "\"SHOWICON\"=dword:00000001\n"
                               "\"mainip\"=\"127.0.0.7\"\n\n";
    WriteFile(m_env.UserFile(), edited);
    EXPECT_TRUE(ReadShowIcon());
    EXPECT_EQ(ReadMainIP(), "127.0.0.7");
    // The two reads wrote their values back, so an unchanged file shows that writing finds names
    // regardless of case and keeps the file's spelling. A case-sensitive match would have added a
    // second entry.
    EXPECT_EQ(ReadFile(m_env.UserFile()), edited);
    WriteSettingNumber("showicon", 0);
    EXPECT_EQ(ReadFile(m_env.UserFile()),
              "REGEDIT4\n\n[HKEY_CURRENT_USER\\SOFTWARE\\TARSELCO\\ts_hb]\n"
              "\"SHOWICON\"=dword:00000000\n"
              "\"mainip\"=\"127.0.0.7\"\n\n");
}

TEST_F(SettingsStore, FileTextAfterAFewWrites) {
    WriteSettingNumber("HB", 2);
    WriteSettingText("MainIP", "127.0.0.1");
    WriteSettingText("RU3", "HB");
    WriteSettingText("CheckStart", "say \"hi\" \\ there");
    WriteSettingNumber("HB", 10);
    // The second write to HB changes its line in place, so HB stays first, with 10 as the eight
    // hex digits 0000000a. Quotes and backslashes inside a text each get a backslash in front.
    EXPECT_EQ(ReadFile(m_env.UserFile()), "REGEDIT4\n"
                                          "\n"
                                          "[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                                          "\"HB\"=dword:0000000a\n"
                                          "\"MainIP\"=\"127.0.0.1\"\n"
                                          "\"RU3\"=\"HB\"\n"
                                          "\"CheckStart\"=\"say \\\"hi\\\" \\\\ there\"\n"
                                          "\n");
    EXPECT_EQ(ReadSettingText("CheckStart"), "say \"hi\" \\ there");
    EXPECT_EQ(ReadSettingNumber("HB"), 10u);
}

TEST_F(SettingsStore, EveryReadSeesTheStoreAsItIsNow) {
    EXPECT_FALSE(ReadLogEnabled());
    // The read above created Log as 0. This replaces the whole file without going through the
    // store, so a cached copy would still give false below.
    WriteFile(m_env.UserFile(), "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB]\n"
                                "\"Log\"=dword:00000001\n\"RU2\"=\"127.0.0.2\"\n");
    EXPECT_TRUE(ReadLogEnabled());
    EXPECT_EQ(ReadUnitAddressSetting(2), "127.0.0.2");
    WriteSettingText("RU2", "");
    EXPECT_EQ(ReadUnitAddressSetting(2), "");
}

} // namespace
