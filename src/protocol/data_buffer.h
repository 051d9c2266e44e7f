#pragma once

#include <array>
#include <cstdint>

// Send-side byte queue of a unit link: whole frames are appended, the send handler takes bytes
// from the front. A ring, so that neither side moves the queued bytes. No locking: the unit link
// serialises its writers and its send handler.
class CDataBuffer {
public:
    static constexpr int kCapacity = 4096;

    CDataBuffer() = default;
    CDataBuffer(const CDataBuffer&) = default;
    CDataBuffer& operator=(const CDataBuffer&) = default;
    virtual ~CDataBuffer() = default;

    // Queues len bytes. len <= 0: nothing, true. An append that would pass kCapacity is refused
    // whole: false, nothing queued.
    bool Append(const std::uint8_t* src, int len);
    // Moves up to len of the oldest bytes to dst; returns the number (0 when empty).
    int Take(std::uint8_t* dst, int len);
    // Copies up to len of the oldest bytes to dst without removing them; returns the number.
    int Peek(std::uint8_t* dst, int len) const;
    // Drops the n oldest bytes (held to [0, GetCount()]): after a partial send, peek, send and
    // discard what the socket took.
    void Discard(int n);

    int GetCount() const { return m_count; }
    int FreeSpace() const { return kCapacity - m_count; }
    bool Reset();

private:
    std::array<std::uint8_t, kCapacity> m_data{};
    int m_head = 0;  // index of the oldest byte
    int m_count = 0; // queued bytes
};
