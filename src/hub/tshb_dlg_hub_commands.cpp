// Commands that applications send to the hub itself (address 138).
#include "hub/tshb_dlg.h"
#include "platform/stop_context.h"
#include "protocol/command_buffer.h"
#include "protocol/frames.h"
#include "units/client_socket.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {
constexpr int kNoLinkStatus = 170; // 0xAA: the serving link does not exist
// With STX, address, code and ETX around it, the longest body makes a reply of 128 bytes, the size
// of the caller's buffer.
constexpr int kMaxReplyBody = 124;
} // namespace

void CTSHBDlg::HandleHubCommand(std::span<const std::uint8_t> command, RouteWait wait) {
    const std::uint8_t* frame = command.data();
    const int len = static_cast<int>(command.size());
    // Checked again as one whole application frame.
    CCommand_Buffer check;
    check.Fill(frame, len);
    check.SkipToStx();
    const int whole = check.ApplicationFrameEnd();
    if (whole <= 0 || check.Data()[whole - 1] != proto::kEtx)
        return;
    const std::uint8_t* f = check.Data();
    m_counters.HubCommand(f[2]);
    std::array<std::uint8_t, kMaxReplyBody + 4> reply{};
    std::array<std::uint8_t, 17> table{};

    switch (f[2]) {
    case 42: { // '*': the unit state table
        GetUnitStateTable(table.data());
        const int r = BuildHubReply(reply.data(), 16, table.data(), 17);
        m_relay.SendToApplications({reply.data(), static_cast<std::size_t>(r)});
        m_relay.PassToHb7000(command);
        break;
    }
    case 43: // '+'
        m_relay.PassToHb7000(command);
        break;
    case 44: // ',': suspend relaying to a slot
    case 45: // '-': resume relaying
        // As the slot's own frames, behind the slot's running transfer: a suspension that took
        // effect at once would cut the file short.
        if (!HoldBehindTransfer(f[3], frame, len, wait))
            ApplySlotCommand(frame, len);
        break;
    case 47: { // '/': identity
        const std::uint8_t body = 'B';
        const int r = BuildHubReply(reply.data(), 19, &body, 1);
        m_relay.SendToApplications({reply.data(), static_cast<std::size_t>(r)});
        break;
    }
    case 48: { // '0': the unit status bytes
        GetUnitStatusBytes(table.data());
        const int r = BuildHubReply(reply.data(), 20, table.data(), 16);
        m_relay.SendToApplications({reply.data(), static_cast<std::size_t>(r)});
        m_relay.PassToHb7000(command);
        break;
    }
    case 65: // 'A'
        if (m_hubRole != kRoleNormal) {
            SetActive(true, "hub command 'A'");
            PushRoleToSessions();
        }
        break;
    case 66: // 'B'
        if (m_hubRole != kRoleNormal) {
            SetActive(false, "hub command 'B'");
            PushRoleToSessions();
            CloseAllUnitLinks();
        }
        break;
    case 67: { // 'C': the hub address
        const auto body = static_cast<std::uint8_t>(GetHubAddress());
        const int r = BuildHubReply(reply.data(), 17, &body, 1);
        m_relay.SendToApplications({reply.data(), static_cast<std::size_t>(r)});
        break;
    }
    default:
        break;
    }
}

bool CTSHBDlg::HoldBehindTransfer(int slot, const std::uint8_t* frame, int len, RouteWait wait) {
    if (slot < 0 || slot > kSlotHub)
        return false;
    SlotOutbox& box = m_relay.Outbox(slot);
    if (!box.IsBusy())
        return false;
    const bool mayWait = wait == RouteWait::kForRoom;
    return box.HoldIfBusy(SlotOutbox::Kind::kSlotCommand, {frame, static_cast<std::size_t>(len)}, 0,
                          mayWait, plat::CurrentStopToken()) != SlotOutbox::Hold::kFree;
}

void CTSHBDlg::ApplySlotCommand(const std::uint8_t* frame, int len) {
    SetUnitRelay(frame[3], frame[2] == proto::code::kResume);
    m_relay.PassToHb7000({frame, static_cast<std::size_t>(len)});
}

void CTSHBDlg::OnReconnectSlot(int slot) {
    // A slot served through the HB7000 has no link of its own.
    if (proto::IsUnitSlot(slot) && !IsViaHub(slot) && m_relay.Links().Has(slot))
        RequestClose(slot);
}

void CTSHBDlg::OnSetSlotRelay(int slot, bool on) {
    if (!proto::IsUnitSlot(slot))
        return;
    // The hub command itself, as an application would send it: behind a running transfer, and
    // passed on to the HB7000.
    const std::uint8_t frame[5] = {proto::kStx, proto::kAddrHub,
                                   on ? proto::code::kResume : proto::code::kSuspend,
                                   static_cast<std::uint8_t>(slot), proto::kEtx};
    if (!HoldBehindTransfer(slot, frame, 5, RouteWait::kNever)) // a window's command, on the loop
        ApplySlotCommand(frame, 5);
}

// Writes len + 4 bytes to out and returns that total: the one-byte identity body gives 5, with ETX
// at index 4.
int CTSHBDlg::BuildHubReply(std::uint8_t* out, int code, const std::uint8_t* body, int len) {
    len = std::clamp(len, 0, kMaxReplyBody);
    out[0] = proto::kStx;
    out[1] = proto::kAddrHub;
    out[2] = static_cast<std::uint8_t>(code);
    if (len > 0)
        std::memcpy(out + 3, body, static_cast<std::size_t>(len));
    out[3 + len] = proto::kEtx;
    m_frames.Pass(-1, svc::FrameWay::kHubReply, out, len + 4); // every reply built is sent
    return len + 4;
}

int CTSHBDlg::GetUnitStateTable(std::uint8_t* out) {
    out[0] = 16;
    for (int i = 0; i < 16; ++i)
        out[1 + i] = static_cast<std::uint8_t>(GetUnitState(i) & 0xFF);
    return 17;
}

int CTSHBDlg::GetUnitStatusBytes(std::uint8_t* out) {
    for (int i = 0; i < 16; ++i)
        out[i] = static_cast<std::uint8_t>(GetUnitStatusByte(i) & 0xFF);
    return 16;
}

int CTSHBDlg::GetUnitStatusByte(int slot) {
    if (IsViaHub(slot)) {
        auto hub = m_relay.Links().Get(kSlotHub);
        return hub ? hub->GetHubUnitStatusByte(slot) : kNoLinkStatus;
    }
    auto link = m_relay.Links().Get(slot);
    return link ? link->GetUnitStatusByte() : kNoLinkStatus;
}

void CTSHBDlg::SetUnitRelay(int slot, bool on) {
    if (slot < 0 || slot > kSlotHub || !IsUnitLinkUp(slot))
        return;
    if (IsViaHub(slot))
        return; // the slot has no link of its own
    if (auto link = m_relay.Links().Get(slot))
        link->SetUnitState(on ? proto::kStateUp : proto::kStateSuspended);
}
