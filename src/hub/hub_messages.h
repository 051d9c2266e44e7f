#pragma once

// Private messages of the controller: any thread posts them, the UI thread handles them in
// posting order. The argument travels as wParam; lParam is always 0.
namespace hubmsg {

inline constexpr unsigned kWmUser = 0x400;
inline constexpr unsigned WM_UNIT_CONNECT = kWmUser + 0x6F; // 0x46F, wParam = slot
inline constexpr unsigned WM_UNIT_CLOSE = kWmUser + 0x70;   // 0x470, wParam = slot
inline constexpr unsigned WM_MAIN_STATE = kWmUser + 0x71;   // 0x471, 1 online, 0 offline, -1 none
inline constexpr unsigned WM_IPMAP_CLOSED = kWmUser + 0x72; // 0x472

static_assert(WM_UNIT_CONNECT == 0x46F && WM_UNIT_CLOSE == 0x470 && WM_MAIN_STATE == 0x471 &&
              WM_IPMAP_CLOSED == 0x472);

} // namespace hubmsg
