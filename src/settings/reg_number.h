#pragma once

#include "platform/reg_store.h"

#include <cstdint>
#include <string>
#include <string_view>

// A number setting for the length of one operation: create, read or set, release. Releasing
// always writes the held value back, so reading a setting that is absent stores it as 0.
class CRegNumber final {
public:
    CRegNumber(std::string_view fullName, std::uint32_t defaultValue,
               plat::RegRoot root = plat::RegRoot::CurrentUser);
    ~CRegNumber();
    CRegNumber(const CRegNumber&) = delete;
    CRegNumber& operator=(const CRegNumber&) = delete;

    // The stored value, or the default when it cannot be read.
    std::uint32_t Read();
    // The held value once a read or write succeeded, else a fresh Read().
    std::uint32_t Get();
    // Writes only when the number differs from the held value.
    void Set(std::uint32_t value);
    void Write();
    // Writes the held value; afterwards the object does nothing more.
    void Release();

private:
    plat::RegRoot m_root;
    std::string m_valueName;
    std::string m_keyPath;
    std::uint32_t m_value = 0;
    std::uint32_t m_default;
    bool m_read = false;
    bool m_released = false;
};
