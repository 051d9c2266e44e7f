#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svc {

// `tshb --status` and `tshb --monitor`: clients of the hub running on this machine, reached on
// the control socket that answers on the hub's single-instance name. They print and return the
// program's exit status: 0, or 1 when no hub runs (one line on stderr says so) or it refused.
int RunStatusClient(bool json, std::string_view instanceName);
int RunMonitorClient(const std::vector<int>& watched, std::string_view instanceName);

// The status JSON of the running hub; nothing, with the line to print in `error`, when there is
// none or it would not answer.
std::optional<std::string> FetchStatus(std::string_view instanceName, std::string& error);

} // namespace svc
