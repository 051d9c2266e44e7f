#pragma once

#include <array>
#include <cstdint>
#include <span>

// Where a command frame ends. There is no common length prefix: each command code has its own
// rule, one table for frames from user applications and one for frames from units and the
// HB7000. Bytes are numbered from 0 at the STX; numbers of two bytes are high byte first.
namespace proto {

enum class LengthKind : std::uint8_t {
    Fixed,      // base
    ByteCount,  // base + byte[index]
    WordCount,  // base + 256 * byte[index] + byte[index + 1]
    Product,    // base + 144 * byte[index] * byte[index + 1]
    TwoCounted, // base + byte[index] + byte[index + 1 + byte[index]]: two parts, each led by its
                // count
    EtxSearch,  // first ETX at an index from index to last; base when none of those bytes is ETX
};

struct ApplicationRule {
    std::uint8_t code;
    LengthKind kind;
    int base;
    int index = 0;
    int last = 0; // EtxSearch only
};

// Frames from user applications. Every code not listed makes a 4-byte frame.
inline constexpr int kApplicationDefaultLength = 4;
inline constexpr std::array kApplicationRules{
    ApplicationRule{5, LengthKind::Fixed, 5},
    ApplicationRule{8, LengthKind::Fixed, 5},
    ApplicationRule{16, LengthKind::Fixed, 5},
    ApplicationRule{44, LengthKind::Fixed, 5}, // ','
    ApplicationRule{45, LengthKind::Fixed, 5}, // '-'
    ApplicationRule{46, LengthKind::Fixed, 5}, // '.'
    ApplicationRule{6, LengthKind::Fixed, 6},
    ApplicationRule{30, LengthKind::Fixed, 6},
    ApplicationRule{29, LengthKind::Fixed, 7},
    ApplicationRule{31, LengthKind::Fixed, 7},
    ApplicationRule{7, LengthKind::Fixed, 8},
    ApplicationRule{9, LengthKind::Fixed, 9},
    ApplicationRule{10, LengthKind::Fixed, 9},
    ApplicationRule{32, LengthKind::Fixed, 9}, // ' '
    ApplicationRule{14, LengthKind::Fixed, 10},
    ApplicationRule{15, LengthKind::ByteCount, 5, 3},
    ApplicationRule{54, LengthKind::ByteCount, 5, 3}, // '6'
    ApplicationRule{81, LengthKind::ByteCount, 5, 3}, // 'Q'
    ApplicationRule{35, LengthKind::ByteCount, 8, 6}, // '#': file header
    ApplicationRule{13, LengthKind::WordCount, 9, 6},
    ApplicationRule{36, LengthKind::WordCount, 6, 3}, // '$': file data
    ApplicationRule{34, LengthKind::Product, 8, 5},
    ApplicationRule{80, LengthKind::TwoCounted, 6, 3},         // 'P'
    ApplicationRule{38, LengthKind::EtxSearch, 1030, 5, 1028}, // '&'
    ApplicationRule{40, LengthKind::EtxSearch, 1028, 3, 1026}, // '(': file request
    ApplicationRule{50, LengthKind::EtxSearch, 1028, 3, 1026}, // '2'
};

struct UnitRule {
    std::uint8_t code;
    int length;          // on a unit link
    int lengthFromHub;   // on the HB7000 link
    int countIndex = -1; // when >= 0: the length is length + byte[countIndex]
};

// Frames from units and from the HB7000. A code not listed is not a frame at all: the whole
// buffer is emptied.
inline constexpr std::array kUnitRules{
    UnitRule{13, 4, 4},
    UnitRule{23, 4, 4},
    UnitRule{25, 4, 4},
    UnitRule{49, 4, 4}, // '1'
    UnitRule{17, 5, 5},
    UnitRule{18, 5, 5},
    UnitRule{19, 5, 5},
    UnitRule{26, 5, 5},
    UnitRule{42, 5, 5}, // '*'
    UnitRule{43, 5, 5}, // '+'
    UnitRule{44, 6, 6}, // ','
    UnitRule{45, 6, 6}, // '-'
    UnitRule{12, 8, 8},
    UnitRule{20, 5, 20}, // a unit's status byte; the HB7000's sixteen status
                         // bytes
    UnitRule{16, 21, 21},
    UnitRule{10, 5, 5, 3},
    UnitRule{27, 5, 5, 3},
};

// Nothing can be told before four bytes have arrived.
inline constexpr int kMinFrameLength = 4;
// The size of a receive-side assembly buffer (CCommand_Buffer): longer frames can never complete.
inline constexpr int kAssemblyCapacity = 2048;

// The length L of the application frame at buffered[0] (an STX).
// 0 while the frame is incomplete: fewer than 4 bytes, a byte the rule reads has not arrived,
// the ETX search has not concluded, or fewer than L bytes have arrived.
// A rule length above 2048 (codes 13, 34, 36) is returned as soon as it is known, even though
// those bytes have not all arrived: such a frame can never fit a CCommand_Buffer. So a result
// larger than buffered.size() means exactly that.
int ApplicationFrameLength(std::span<const std::uint8_t> buffered);

struct UnitFrameRule {
    int length = 0;           // the complete frame's length, 0 while incomplete or unknown
    bool unknownCode = false; // the code is outside the unit table (known once 4 bytes arrived)
};

// The unit frame at buffered[0] (an STX); fromHub on the HB7000 link (unit slot 16).
UnitFrameRule UnitFrameLength(std::span<const std::uint8_t> buffered, bool fromHub);

} // namespace proto
