#pragma once

#include "platform/reg_store.h"

#include <string>
#include <string_view>

// A text setting for the length of one operation, like CRegNumber: releasing always writes the
// held text back, so reading a text that is absent stores it as "".
class CRegText final {
public:
    CRegText(std::string_view fullName, std::string defaultText,
             plat::RegRoot root = plat::RegRoot::CurrentUser);
    ~CRegText();
    CRegText(const CRegText&) = delete;
    CRegText& operator=(const CRegText&) = delete;

    // The stored text up to its first zero byte, or the default when it cannot be read.
    std::string Read();
    // The held text once a read or write succeeded, else a fresh Read().
    std::string Get();
    // Writes only when the text differs, byte for byte, from the held text.
    void Set(std::string_view text);
    void Write();
    // Writes the held text; afterwards the object does nothing more.
    void Release();

private:
    plat::RegRoot m_root;
    std::string m_valueName;
    std::string m_keyPath;
    std::string m_text;
    std::string m_default;
    bool m_read = false;
    bool m_released = false;
};
