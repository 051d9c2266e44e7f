// The placement rule of the slot entries, the scan's range rules, the placing of scan results in
// address order, and the REGEDIT4 fragment read back as a settings file.
#include "addressing/scan_address.h"
#include "addressing/scan_command.h"
#include "addressing/slot_entries.h"
#include "addressing/unit_scan.h"
#include "platform/reg_file.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

using States = std::array<int, SlotEntries::kSlots>;

// Slot entries with the given IP box texts and checked boxes.
SlotEntries Entries(std::initializer_list<std::pair<int, std::string>> ipTexts,
                    std::initializer_list<int> checked = {}) {
    // The boxes are set directly and not through PlaceEntry, so expected states do not depend on
    // the rule under test. A slot may be given both a text and a check.
    SlotEntries entries;
    for (const auto& [slot, text] : ipTexts)
        entries.SetIpText(slot, text);
    for (int slot : checked)
        entries.SetChecked(slot, true);
    return entries;
}

// Leaves no slot free, the state in which FirstFreeSlot returns -1 and an address cannot be
// placed.
SlotEntries AllChecked() {
    SlotEntries entries;
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        entries.SetChecked(slot, true);
    return entries;
}

struct PlaceCase {
    const char* name;
    SlotEntries before;
    std::string text;
    int slot;
    // What PlaceEntry returns: the slot that took the text, or the requested slot if none was
    // free. The return value alone therefore does not tell whether an address was placed.
    int used;
    SlotEntries after;
};

// The requested slot matters only while it is unchecked. With addresses in 0 and 2 and checks on 1
// and 3, an address meant for 3 passes over all four and lands in 4.
TEST(PlaceEntryTest, PutsEachTextWhereThePlacementRuleSays) {
    const PlaceCase cases[] = {
        {"address into an empty slot", {}, "198.18.0.5", 5, 5, Entries({{5, "198.18.0.5"}})},
        {"a later address replaces the earlier one", Entries({{5, "198.18.0.5"}}), "198.18.0.9", 5, 5,
         Entries({{5, "198.18.0.9"}})},
        {"the empty text empties the slot", Entries({{5, "198.18.0.5"}}), "", 5, 5, {}},
        {"HB checks the slot and keeps its address", Entries({{5, "198.18.0.5"}}), "HB", 5, 5,
         Entries({{5, "198.18.0.5"}}, {5})},
        {"a checked slot sends the address to the first free one", Entries({}, {3}), "198.18.0.3", 3,
         0, Entries({{0, "198.18.0.3"}}, {3})},
        {"the first free slot is unchecked and empty",
         Entries({{0, "198.18.0.1"}, {2, "198.18.0.2"}}, {1, 3}), "198.18.0.3", 3, 4,
         Entries({{0, "198.18.0.1"}, {2, "198.18.0.2"}, {4, "198.18.0.3"}}, {1, 3})},
        {"no free slot: nothing changes", AllChecked(), "198.18.0.3", 3, 3, AllChecked()},
    };
    for (const PlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy because the table is const.
        SlotEntries entries = c.before;
        EXPECT_EQ(entries.PlaceEntry(c.text, c.slot), c.used);
        EXPECT_EQ(entries, c.after);
    }
}

TEST(PlaceEntryTest, EntryTextAndFirstFreeSlot) {
    // Slot 1 holds an address and a check, and the check wins in EntryText. Slot 3 is the first
    // with neither, so it is the first free one.
    SlotEntries entries = Entries({{0, "198.18.0.1"}, {1, "198.18.0.2"}}, {1, 2});
    EXPECT_EQ(entries.EntryText(0), "198.18.0.1");
    EXPECT_EQ(entries.EntryText(1), "HB");
    EXPECT_EQ(entries.EntryText(2), "HB");
    EXPECT_EQ(entries.EntryText(3), "");
    EXPECT_EQ(entries.FirstFreeSlot(), 3);
    // Clearing must remove the checks as well as the texts, or slot 0 would be free but the
    // entries would not equal a fresh object.
    entries.ClearAllEntries();
    EXPECT_EQ(entries, SlotEntries{});
    EXPECT_EQ(entries.FirstFreeSlot(), 0);
    EXPECT_EQ(AllChecked().FirstFreeSlot(), -1);
}

