/*
 * Keeps one text setting in memory from the read in the constructor to the write-back in Release,
 * which the destructor also calls. In the store the text is bytes closed by a zero; m_text holds
 * it without one, so Read cuts it off and Write adds it. m_read decides whether Get returns m_text
 * or queries again.
 */
#include "settings/reg_text.h"

#include "settings/full_name.h"

#include <algorithm>
#include <vector>

CRegText::CRegText(std::string_view fullName, std::string defaultText, plat::RegRoot root)
    : m_root(root), m_default(std::move(defaultText)) {
    FullName name = SplitFullName(fullName);
    m_keyPath = std::move(name.keyPath);
    m_valueName = std::move(name.valueName);
    Read();
}

CRegText::~CRegText() {
    Release();
}

std::string CRegText::Read() {
    const std::optional<plat::RegValue> stored = plat::RegQuery(m_root, m_keyPath, m_valueName);
    if (!stored)
        return m_default;
    // A text stored without its terminating zero ends with its data.
    const auto end = std::find(stored->data.begin(), stored->data.end(), std::uint8_t{0});
    m_text.assign(stored->data.begin(), end);
    m_read = true;
    return m_text;
}

std::string CRegText::Get() {
    return m_read ? m_text : Read();
}

void CRegText::Set(std::string_view text) {
    if (text == m_text)
        return;
    m_text = text;
    Write();
}

void CRegText::Write() {
    if (m_released)
        return;
    std::vector<std::uint8_t> bytes(m_text.begin(), m_text.end());
    // The text "ab" is stored as 61 62 00, the empty text as a single zero byte.
    bytes.push_back(0);
    if (plat::RegSet(m_root, m_keyPath, m_valueName, plat::kRegSz, bytes))
        m_read = true;
}

void CRegText::Release() {
    if (m_released)
        return;
    // Must precede the flag, or Write would return without storing.
    Write();
    m_released = true;
}
