/*
 * Makes a namespace through an out-parameter, because gtest's skip and fatal assertion macros need
 * a void function.
 */
#include "support/test_host.h"

#include <gtest/gtest.h>
#include <string>

namespace tshb::test {

void MakeTestHost(std::unique_ptr<NetNs>& ns) {
    if (!NetNs::Available())
        GTEST_SKIP() << NetNs::kUnavailableReason;
    std::string why;
    ns = NetNs::Create(&why);
    ASSERT_NE(ns, nullptr) << why;
}

} // namespace tshb::test
