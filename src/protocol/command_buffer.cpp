/*
 * Assembles a byte stream into frames inside one flat array, with the live bytes between two
 * offsets. Receiving moves the end offset, consuming moves the begin offset, and asking for the
 * tail slides the remainder back to index 0. A separate countdown swallows the rest of an
 * oversized frame as later receives are committed.
 */
#include "command_buffer.h"

#include "frames.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace {

int Clamp(int n, int high) {
    return std::clamp(n, 0, high);
}

} // namespace

std::uint8_t* CCommand_Buffer::FreeTail() {
    // Bring what is left of the last receive to the front, so the whole free space is one tail.
    // Only the unfinished frame behind the consumed ones moves, once per receive.
    if (m_begin > 0) {
        const int count = GetCount();
        if (count > 0) {
            std::memmove(m_data.data(), m_data.data() + m_begin, static_cast<std::size_t>(count));
        }
        m_begin = 0;
        m_end = count;
    }
    return m_data.data() + m_end;
}

void CCommand_Buffer::Commit(int n) {
    // The limit is the room behind m_end, which equals FreeSpace() only after FreeTail() has set
    // m_begin to 0.
    n = Clamp(n, kCapacity - m_end);
    // With 100 bytes still to drop and 150 received, the last 50 slide down over the first 100 and
    // m_end grows by 50.
    const int dropped = std::min(n, m_pendingDrop);
    if (dropped > 0) {
        m_pendingDrop -= dropped;
        if (n > dropped) {
            std::memmove(m_data.data() + m_end, m_data.data() + m_end + dropped,
                         static_cast<std::size_t>(n - dropped));
        }
        n -= dropped;
    }
    m_end += n;
}

int CCommand_Buffer::Fill(const std::uint8_t* src, int n) {
    // Moving the bytes in FreeTail() leaves the count unchanged, so this limit still holds there.
    // The result includes bytes that Commit() then drops.
    const int taken = Clamp(n, FreeSpace());
    if (taken > 0) {
        std::memcpy(FreeTail(), src, static_cast<std::size_t>(taken));
        Commit(taken);
    }
    return taken;
}

void CCommand_Buffer::SkipToStx() {
    const int count = GetCount();
    if (count == 0 || Data()[0] == proto::kStx) {
        return;
    }
    const void* stx = std::memchr(Data() + 1, proto::kStx, static_cast<std::size_t>(count - 1));
    if (stx == nullptr) {
        DropBuffered();
        return;
    }
    Consume(static_cast<int>(static_cast<const std::uint8_t*>(stx) - Data()));
}

int CCommand_Buffer::ApplicationFrameEnd() const {
    const int count = GetCount();
    const int length =
        proto::ApplicationFrameLength(std::span(Data(), static_cast<std::size_t>(count)));
    // An oversized length is reported before its bytes arrive, so it can exceed count; it gives 0
    // here and is left to DropOversizedFrame().
    return length <= count ? length : 0;
}

int CCommand_Buffer::UnitFrameEnd(bool fromHub) {
    const auto rule =
        proto::UnitFrameLength(std::span(Data(), static_cast<std::size_t>(GetCount())), fromHub);
    if (rule.unknownCode) {
        // Not a frame of this side: nothing buffered behind it can be trusted either.
        Clear();
        return 0;
    }
    return rule.length;
}

bool CCommand_Buffer::DeclaresOversizedFrame() const {
    return proto::ApplicationFrameLength(std::span(Data(), static_cast<std::size_t>(GetCount()))) >
           kCapacity;
}

void CCommand_Buffer::DropOversizedFrame() {
    const int declared =
        proto::ApplicationFrameLength(std::span(Data(), static_cast<std::size_t>(GetCount())));
    if (declared <= kCapacity) {
        return;
    }
    // A code-36 frame with count 3000 declares 3006 bytes; with 10 buffered, 2996 are still to
    // come. Clear() here would zero that number again.
    m_pendingDrop = declared - GetCount();
    DropBuffered();
}

void CCommand_Buffer::Consume(int n) {
    m_begin += Clamp(n, GetCount());
    if (m_begin == m_end) {
        DropBuffered();
    }
}

int CCommand_Buffer::CopyOut(std::uint8_t* dst, int n) const {
    const int copied = Clamp(n, GetCount());
    if (copied > 0) {
        std::memcpy(dst, Data(), static_cast<std::size_t>(copied));
    }
    return copied;
}

bool CCommand_Buffer::SetAddress(std::uint8_t a) {
    if (GetCount() < 2) {
        return false;
    }
    m_data[static_cast<std::size_t>(m_begin) + 1] = a;
    return true;
}

void CCommand_Buffer::Clear() {
    DropBuffered();
    m_pendingDrop = 0;
}

void CCommand_Buffer::DropBuffered() {
    m_begin = 0;
    m_end = 0;
}
