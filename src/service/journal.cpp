#include "service/journal.h"

#include "log/event_log.h"
#include "platform/write_all.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace svc {
namespace {

std::atomic<bool> g_enabled{false};
std::atomic<JournalTap> g_tap{nullptr};

// One write per line, so that lines from several threads never mix; a stderr that is gone or
// full of errors loses the line and the hub goes on.
void WriteLine(std::string_view line) {
    plat::WriteAll(STDERR_FILENO, line);
}

} // namespace

void EnableJournal() {
    g_enabled.store(true);
    SetLogMirror(&WriteLine);
}

bool IsJournalEnabled() {
    return g_enabled.load();
}

void SetJournalTap(JournalTap tap) {
    g_tap.store(tap);
}

void JournalLine(std::string_view text) {
    if (const JournalTap tap = g_tap.load(std::memory_order_relaxed))
        tap(text);
    if (!g_enabled.load(std::memory_order_relaxed))
        return;
    std::string line = "tshb: ";
    line += text;
    line += '\n';
    WriteLine(line);
}

} // namespace svc
