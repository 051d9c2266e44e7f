/*
 * Encodes, decodes and moves the line messages between the hub and its window. Outgoing messages
 * are built by Encode or EncodeText and drained by SendSome; incoming bytes go through LineReader,
 * then Decode, then ParseInts, UnescapeText or ApplyToState according to the verb. Because a line
 * break ends a message, free text has to be escaped on the way out and unescaped after decoding.
 * EncodeState and ApplyToState are the two ends of the state transfer and must know the same
 * verbs.
 */
#include "service/window_protocol.h"

#include <cerrno>
#include <charconv>
#include <sys/socket.h>

namespace winproto {

std::string EscapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // The backslash is escaped too; otherwise a text that really holds a backslash and an "n"
        // would come back as a line break.
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string UnescapeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A single backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[++i];
        // Any character other than "n" or "r" stands for itself, which also turns a doubled
        // backslash into one.
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

std::string Encode(std::string_view verb, std::string_view rest) {
    std::string line(verb);
    if (!rest.empty()) {
        line += ' ';
        line += rest;
    }
    line += '\n';
    return line;
}

std::string EncodeText(std::string_view verb, std::string_view text) {
    std::string line(verb);
    // The space is written even for an empty text, which Decode then returns as an empty rest.
    line += ' ';
    line += EscapeText(text);
    line += '\n';
    return line;
}

Message Decode(std::string_view line) {
    // Only the first space separates, so a title keeps its own spaces.
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return {std::string(line), {}};
    return {std::string(line.substr(0, space)), std::string(line.substr(space + 1))};
}

std::optional<std::vector<int>> ParseInts(std::string_view text, std::size_t max) {
    std::vector<int> values;
    while (!text.empty()) {
        if (text.front() == ' ') {
            text.remove_prefix(1);
            continue;
        }
        int value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // A number must end at a space or at the end of the text, so "12x" is refused. With max 2,
        // "1 2 3" gives nothing at all rather than the first two values.
        if (error != std::errc() || (end != text.data() + text.size() && *end != ' ') ||
            values.size() == max)
            return std::nullopt;
        values.push_back(value);
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
    return values;
}

std::string JoinInts(const std::vector<int>& values) {
    std::string out;
    for (const int value : values) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(value);
    }
    return out;
}

void LineReader::Append(const char* data, std::size_t size) {
    if (m_failed)
        return;
    // Once all bytes have been handed out, the buffer restarts at the front instead of growing.
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
    }
    m_buffer.append(data, size);
}

// Call until it returns false, then ask Failed() whether the stream is broken or just needs more
// bytes.
bool LineReader::Next(std::string& line) {
    if (m_failed)
        return false;
    const auto end = m_buffer.find('\n', m_start);
    if (end == std::string::npos) {
        // An unfinished line is judged before its break arrives, so a peer that never sends one
        // cannot grow the buffer without end: 4096 waiting bytes are accepted, 4097 fail.
        if (m_buffer.size() - m_start > kMaxLine)
            m_failed = true;
        if (m_start > 0) {
            // Used bytes are erased only when no whole line is left, so a batch of lines is not
            // shifted once per line.
            m_buffer.erase(0, m_start);
            m_start = 0;
        }
        return false;
    }
    // A line that arrived complete with its break is held to the same limit.
    if (end - m_start > kMaxLine) {
        m_failed = true;
        return false;
    }
    line.assign(m_buffer, m_start, end - m_start);
    m_start = end + 1;
    return true;
}

SendResult SendSome(int fd, std::string& pending, bool& midLine) {
    while (!pending.empty()) {
        // The flags apply to this call alone: no SIGPIPE when the peer has gone, and no waiting
        // even on a blocking socket.
        const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return SendResult::kWouldBlock;
        if (n <= 0)
            return SendResult::kFailed;
        const auto sent = static_cast<std::size_t>(n);
        // Must be read before the erase. If 5 bytes of "slot 3 144\n" are taken, the last is a
        // space and midLine becomes true. A call that sends nothing leaves midLine unchanged, so
        // the caller keeps it between calls.
        midLine = pending[sent - 1] != '\n';
        pending.erase(0, sent);
    }
    return SendResult::kAll;
}

const char* ShowName(Show show) {
    switch (show) {
    case Show::kNormal:
        return "normal";
    case Show::kMinimized:
        return "minimized";
    case Show::kHidden:
        break;
    }
    return "hidden";
}

const char* TrayName(Tray tray) {
    switch (tray) {
    case Tray::kShown:
        return "shown";
    case Tray::kHidden:
        return "hidden";
    case Tray::kNone:
        break;
    }
    return "none";
}

// Compares with ShowName's own results, so the two directions cannot drift apart; a new Show value
// must be added to this list as well.
std::optional<Show> ParseShow(std::string_view name) {
    for (const Show show : {Show::kNormal, Show::kHidden, Show::kMinimized})
        if (name == ShowName(show))
            return show;
    return std::nullopt;
}

std::optional<Tray> ParseTray(std::string_view name) {
    for (const Tray tray : {Tray::kNone, Tray::kShown, Tray::kHidden})
        if (name == TrayName(tray))
            return tray;
    return std::nullopt;
}

std::string EncodeState(const ViewState& state) {
    // "full" goes first to announce that the lines after it replace the whole state.
    std::string out = Encode("full");
    for (int slot = 0; slot < kSlots; ++slot)
        out += Encode("slot", std::to_string(slot) + ' ' +
                                  std::to_string(state.icons[static_cast<std::size_t>(slot)]));
    out += EncodeText("title", state.title);
    out += Encode("tray", TrayName(state.tray));
    out += Encode("show", ShowName(state.show));
    return out;
}

// The state is left untouched whenever this returns false. "full" carries no value and gives false
// too, so the caller has to handle it itself.
bool ApplyToState(const Message& message, ViewState& state) {
    if (message.verb == "slot") {
        const auto values = ParseInts(message.rest, 2);
        // The slot number indexes the array below and must be checked first; the icon number is
        // stored unchecked.
        if (!values || values->size() != 2 || (*values)[0] < 0 || (*values)[0] >= kSlots)
            return false;
        state.icons[static_cast<std::size_t>((*values)[0])] = (*values)[1];
        return true;
    }
    if (message.verb == "title") {
        state.title = UnescapeText(message.rest);
        return true;
    }
    if (message.verb == "show") {
        const auto show = ParseShow(message.rest);
        if (show)
            state.show = *show;
        return show.has_value();
    }
    if (message.verb == "tray") {
        const auto tray = ParseTray(message.rest);
        if (tray)
            state.tray = *tray;
        return tray.has_value();
    }
    return false;
}

} // namespace winproto
