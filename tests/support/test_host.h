#pragma once

#include "support/netns.h"

#include <memory>

namespace tshb::test {

// For a test or its SetUp: skips the test where this machine cannot make test hosts (no root),
// else makes one into ns and fails the test fatally when that does not work. ns stays empty when
// the test is skipped or has failed, so a caller with more to do returns on an empty ns.
void MakeTestHost(std::unique_ptr<NetNs>& ns);

} // namespace tshb::test
