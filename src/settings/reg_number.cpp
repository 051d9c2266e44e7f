/*
 * Holds one numeric setting in memory between a read on construction and a write-back on release.
 * The constructor splits the full name into key path and value name and loads m_value from the
 * store; Set changes it and writes only a different number, and the destructor goes through
 * Release for a last write. m_read tells Get whether m_value can be returned without a new query.
 */
#include "settings/reg_number.h"

#include "settings/full_name.h"

#include <array>

CRegNumber::CRegNumber(std::string_view fullName, std::uint32_t defaultValue, plat::RegRoot root)
    : m_root(root), m_default(defaultValue) {
    FullName name = SplitFullName(fullName);
    m_keyPath = std::move(name.keyPath);
    m_valueName = std::move(name.valueName);
    Read();
}

CRegNumber::~CRegNumber() {
    Release();
}

std::uint32_t CRegNumber::Read() {
    const std::optional<plat::RegValue> stored = plat::RegQuery(m_root, m_keyPath, m_valueName);
    if (!stored || stored->data.size() > sizeof m_value)
        return m_default;
    // Whatever its type, data of up to four bytes is the number's low bytes, little-endian; the
    // high bytes it does not cover keep what the object held.
    for (std::size_t i = 0; i < stored->data.size(); ++i) {
        // Byte 0 fills bits 0 to 7, byte 1 bits 8 to 15: the data 34 12 over a held 0 gives
        // 0x1234.
        const unsigned shift = 8 * static_cast<unsigned>(i);
        m_value = (m_value & ~(0xFFu << shift)) | (std::uint32_t{stored->data[i]} << shift);
    }
    m_read = true;
    return m_value;
}

std::uint32_t CRegNumber::Get() {
    return m_read ? m_value : Read();
}

void CRegNumber::Set(std::uint32_t value) {
    if (value == m_value)
        return;
    m_value = value;
    Write();
}

void CRegNumber::Write() {
    if (m_released)
        return;
    const std::array<std::uint8_t, 4> bytes = {
        static_cast<std::uint8_t>(m_value), static_cast<std::uint8_t>(m_value >> 8),
        static_cast<std::uint8_t>(m_value >> 16), static_cast<std::uint8_t>(m_value >> 24)};
    if (plat::RegSet(m_root, m_keyPath, m_valueName, plat::kRegDword, bytes))
        m_read = true;
}

void CRegNumber::Release() {
    if (m_released)
        return;
    // Has to come before the flag is set, since Write returns at once on a released object.
    Write();
    m_released = true;
}
