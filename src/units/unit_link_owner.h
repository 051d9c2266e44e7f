#pragma once

#include <cstdint>

// What a unit link needs of the controller that owns it. All calls come on the UI thread, from
// the link's socket notifications.
class IUnitLinkOwner {
public:
    virtual ~IUnitLinkOwner() = default;
    // A connect succeeded.
    virtual void OnUnitConnected(int slot) = 0;
    // A connect failed or the peer closed: the owner resets the link and drops it. The link may
    // be destroyed before this call returns; the caller touches nothing of it afterwards.
    virtual void CloseUnitLink(int slot) = 0;
    // A frame for the user applications (also the link's own unit connected frame).
    virtual void OnUnitFrame(int slot, const std::uint8_t* frame, int length) = 0;
    // The HB7000 link received its unit state table.
    virtual void RefreshUnitIcons() = 0;
    // The link's peer took no byte for too long while frames waited: the link closes itself next
    // (CloseUnitLink), as stuck.
    virtual void OnLinkStuck(int /*slot*/) {}
    // A chunk went out and more bytes wait in the link's queue for the next re-arm.
    virtual void OnLinkBacklog() {}
};