struct NumberCase {
    const char* text;
    int number;
};

// A text without a dot is read whole. A leading space or sign is accepted, reading ends at the
// first character that is no digit, no digits give 0, and a number too large for int stops at the
// largest int.
TEST(ScanRangeTest, LastNumberReadsTheDigitsAfterTheLastDot) {
    const NumberCase cases[] = {
        {"", 0},
        {"12", 12},
        {"198.19.1.10", 10},
        {"1.2.3.4x", 4},
        {"1.2.3.", 0},
        {"1.2.3.abc", 0},
        {"1.2.3. 7", 7},
        {"1.2.3.-3", -3},
        {"1.2.3.+9", 9},
        {"1.2.3.99999999999", 2147483647},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(LastNumber(c.text), c.number);
    }
    // The prefix keeps its last dot, so a candidate address is the prefix with the number
    // appended.
    EXPECT_EQ(AddressPrefix("198.19.1.10"), "198.19.1.");
    EXPECT_EQ(AddressPrefix("10"), "");
    EXPECT_EQ(AddressPrefix(""), "");
}

struct RangeCase {
    const char* name;
    ScanRequest request;
    ScanRange range;
    std::string problem; // the start of ScanRangeProblem's text; empty: none
};

// ComputeScanRange does not validate: it returns 30 to 20 for a reversed range, keeps 256 as it
// is, and turns a From of 198.18.7 into number 7 with prefix "198.18.". ScanRangeProblem is what
// tells such requests apart, so each row checks both.
TEST(ScanRangeTest, FromGivesThePrefixAndBothBoxesTheirLastNumbers) {
    const std::vector<std::string> local = {"198.18.7.1", "127.0.0.1"};
    const RangeCase cases[] = {
        {"From and To", {"198.18.7.10", "198.18.7.20", local}, {10, 20, "198.18.7."}, ""},
        {"To's first three numbers are ignored",
         {"198.19.1.10", "198.18.0.20", local},
         {10, 20, "198.19.1."},
         ""},
        {"blank From: this computer's prefix, from 0",
         {"", "198.18.7.20", local},
         {0, 20, "198.18.7."},
         ""},
        {"blank To: the last number is 0", {"198.18.7.10", "", local}, {10, 0, "198.18.7."}, "TO"},
        {"blank From and no local address", {"", "198.18.7.20", {}}, {0, 20, ""}, "FROM"},
        {"From above To", {"198.18.7.30", "198.18.7.20", local}, {30, 20, "198.18.7."}, "FROM's"},
        {"From not an address", {"198.18.7", "198.18.7.20", local}, {7, 20, "198.18."}, "FROM"},
        {"To beyond 255", {"198.18.7.1", "198.18.7.256", local}, {1, 256, "198.18.7."}, "TO"},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const ScanRange range = ComputeScanRange(c.request);
        EXPECT_EQ(range.first, c.range.first);
        EXPECT_EQ(range.last, c.range.last);
        EXPECT_EQ(range.prefix, c.range.prefix);
        const std::string problem = ScanRangeProblem(c.request);
        // The empty case needs its own comparison, because every string starts with the empty text
        // and an unexpected problem would pass.
        if (c.problem.empty())
            EXPECT_EQ(problem, "");
        else
            EXPECT_TRUE(problem.starts_with(c.problem)) << problem;
    }
    EXPECT_EQ(CandidateAddress("198.18.7.", 5), "198.18.7.5");
}

