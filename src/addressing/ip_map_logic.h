#pragma once

#include "addressing/slot_entries.h"

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

// What the IP Setting dialog decides without its widgets: its texts, what it loads from and
// saves to the settings, the status window preview of its entries, and the Auto Check button's
// scan state. The dialog mirrors its boxes to and from IpMapFields.

inline constexpr const char* kIpMapTitle = "IP Setting";
inline constexpr const char* kAutoCheckCaption = "Auto Check";
inline constexpr const char* kStopCaption = "Stop";
inline constexpr const char* kConfirmCaption = "Confirm";
inline constexpr const char* kClearIpQuestion = "Do you want clear all IP text box?";
inline constexpr const char* kClearIpCaption = "Message";
inline constexpr const char* kConnectToHubLabel = "Connect to HB7000";
// The question asked before a scan starts (Yes and No, the question icon).
std::string ScanConfirmationText();

// Frozen state of a slot that has its own address while the HB7000 also reports a unit in it.
inline constexpr int kFrozenAddressAndHub = 0x50;

// The values the dialog reads and writes under the settings key.
struct IpMapStored {
    std::array<std::string, SlotEntries::kSlots> units{}; // "RU0" .. "RU15"
    std::string hbIp;                                     // "HBIP"
    std::string checkStart;                               // "CheckStart"
    std::string checkEnd;                                 // "CheckEnd"
    bool operator==(const IpMapStored&) const = default;
};

// The dialog's boxes: the slot entries, From, To and HB7000 IP.
struct IpMapFields {
    SlotEntries entries;
    std::string from;
    std::string to;
    std::string hubIp;
};

// Places each stored unit value by the placement rule (the boxes are not reset first, so a
// reopened dialog keeps its checked boxes); From and To are the stored range, or this computer's
// first three numbers followed by "0" and "255" when none is stored; HB7000 IP the stored one.
void LoadFromStore(IpMapFields& fields, const IpMapStored& stored, const std::string& localAddress);
// From, To, HB7000 IP, then each entry against the store: true at the first that differs.
bool HasChanges(const IpMapFields& fields, const IpMapStored& stored);
// What "&Save and Exit" writes (in the order RU0 .. RU15, CheckStart, CheckEnd, HBIP).
IpMapStored SaveToStore(const IpMapFields& fields);
// Some entry differs from its stored value (an address edit then recomputes the preview).
bool AnyEntryChanged(const SlotEntries& entries, const IpMapStored& stored);

// The frozen states that preview the entries: a hub-reported slot 0x30; an entry "HB" 0x30; an
// entry that converts as a dotted address 0x30, or 0x50 when the HB7000 also reports that
// slot; anything else (empty or not an address) 16.
std::array<int, SlotEntries::kSlots> RefreshPreview(const SlotEntries& entries,
                                                    const std::vector<std::uint16_t>& hubSlots);

// The Auto Check button's scan state: the scanning flag, the stop request, and a close of the
// dialog that waits for the running scan (the scan runs inside the dialog's own handler, so the
// dialog must not go away before it returns).
class AutoCheckState final {
public:
    enum class Press { AskConfirmation, StopRequested };

    // A press of the button: while a scan runs it asks that scan to stop; otherwise the dialog
    // asks for confirmation.
    Press OnPress();
    // Starts a scan: false while one runs. The token is the new scan's stop request.
    bool Begin();
    std::stop_token StopToken() const { return m_stop.get_token(); }
    // Ends the scan; true when a close was asked for meanwhile and is to be carried out now.
    bool End();
    // A close of the dialog (Save and Exit, Cancel, the hub's exit): true when it may go ahead
    // now; false while a scan runs, which is then asked to stop, and End() reports the close.
    bool RequestClose();

    bool IsScanning() const { return m_scanning; }
    const char* Caption() const { return m_scanning ? kStopCaption : kAutoCheckCaption; }

private:
    bool m_scanning = false;
    bool m_closePending = false;
    std::stop_source m_stop;
};
