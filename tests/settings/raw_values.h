#pragma once

#include "platform/reg_store.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tshb::test {

// The hub's values as they stand in its key, beneath the readers: for tests that store what a
// reader must cope with, or look at what a writer left.
void StoreRaw(std::string_view name, std::uint32_t type, const std::vector<std::uint8_t>& data);
std::optional<plat::RegValue> Stored(std::string_view name);

// A value's bytes as the store holds them: a little-endian DWORD, a zero-terminated string.
std::vector<std::uint8_t> Dword(std::uint32_t n);
std::vector<std::uint8_t> Sz(std::string_view text);

} // namespace tshb::test
