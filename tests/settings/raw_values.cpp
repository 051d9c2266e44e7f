/*
 * Stores and fetches values under one fixed key of the current user's root, and builds the byte
 * forms they are compared with.
 */
#include "raw_values.h"

#include <gtest/gtest.h>

namespace tshb::test {
namespace {

constexpr const char* kKey = "Software\\Tarselco\\TS_HB";

} // namespace

void StoreRaw(std::string_view name, std::uint32_t type, const std::vector<std::uint8_t>& data) {
    // A failed assertion leaves only this function; the calling test is marked failed but runs on.
    ASSERT_TRUE(plat::RegSet(plat::RegRoot::CurrentUser, kKey, name, type, data));
}

std::optional<plat::RegValue> Stored(std::string_view name) {
    return plat::RegQuery(plat::RegRoot::CurrentUser, kKey, name);
}

std::vector<std::uint8_t> Dword(std::uint32_t n) {
    // The lowest byte comes first: 0x01020304 gives 4, 3, 2, 1.
    return {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
}

std::vector<std::uint8_t> Sz(std::string_view text) {
    std::vector<std::uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return data;
}

} // namespace tshb::test