// The list of local addresses is empty here, which is why a blank From has no prefix to fall back
// on. The output stream must stay empty, so a caller that redirects it gets no partial fragment.
TEST(ScanCommandTest, BadRangeEndsWithStatusTwoAndAReasonBeforeAnyProbe) {
    const struct {
        const char* from;
        const char* to;
        const char* reason;
    } cases[] = {
        {"198.18.7.30", "198.18.7.20", "above TO's"},
        {"198.18.7", "198.18.7.20", "not a dotted IPv4 address"},
        {"198.18.7.1", "", "not a dotted IPv4 address"},
        {"", "198.18.7.20", "no address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " " + c.to);
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(RunScanCommand(c.from, c.to, {}, out, err), 2);
        EXPECT_EQ(out.str(), "");
        EXPECT_NE(err.str().find(c.reason), std::string::npos) << err.str();
    }
}

// The results are filled by position, so the rows depend on the order of the members in
// ScanResults.
struct ResultsCase {
    const char* name;
    ScanResults results;
    SlotEntries entries;
    std::vector<int> greenSlots; // frozen 0x30; every other slot 16
};

// Hub slots must be checked before units are placed. With slots 2 and 0 reported, unit 2 finds its
// slot checked and moves to 1, so 0, 1 and 2 show green. Placed first, the unit would stay in slot
// 2 and its address would be hidden behind "HB".
TEST(PlaceScanResultsTest, HubSlotsFirstThenEachUnitInAddressOrder) {
    const ResultsCase cases[] = {
        {"a unit goes to its own number",
         {{}, {{"198.18.0.7", 7}}, "", {}, false},
         Entries({{7, "198.18.0.7"}}),
         {7}},
        {"of two units with the same number the later one wins",
         {{}, {{"198.18.0.7", 4}, {"198.18.0.9", 4}}, "", {}, false},
         Entries({{4, "198.18.0.9"}}),
         {4}},
        {"a unit whose slot the HB7000 reported goes to the first free slot",
         {{2, 0}, {{"198.18.0.7", 2}}, "198.18.0.3", {}, false},
         Entries({{1, "198.18.0.7"}}, {0, 2}),
         {0, 1, 2}},
        {"hub slots reported twice stay checked once",
         {{5, 5, 6}, {}, "198.18.0.3", {}, false},
         Entries({}, {5, 6}),
         {5, 6}},
        {"no free slot: the unit is not placed, its own slot shows green",
         {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {{"198.18.0.7", 9}}, "", {}, false},
         AllChecked(),
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
    };
    for (const ResultsCase& c : cases) {
        SCOPED_TRACE(c.name);
        SlotEntries entries;
        // The states start at zero, which is not the value of an empty slot, so PlaceScanResults
        // has to write all the slots and not just the green ones.
        States states{};
        PlaceScanResults(c.results, entries, states);
        EXPECT_EQ(entries, c.entries);
        States expected;
        expected.fill(kFrozenNoUnit);
        for (int slot : c.greenSlots)
            expected[static_cast<std::size_t>(slot)] = kFrozenUnitSet;
        EXPECT_EQ(states, expected);
    }
}

// Parsing the text instead of comparing it whole checks what a reader of the file would get. Empty
// slots must be written too, as empty texts.
TEST(ScanFragmentTest, ReadsBackAsTheSettingsFileWithEveryValueTheDialogWouldSave) {
    SlotEntries entries = Entries({{0, "198.18.7.10"}, {3, "198.18.7.13"}}, {5});
    const std::string text = RenderScanFragment(entries, "198.18.7.20");
    plat::RegParseError error;
    const auto file = plat::RegFile::Parse(text, &error);
    ASSERT_TRUE(file) << error.line << ": " << error.reason << "\n" << text;
    const std::string key = "HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB";
    const auto textOf = [&](const std::string& name) -> std::string {
        const plat::RegFileValue* value = file->FindValue(key, name);
        // Type 1 is a registry string, stored with a closing zero that is cut off below. The
        // emptiness test must come before back(), which is undefined on an empty vector. The
        // marker keeps a missing value distinct from an empty text.
        if (value == nullptr || value->type != 1 || value->data.empty() || value->data.back() != 0)
            return "<missing>";
        return std::string(value->data.begin(), value->data.end() - 1);
    };
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(textOf("RU" + std::to_string(slot)), entries.EntryText(slot));
    }
    EXPECT_EQ(textOf("RU5"), "HB");
    EXPECT_EQ(textOf("HBIP"), "198.18.7.20");
    // Sixteen slots and the hub address make 17, so an extra value fails here even though the
    // lookups above would not notice it.
    ASSERT_EQ(file->FindKey(key)->values.size(), 17u);
    EXPECT_TRUE(text.starts_with("REGEDIT4\n"));
}

} // namespace
