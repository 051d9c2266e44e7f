/*
 * Runs one scan for the command line and turns its outcome into an exit status. The range is
 * checked before anything is probed, then the scan runs with a callback that thins out the
 * progress lines, and a summary follows. Messages go to err and the fragment alone to out, so out
 * can be redirected straight into a file.
 */
#include "addressing/scan_command.h"

#include "addressing/unit_scan.h"

#include <ostream>

namespace {

constexpr int kStatusBadRange = 2;
constexpr int kStatusNotWritten = 1;
constexpr int kStatusIncomplete = 3;
// Progress lines: one at every tenth of the range.
constexpr int kProgressSteps = 10;

} // namespace

int RunScanCommand(const std::string& from, const std::string& to,
                   const std::vector<std::string>& localAddresses, std::ostream& out,
                   std::ostream& err, std::stop_token stop) {
    const ScanRequest request{from, to, localAddresses};
    if (const std::string problem = ScanRangeProblem(request); !problem.empty()) {
        err << "tshb: --scan FROM TO: " << problem << '\n';
        return kStatusBadRange;
    }
    const ScanRange range = ComputeScanRange(request);
    err << "tshb: scanning " << CandidateAddress(range.prefix, range.first) << " to "
        << CandidateAddress(range.prefix, range.last) << '\n';
    // No real step is -1, so the first report is printed even when it is step 0.
    int reportedStep = -1;
    const ScanOutcome outcome = RunUnitScan(
        request,
        [&](const ScanProgress& p) {
            // Integer division gives the tenth reached: of 254 addresses, 25 finished is step 0
            // and 26 is step 1. An empty total counts as complete, which also avoids dividing by
            // zero.
            const int step = p.total == 0 ? kProgressSteps : p.finished * kProgressSteps / p.total;
            if (step == reportedStep)
                return;
            reportedStep = step;
            err << "tshb: scan " << p.finished << " of " << p.total << " addresses done\n";
        },
        stop);
    const ScanResults& found = outcome.found;
    for (const std::string& own : found.skippedOwnAddresses)
        err << "tshb: " << own << " is this computer, not probed\n";
    for (const FoundUnit& unit : found.units)
        err << "tshb: unit " << unit.unitNumber << " at " << unit.address << '\n';
    if (!found.hubAddress.empty())
        err << "tshb: HB7000 at " << found.hubAddress << '\n';
    err << "tshb: scan " << (found.stopped ? "stopped" : "done") << ": " << found.units.size()
        << (found.units.size() == 1 ? " unit" : " units")
        << (found.hubAddress.empty() ? ", no HB7000" : ", one HB7000") << '\n';
    if (found.stopped) {
        // A fragment of a part of the range would blank every slot of the rest when merged.
        err << "tshb: the scan did not cover its range; no fragment written\n";
        return kStatusIncomplete;
    }
    out << RenderScanFragment(outcome.entries, found.hubAddress);
    // Buffered text may fail only when it is really written, so the flush must come before the
    // stream is tested; otherwise a full disk could pass as success.
    out.flush();
    if (!out) {
        // The fragment is the scan's result: one that did not reach its reader is no success.
        err << "tshb: the scan's fragment could not be written\n";
        return kStatusNotWritten;
    }
    return 0;
}
