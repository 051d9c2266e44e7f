#pragma once

#include <string_view>

// The hub's event log, "vdxmanager.log" in the current directory: one object for the whole
// process, closed at start. While open, every line is appended and reaches the file before the
// call returns; while closed, lines are dropped. Lines from several threads never interleave.

// Opens the file for appending (created if absent, never truncated). Already open: nothing
// happens. When the file cannot be opened the log stays closed; a later call tries again.
void OpenLog();
void CloseLog();
bool IsLogOpen();
// An open log closes its file and opens the file of its name again, in one step between two
// lines: after the file was renamed (log rotation), the next line goes to a new file, and none
// is lost or split. A closed log stays closed.
void ReopenLog();

// "%H:%M:%S %m-%d-%Y " in local time, the text as it is, a line break.
void LogLine(std::string_view text);
// The same with "Address:#%02d " and the unit slot between the time stamp and the text.
void LogUnitLine(int slot, std::string_view text);
// The hub's last line ("Exit VDXManager"): written like LogLine, and the log is closed in the same
// step, so that no line of a unit link or of the reconnect loop that is still winding down can
// follow it. Only a new OpenLog writes again.
void LogLastLine(std::string_view text);

// Also hands every line (time stamp, text and line break) to mirror, whether the file is open
// or not: a headless hub's journal on stderr. Null: no mirror.
using LogMirror = void (*)(std::string_view line);
void SetLogMirror(LogMirror mirror);
// A second such hand-over, for the hub's window (its event log window): called with the log's
// lock held, from any thread that logs. Null: none.
void SetLogTap(LogMirror tap);
