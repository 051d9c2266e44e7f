/*
 * Keeps a byte ring as a head index and a count, so a full ring and an empty one differ without a
 * spare slot. Copies in and out split in two where they pass the array's end.
 */
#include "data_buffer.h"

#include <algorithm>
#include <cstring>

bool CDataBuffer::Append(const std::uint8_t* src, int len) {
    if (len <= 0) {
        return true;
    }
    if (len > FreeSpace()) {
        return false;
    }
    // With head 4000 and 50 bytes queued, the tail is 4050: of 100 new bytes, 46 go there and 54
    // to the front.
    const int tail = (m_head + m_count) % kCapacity;
    const int first = std::min(len, kCapacity - tail);
    std::memcpy(m_data.data() + tail, src, static_cast<std::size_t>(first));
    if (len > first) {
        std::memcpy(m_data.data(), src + first, static_cast<std::size_t>(len - first));
    }
    m_count += len;
    return true;
}

int CDataBuffer::Peek(std::uint8_t* dst, int len) const {
    const int n = std::clamp(len, 0, m_count);
    if (n == 0) {
        return 0;
    }
    const int first = std::min(n, kCapacity - m_head);
    std::memcpy(dst, m_data.data() + m_head, static_cast<std::size_t>(first));
    if (n > first) {
        std::memcpy(dst + first, m_data.data(), static_cast<std::size_t>(n - first));
    }
    return n;
}

void CDataBuffer::Discard(int n) {
    const int dropped = std::clamp(n, 0, m_count);
    m_count -= dropped;
    // An empty queue starts again at the front, so that a whole frame usually lies in one piece.
    m_head = m_count == 0 ? 0 : (m_head + dropped) % kCapacity;
}

int CDataBuffer::Take(std::uint8_t* dst, int len) {
    // Discard gets the number actually copied, so asking for more than is queued removes just what
    // dst received.
    const int n = Peek(dst, len);
    Discard(n);
    return n;
}

bool CDataBuffer::Reset() {
    m_head = 0;
    m_count = 0;
    return true;
}
