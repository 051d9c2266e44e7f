#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svc {

// `tshb --status` and `tshb --monitor`: clients of the hub running on this machine, reached on
// the control socket that answers on the hub's single-instance name. They print and return the
// program's exit status: 0, or 1 when no hub runs (one line on stderr says so), it refused, or
// what answers is not a hub this user trusts. Whatever the hub sends reaches the terminal without
// control characters (but line breaks and tabs).
int RunStatusClient(bool json, std::string_view instanceName);
// With pcap (a file name, or "-" for standard output) the monitor writes its frames as a capture
// (pcap_writer.h) instead of lines, one packet per frame as it passes.
int RunMonitorClient(const std::vector<int>& watched, std::string_view instanceName,
                     const std::optional<std::string>& pcap = std::nullopt);

// What holds the hub's single-instance name when a hub could not take it: a hub of this user
// (this program, or one that greets as a hub), or something else, with the one line to print.
enum class NameHolder { kOwnHub, kOther };
NameHolder JudgeNameHolder(std::string_view instanceName, std::string& line);

// Connects to the running hub as its window (show: a user asks to see it) and returns the socket,
// on which the hub's messages follow; -1 with the line to print in `error`, and busy set when the
// hub has a window already.
int ConnectWindow(std::string_view instanceName, bool show, std::string& error, bool& busy);

// The status JSON of the running hub; nothing, with the line to print in `error`, when there is
// none or it would not answer.
std::optional<std::string> FetchStatus(std::string_view instanceName, std::string& error);

// Asks the running hub of this user to read its settings file again and apply what changed
// (`tshb --set`); the answer comes once it has. kNoHub: none runs, the next start reads the file.
enum class ReloadAnswer { kApplied, kNoHub, kFailed };
ReloadAnswer AskHubToReload(std::string_view instanceName, std::string& error);

} // namespace svc
