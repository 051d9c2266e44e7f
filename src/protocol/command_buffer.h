#pragma once

#include "frame_rules.h"

#include <array>
#include <cstdint>

// Receive-side frame assembly: bytes from a connection are received straight into the free tail,
// the buffer is brought to an STX, the frame there is cut by its length rule and handed out.
//
// Frame loop of an owner:
//   n = recv(buffer.FreeTail(), buffer.FreeSpace()); buffer.Commit(n);
//   for (;;) {
//       buffer.SkipToStx();
//       int len = buffer.ApplicationFrameEnd();   // or UnitFrameEnd(fromHub)
//       if (len == 0) {                           // wait for more bytes
//           buffer.DropOversizedFrame();          // application side: one that never fits
//           break;
//       }
//       if (buffer.Data()[len - 1] == proto::kEtx) { handle the frame Data()[0 .. len-1] }
//       else { application side: drop these len bytes; unit side: Clear() and stop }
//       buffer.Consume(len);
//   }
//
// Cutting is linear in the bytes received: Consume only advances a read offset, and the
// remaining bytes are moved to the front only when the free tail is asked for.
// No locking: the owner decides who touches it when.
class CCommand_Buffer {
public:
    static constexpr int kCapacity = proto::kAssemblyCapacity;

    CCommand_Buffer() = default;
    CCommand_Buffer(const CCommand_Buffer&) = default;
    CCommand_Buffer& operator=(const CCommand_Buffer&) = default;
    virtual ~CCommand_Buffer() = default;

    // Where to receive: FreeSpace() bytes may be written at FreeTail(), then Commit(received).
    std::uint8_t* FreeTail();
    int FreeSpace() const { return kCapacity - GetCount(); }
    // Adds n bytes written at FreeTail(); n is held to [0, FreeSpace()]. While the rest of a
    // dropped oversized frame is still to come, its bytes are dropped first.
    void Commit(int n);
    // Appends up to FreeSpace() bytes of src; returns the number taken.
    int Fill(const std::uint8_t* src, int n);

    // Drops bytes up to the first STX; with no STX buffered the buffer becomes empty.
    void SkipToStx();
    // Length of the complete application frame at Data(), 0 while incomplete. Keeps all data.
    int ApplicationFrameEnd() const;
    // Length of the complete unit frame at Data(), 0 when there is none; fromHub on the HB7000
    // link. A code outside the unit table empties the whole buffer and gives 0.
    int UnitFrameEnd(bool fromHub);
    // The first application frame's rule gives more than kCapacity bytes: it can never complete
    // and, once the buffer is full, no later frame could be received.
    bool DeclaresOversizedFrame() const;
    // Drops such a frame whole: what is buffered of it now, and the rest of its declared length
    // as it is committed, so that nothing inside its body is cut as a frame. Cutting starts again
    // with the first byte after it. Does nothing unless DeclaresOversizedFrame().
    void DropOversizedFrame();
    // Bytes of a dropped oversized frame still to come.
    int PendingDrop() const { return m_pendingDrop; }

    // Drops the first n bytes (held to [0, GetCount()]).
    void Consume(int n);
    // Copies the first n buffered bytes (held to [0, GetCount()]) to dst; returns the number.
    int CopyOut(std::uint8_t* dst, int n) const;
    // Writes a into the address byte of the buffered frame; false (nothing written) with fewer
    // than 2 bytes buffered.
    bool SetAddress(std::uint8_t a);

    // Empties the buffer, and forgets the rest of a dropped frame.
    void Clear();
    int GetCount() const { return m_end - m_begin; }
    // The buffered bytes; Data()[0] is the frame start.
    const std::uint8_t* Data() const { return m_data.data() + m_begin; }

private:
    // Empties the buffer; the rest of a dropped frame is still dropped as it comes.
    void DropBuffered();

    std::array<std::uint8_t, kCapacity> m_data{};
    int m_begin = 0; // first buffered byte
    int m_end = 0;   // one past the last buffered byte
    // Bytes of a dropped oversized frame not yet received; the buffer is empty while it is > 0.
    int m_pendingDrop = 0;
};
