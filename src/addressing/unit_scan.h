#pragma once

#include "addressing/scan_reply.h"
#include "addressing/slot_entries.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

class CKm;

// The automatic scan: finds the RU units and HB7000 hubs among the addresses FROM .. TO that
// share their first three numbers, and places them into slot entries as the IP Setting dialog
// shows them. No widgets: the dialog and `tshb --scan` both drive it.
//
// Candidates are probed concurrently (kMaxEchoes echoes in flight at once, the TCP steps of at
// most kMaxTcpSteps candidates at a time, each on a fresh connection), and the
// results are taken in address order, so they are exactly those of probing one candidate after
// the other: a later unit with the same number wins, and an HB7000 is judged by the
// hub-reported slots gathered up to it.

// What a candidate is sent and how long each step may take.
inline constexpr std::uint8_t kScanEchoTtl = 10;
inline constexpr std::uint32_t kScanEchoTimeoutMs = 800;
inline constexpr std::uint8_t kScanEchoDataSize = 32;
inline constexpr std::uint16_t kScanUnitPort = 8888;
inline constexpr std::uint16_t kScanHubPort = 3000;
inline constexpr int kScanConnectTimeoutMs = 1500;
inline constexpr int kUnitNumberQueries = 2;
inline constexpr std::chrono::milliseconds kHubReplyPause{100};
inline constexpr int kUnitReplyBytes = 25;
inline constexpr int kHubReplyBytes = 40;
// The address byte of the scan's local address frame and queries.
inline constexpr std::uint8_t kScanAddressByte = 0x01;
// Candidates whose TCP steps run at the same time.
inline constexpr int kMaxTcpSteps = 32;
// Echo requests in flight at the same time: half a /24, so a whole range takes two echo
// time-outs, and the echo helper (which holds 256 requests at most) keeps room for the unit
// supervision's and the Backup Slave's probes of the same process.
inline constexpr int kMaxEchoes = 128;

// ---- the exchanges with one candidate --------------------------------------------------------

// The local address frame 02 a 27 n <localAddress> 03. Its send result is not looked at.
void SendHostAddress(CKm& socket, std::uint8_t addressByte, const std::string& localAddress);
// Link greeting and unit number query (02 01 11 03, 02 01 31 03), then one read of up to 25
// bytes: the reply's address byte, the unit's own number (0..255); -1 when a send failed or
// no reply of at least two bytes came.
int QueryUnitNumber(CKm& socket);
// The state poll 02 8A 2A 03, a pause of 100 ms, one read of up to 40 bytes: every slot i whose
// byte 4 + i is 0x30 is appended to list. Returns the size of the whole list, or 0 when the
// send failed or nothing came.
int QueryHubUnits(CKm& socket, std::vector<std::uint16_t>& list);

// ---- the range ------------------------------------------------------------------------------

struct ScanRequest {
    std::string from; // the "From" box: dotted address, or empty
    std::string to;   // the "To" box: only its last number counts
    // This computer's addresses (ThisComputerAddresses()): the first is the one a blank From
    // takes its prefix from; none of them is probed.
    std::vector<std::string> localAddresses;
};

struct ScanRange {
    int first = 0;      // LastNumber(from)
    int last = 0;       // LastNumber(to)
    std::string prefix; // AddressPrefix(from), or of the local address when from is empty
};

ScanRange ComputeScanRange(const ScanRequest& request);
// The candidate for number n: the prefix followed by n ("%s%d").
std::string CandidateAddress(const std::string& prefix, int n);
// Why a range given on the command line cannot be scanned (empty when it can): FROM and TO must
// be dotted addresses (a blank FROM only with a local address), and FROM's number must not be
// above TO's.
std::string ScanRangeProblem(const ScanRequest& request);

// ---- the scan ---------------------------------------------------------------------------------

struct ScanProgress {
    int first = 0;
    int last = 0;
    // The lowest number not finished yet (last once every candidate is): the progress bar's
    // position over first .. last.
    int position = 0;
    int finished = 0; // candidates finished
    int total = 0;    // candidates in the range
};
using ScanProgressFn = std::function<void(const ScanProgress&)>;

struct ScanOutcome {
    ScanResults found;
    // What the dialog would show: the results placed into cleared slot entries.
    SlotEntries entries;
    std::array<int, SlotEntries::kSlots> frozenStates{};
};

// Scans the range on worker threads and returns when every candidate is done, or, after stop
// is requested, when the candidates in flight are done (no new one starts; each finishes within
// one probe time). The results of every finished candidate are placed, in address order,
// exactly as after a complete scan. progress is called on the calling thread, which between its
// waits also dispatches its waiting window messages (PumpWaitingMessages), so a dialog that
// calls this from the UI thread stays live.
ScanOutcome RunUnitScan(const ScanRequest& request, const ScanProgressFn& progress,
                        std::stop_token stop);
