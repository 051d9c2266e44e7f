#include "service/pcap_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

namespace svc {
namespace {

constexpr std::int64_t kUsPerSecond = 1000000;

template <typename T> void Append(std::string& out, T value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

std::uint8_t CaptureSlot(int slot) {
    if (slot == FrameTap::kHubItself)
        return kCaptureHubItself;
    if (slot < 0 || slot >= FrameTap::kSlots)
        return kCaptureNoSlot;
    return static_cast<std::uint8_t>(slot);
}

// Splits off the next run of non-spaces.
std::string_view NextWord(std::string_view& rest) {
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    return word;
}

template <typename T> bool Number(std::string_view text, T& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "HH:MM:SS.uuuuuu" of local time, on the day (yesterday, today or tomorrow of nowUs) that puts
// it nearest to nowUs: a frame that passed just before midnight and is read just after keeps
// its own day.
std::optional<std::int64_t> TimeNear(std::string_view text, std::int64_t nowUs) {
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micro = 0;
    if (text.size() != 15 || text[2] != ':' || text[5] != ':' || text[8] != '.' ||
        !Number(text.substr(0, 2), hour) || !Number(text.substr(3, 2), minute) ||
        !Number(text.substr(6, 2), second) || !Number(text.substr(9, 6), micro) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    const auto now = static_cast<std::time_t>(nowUs / kUsPerSecond);
    std::tm today{};
    localtime_r(&now, &today);
    std::optional<std::int64_t> best;
    for (int day = -1; day <= 1; ++day) {
        std::tm at = today;
        at.tm_mday += day;
        at.tm_hour = hour;
        at.tm_min = minute;
        at.tm_sec = second;
        at.tm_isdst = -1;
        const std::time_t seconds = std::mktime(&at);
        if (seconds == static_cast<std::time_t>(-1))
            continue;
        const std::int64_t us = static_cast<std::int64_t>(seconds) * kUsPerSecond + micro;
        const auto distance = [nowUs](std::int64_t t) { return t > nowUs ? t - nowUs : nowUs - t; };
        if (!best || distance(us) < distance(*best))
            best = us;
    }
    return best;
}

} // namespace

std::string PcapFileHeader() {
    std::string header;
    Append(header, std::uint32_t{0xA1B2C3D4}); // microsecond times
    Append(header, std::uint16_t{2});
    Append(header, std::uint16_t{4});
    Append(header, std::int32_t{0}); // times in UTC
    Append(header, std::uint32_t{0});
    Append(header, kPcapSnapLength);
    Append(header, kPcapLinkType);
    return header;
}

std::string PcapRecord(const PassedFrame& frame) {
    const auto length = static_cast<std::uint32_t>(kCaptureHeadBytes) +
                        static_cast<std::uint32_t>(frame.len > 0 ? frame.len : 0);
    const auto kept = std::min(length, kPcapSnapLength);
    std::string record;
    record.reserve(16 + kept);
    Append(record, static_cast<std::uint32_t>(frame.timeUs / kUsPerSecond));
    Append(record, static_cast<std::uint32_t>(frame.timeUs % kUsPerSecond));
    Append(record, kept);
    Append(record, length);
    record.push_back(static_cast<char>(kCaptureVersion));
    record.push_back(static_cast<char>(frame.way));
    record.push_back(static_cast<char>(CaptureSlot(frame.slot)));
    record.push_back('\0');
    if (frame.len > 0)
        record.append(reinterpret_cast<const char*>(frame.bytes), kept - kCaptureHeadBytes);
    return record;
}

PassedFrame MonitorFrame::Passed() const {
    PassedFrame frame;
    frame.timeUs = timeUs;
    frame.slot = slot;
    frame.way = way;
    frame.bytes = bytes.data();
    frame.len = static_cast<int>(bytes.size());
    return frame;
}

std::optional<MonitorFrame> ParseMonitorLine(std::string_view line, std::int64_t nowUs) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    MonitorFrame frame;
    std::string_view rest = line;
    const auto time = TimeNear(NextWord(rest), nowUs);
    if (!time)
        return std::nullopt;
    frame.timeUs = *time;
    const std::string_view slot = NextWord(rest);
    if (slot == "hub") {
        frame.slot = FrameTap::kHubItself;
    } else if (slot == "-") {
        frame.slot = FrameTap::kNoSlot;
    } else if (!Number(slot, frame.slot) || frame.slot < 0 || frame.slot >= FrameTap::kSlots) {
        return std::nullopt;
    }
    // The way's name may hold a space ("hub reply"): it is one of the monitor's own names.
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return std::nullopt;
    rest.remove_prefix(start);
    bool known = false;
    for (const auto way : {FrameWay::kAppToUnit, FrameWay::kUnitToApp, FrameWay::kAppToHub,
                           FrameWay::kHubReply, FrameWay::kHubPoll}) {
        const std::string_view name = WayName(way);
        if (rest.starts_with(name) && rest.size() > name.size() && rest[name.size()] == ' ') {
            frame.way = way;
            rest.remove_prefix(name.size());
            known = true;
            break;
        }
    }
    int length = 0;
    if (!known || !Number(NextWord(rest), length) || length <= 0 ||
        length > static_cast<int>(kPcapSnapLength))
        return std::nullopt;
    frame.bytes.reserve(static_cast<std::size_t>(length));
    for (std::string_view word = NextWord(rest); !word.empty(); word = NextWord(rest)) {
        std::uint8_t byte = 0;
        if (word.size() != 2 || !Number(word, byte, 16))
            return std::nullopt;
        frame.bytes.push_back(byte);
    }
    if (frame.bytes.size() != static_cast<std::size_t>(length))
        return std::nullopt;
    return frame;
}

} // namespace svc
