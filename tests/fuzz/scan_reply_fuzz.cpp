// libFuzzer target for the scan's replies: a range of candidates, each a unit or an HB7000 with
// an arbitrary reply of the size one read brings, read, taken in address order, placed into slot
// entries and rendered as the settings fragment, which must read back as the entries.
// Built and run by scripts/fuzz (clang, -fsanitize=fuzzer,address,undefined).

#include "addressing/scan_reply.h"
#include "platform/reg_file.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fuzzer/FuzzedDataProvider.h>
#include <string>
#include <vector>

namespace {

constexpr const char* kKey = "HKEY_CURRENT_USER\\Software\\Tarselco\\TS_HB";
constexpr std::size_t kUnitReplyBytes = 25;
constexpr std::size_t kHubReplyBytes = 40;

// The default argument is evaluated at the call, so the message names the line of the failed
// check, not this one; the abort is what makes libFuzzer keep the input.
void Check(bool ok, int line = __builtin_LINE()) {
    if (!ok) {
        std::fprintf(stderr, "check failed at %s:%d\n", __FILE__, line);
        std::abort();
    }
}

// Aborts when the value is missing, has another type or lacks its final zero byte, which is
// dropped so that the text compares with a std::string.
std::string Text(const plat::RegFile& file, const std::string& name) {
    const plat::RegFileValue* value = file.FindValue(kKey, name);
    Check(value != nullptr && value->type == 1 && !value->data.empty() && value->data.back() == 0);
    return std::string(value->data.begin(), value->data.end() - 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    ScanResults results;
    std::size_t hubSlots = 0;
    int number = in.ConsumeIntegralInRange(0, 255);
    // Each pass moves on by 1 to 16, so no address comes twice; from 250 a step of 16 gives 266
    // and ends the loop.
    while (in.remaining_bytes() > 0 && number <= 255) {
        const std::string address = "198.18.0." + std::to_string(number);
        CandidateProbe probe;
        probe.unit = in.ConsumeBool();
        if (probe.unit) {
            const auto reply = in.ConsumeBytes<std::uint8_t>(
                in.ConsumeIntegralInRange<std::size_t>(0, kUnitReplyBytes));
            probe.unitNumber = UnitNumberFromReply(reply);
            // A reply with no second byte gives -1; any other gives that byte as it stands, so
            // numbers up to 255 reach TakeCandidateProbe.
            Check(reply.size() < 2 ? probe.unitNumber == -1 : probe.unitNumber == reply[1]);
        } else if (in.ConsumeBool()) {
            // ConsumeBytes returns fewer bytes than asked once the input runs out, so this reply
            // can be empty in spite of the minimum of 1.
            const auto reply = in.ConsumeBytes<std::uint8_t>(
                in.ConsumeIntegralInRange<std::size_t>(1, kHubReplyBytes));
            probe.hubReplied = true;
            probe.hubSlots = HubUnitsFromReply(reply);
            // Slot s has its byte at 4 + s: a 7-byte reply with 0x30 only at offsets 4 and 6 means
            // slots 0 and 2, a count of 2.
            std::size_t up = 0;
            for (std::size_t i = 4; i < reply.size() && i < 4 + SlotEntries::kSlots; ++i)
                up += reply[i] == 0x30 ? 1 : 0;
            Check(probe.hubSlots.size() == up);
            // With the count equal, rising slots that each point at a 0x30 can only be the full
            // set.
            for (std::size_t i = 0; i < probe.hubSlots.size(); ++i)
                Check(probe.hubSlots[i] < SlotEntries::kSlots &&
                      (i == 0 || probe.hubSlots[i - 1] < probe.hubSlots[i]) &&
                      reply[4 + probe.hubSlots[i]] == 0x30);
            hubSlots += probe.hubSlots.size();
        }
        const std::size_t unitsBefore = results.units.size();
        TakeCandidateProbe(results, address, probe);
        Check(results.units.size() ==
              unitsBefore + (probe.unit && probe.unitNumber >= 0 && probe.unitNumber < 16 ? 1 : 0));
        number += in.ConsumeIntegralInRange(1, 16);
    }
    Check(results.hubReportedSlots.size() == hubSlots);
    // An HB7000 that replied with no slot up must leave the address empty.
    Check(results.hubAddress.empty() == (hubSlots == 0));

    SlotEntries entries;
    std::array<int, SlotEntries::kSlots> frozen{};
    PlaceScanResults(results, entries, frozen);
    for (const int state : frozen)
        Check(state == kFrozenNoUnit || state == kFrozenUnitSet);
    // The last unit found with each number is in its slot, unless the HB7000 holds that slot.
    for (std::size_t i = 0; i < results.units.size(); ++i) {
        const FoundUnit& unit = results.units[i];
        // If .5 and .9 both answer 3, only .9 is expected in slot 3.
        bool later = false;
        for (std::size_t k = i + 1; k < results.units.size(); ++k)
            later = later || results.units[k].unitNumber == unit.unitNumber;
        if (!later && !entries.IsChecked(unit.unitNumber))
            Check(entries.EntryText(unit.unitNumber) == unit.address);
    }

    const std::string fragment = RenderScanFragment(entries, results.hubAddress);
    const auto file = plat::RegFile::Parse(fragment);
    Check(file.has_value() && file->SkippedLines().empty());
    // An empty entry must be written too, since Text aborts on a missing value.
    for (int slot = 0; slot < SlotEntries::kSlots; ++slot)
        Check(Text(*file, "RU" + std::to_string(slot)) == entries.EntryText(slot));
    Check(Text(*file, "HBIP") == results.hubAddress);
    return 0;
}
