#pragma once

#include <string_view>

// The journal of a headless hub: its event-log lines (as "vdxmanager.log" has them, whether or
// not the "Log" setting writes that file) and its state changes, one line each on stderr, where
// journald keeps them when the hub runs as a service. Off until enabled; any thread.
namespace svc {

void EnableJournal();
bool IsJournalEnabled();
// One state change, "tshb: " and the text.
void JournalLine(std::string_view text);
// Also hands each state change's text to tap, whether or not the journal is enabled: the hub's
// window shows them in its event log window. Null: none.
using JournalTap = void (*)(std::string_view text);
void SetJournalTap(JournalTap tap);

} // namespace svc
