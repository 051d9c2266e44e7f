// The IP Setting dialog's decisions without its widgets: loading and saving the store's values,
// the change check, the status window preview, and the Auto Check button's scan state.
#include "addressing/ip_map_logic.h"
#include "addressing/unit_scan.h"

#include <gtest/gtest.h>

namespace {

IpMapStored Stored(std::initializer_list<std::pair<int, std::string>> units, std::string from = "",
                   std::string to = "", std::string hub = "") {
    IpMapStored stored;
    for (const auto& [slot, text] : units)
        stored.units[static_cast<std::size_t>(slot)] = text;
    stored.checkStart = std::move(from);
    stored.checkEnd = std::move(to);
    stored.hbIp = std::move(hub);
    return stored;
}

TEST(IpMapLogicTest, FirstOpeningOnAnEmptyStoreShowsThisComputersRange) {
    IpMapFields fields;
    LoadFromStore(fields, IpMapStored{}, "198.18.7.1");
    EXPECT_EQ(fields.entries, SlotEntries{});
    EXPECT_EQ(fields.from, "198.18.7.0");
    EXPECT_EQ(fields.to, "198.18.7.255");
    EXPECT_EQ(fields.hubIp, "");
    // The default range differs from the stored empty texts: the first save writes everything.
    EXPECT_TRUE(HasChanges(fields, IpMapStored{}));
}

TEST(IpMapLogicTest, LoadPlacesStoredValuesAndAReopenedDialogKeepsItsCheckedBoxes) {
    const IpMapStored stored =
        Stored({{2, "198.18.0.2"}, {5, "HB"}, {6, "198.18.0.6"}}, "198.18.0.1", "198.18.0.50", "198.18.0.9");
    IpMapFields fields;
    LoadFromStore(fields, stored, "198.18.7.1");
    EXPECT_EQ(fields.entries.EntryText(2), "198.18.0.2");
    EXPECT_EQ(fields.entries.EntryText(5), "HB");
    EXPECT_EQ(fields.from, "198.18.0.1");
    EXPECT_EQ(fields.to, "198.18.0.50");
    EXPECT_EQ(fields.hubIp, "198.18.0.9");
    EXPECT_FALSE(HasChanges(fields, stored));
    EXPECT_EQ(SaveToStore(fields), stored);

    // Escape hid the dialog with slot 6 checked; reopening places the stored address of slot 6
    // in the first free slot.
    fields.entries.SetChecked(6, true);
    LoadFromStore(fields, stored, "198.18.7.1");
    EXPECT_EQ(fields.entries.EntryText(6), "HB");
    EXPECT_EQ(fields.entries.EntryText(0), "198.18.0.6");
}

TEST(IpMapLogicTest, ChangesAreFoundInEveryBoxAndEntry) {
    const IpMapStored stored =
        Stored({{2, "198.18.0.2"}, {5, "HB"}}, "198.18.0.1", "198.18.0.50", "198.18.0.9");
    const struct {
        const char* name;
        void (*change)(IpMapFields&);
        bool entryChanged;
    } cases[] = {
        {"From", [](IpMapFields& f) { f.from = "198.18.0.2"; }, false},
        {"To", [](IpMapFields& f) { f.to = "198.18.0.51"; }, false},
        {"HB7000 IP", [](IpMapFields& f) { f.hubIp = ""; }, false},
        {"an address", [](IpMapFields& f) { f.entries.SetIpText(2, "198.18.0.3"); }, true},
        {"a checked box", [](IpMapFields& f) { f.entries.SetChecked(3, true); }, true},
        {"an unchecked box", [](IpMapFields& f) { f.entries.SetChecked(5, false); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IpMapFields fields;
        LoadFromStore(fields, stored, "");
        ASSERT_FALSE(HasChanges(fields, stored));
        c.change(fields);
        EXPECT_TRUE(HasChanges(fields, stored));
        EXPECT_EQ(AnyEntryChanged(fields.entries, stored), c.entryChanged);
    }
}

TEST(IpMapLogicTest, PreviewShowsEachEntryAndTheSlotsTheHubReports) {
    SlotEntries entries;
    entries.SetIpText(0, "198.18.0.1");        // own address: green
    entries.SetIpText(1, "198.18.0.2");        // own address, also reported by the HB7000: red
    entries.SetChecked(2, true);             // through the HB7000: green
    entries.SetIpText(3, "not an ip");       // dark
    entries.SetIpText(4, "255.255.255.255"); // the no-address value: dark
    // slot 5 empty but reported by the HB7000: dark, the entry decides
    const auto states = RefreshPreview(entries, {1, 5});
    std::array<int, SlotEntries::kSlots> expected;
    expected.fill(kFrozenNoUnit);
    expected[0] = kFrozenUnitSet;
    expected[1] = kFrozenAddressAndHub;
    expected[2] = kFrozenUnitSet;
    EXPECT_EQ(states, expected);
}

TEST(IpMapLogicTest, ConfirmationTextIsTheFourPartsJoined) {
    const std::string text = ScanConfirmationText();
    EXPECT_TRUE(text.starts_with("VDX will search network and fill in the settings "
                                 "automatically.  Before starting, please check the following;\n"
                                 "1. All devices"));
    EXPECT_TRUE(text.ends_with("powered up.\n3. The search IP range is setup to cover the range of "
                               "devices to be scanned."));
}

TEST(IpMapLogicTest, AutoCheckStopsARunningScanAndDefersACloseUntilItEnds) {
    AutoCheckState state;
    EXPECT_STREQ(state.Caption(), "Auto Check");
    EXPECT_EQ(state.OnPress(), AutoCheckState::Press::AskConfirmation);
    EXPECT_TRUE(state.RequestClose());

    ASSERT_TRUE(state.Begin());
    const std::stop_token token = state.StopToken();
    EXPECT_STREQ(state.Caption(), "Stop");
    EXPECT_FALSE(state.Begin()); // a second scan does not start
    EXPECT_FALSE(token.stop_requested());
    EXPECT_EQ(state.OnPress(), AutoCheckState::Press::StopRequested);
    EXPECT_TRUE(token.stop_requested());
    EXPECT_FALSE(state.End());
    EXPECT_STREQ(state.Caption(), "Auto Check");

    // A new scan starts without the old stop request; a close during it waits for its end.
    ASSERT_TRUE(state.Begin());
    EXPECT_FALSE(state.StopToken().stop_requested());
    EXPECT_FALSE(state.RequestClose());
    EXPECT_TRUE(state.StopToken().stop_requested());
    EXPECT_TRUE(state.End());
    EXPECT_FALSE(state.End());
}

} // namespace
