#pragma once

#include <string>

namespace tshbping {

// Gives up everything the helper holds once its raw socket is open: every capability (in all
// sets, the bounding set where allowed, the ambient set), the root identity when it runs as
// root, and the right to gain privileges again through exec. False with the reason when a
// capability could not be dropped; the helper must then not serve.
bool DropPrivileges(std::string& why);

// Narrows what a subverted helper could do: no new processes, no core dumps, a handful of
// descriptors.
void LimitResources();

} // namespace tshbping
