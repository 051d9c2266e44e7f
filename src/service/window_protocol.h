#pragma once

#include "protocol/slots.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The messages between the hub and its window, on the control socket. After the control socket's
// greeting the window asks with the request line kWindowRequest (kWindowRequestShow when a user
// started it to see the hub's window); the hub answers kWindowAccepted and then the window's
// whole state, or "busy" when it has a window already, and ends the connection.
//
// Each message is one line: a verb, a space and its arguments. Texts are the rest of the line with
// backslashes and line breaks escaped. The hub tells:
//   slot N ICON          a slot's icon (144, 145, 146)
//   title TEXT           the window's title
//   show normal|hidden|minimized
//   tray none|shown|hidden
//   notice TEXT          a message box that does not wait
//   run about|options    a dialog for the user, on the window's own
//   ipmap slots N...     the slots the HB7000 serves, for the IP Setting dialog
//   ipmap load|show|place|adjust|close|destroy
//   full                 what follows is the whole state again (after the window fell behind)
//   log TEXT             one line of the event log (the newest lines first when a window comes)
// The window tells:
//   cmd cancel|ok|menu-exit|tray-exit|ip-setting|options|show|hide|about|tray-lost
//   cmd reconnect|suspend|resume N   a ball's menu: relink slot N, or stop or go on relaying to it
//                        (tray-lost: its shown icon left the screen with its notification area)
//   size 0|1 [0|1]       the window was restored or minimised; whether its tray icon is in a
//                        notification area right then
//   options-applied      Options' OK stored the settings
//   freeze 0|1
//   preview S0..S15      the sixteen states the dialog shows while frozen
//   close-links | reload | ipmap-closed
//   scanning 0|1
namespace winproto {

constexpr std::string_view kWindowRequest = "window 1";
constexpr std::string_view kWindowRequestShow = "window 1 show";
constexpr std::string_view kWindowAccepted = "window";
constexpr std::string_view kBusy = "busy";
constexpr std::size_t kMaxLine = 4096;
constexpr int kSlots = proto::kUnitSlots;

struct Message {
    std::string verb;
    std::string rest; // the arguments, unescaped for texts by the caller (UnescapeText)
};

std::string EscapeText(std::string_view text);
std::string UnescapeText(std::string_view text);
// "verb rest\n"; the rest as it stands (escape texts first).
std::string Encode(std::string_view verb, std::string_view rest = {});
std::string EncodeText(std::string_view verb, std::string_view text);
// A line without its break.
Message Decode(std::string_view line);
// Whitespace-separated integers, at most max; nothing when one is not a number.
std::optional<std::vector<int>> ParseInts(std::string_view text, std::size_t max);
std::string JoinInts(const std::vector<int>& values);

// Lines out of a stream, each at most kMaxLine bytes: a longer one is an error for good.
class LineReader {
public:
    void Append(const char* data, std::size_t size);
    // The next whole line without its break.
    bool Next(std::string& line);
    bool Failed() const { return m_failed; }

private:
    std::string m_buffer;
    std::size_t m_start = 0;
    bool m_failed = false;
};

// Sends what the socket takes of pending without waiting and erases it from pending.
enum class SendResult { kAll, kWouldBlock, kFailed };
// midLine: the socket took part of a line only (the last byte it took was not a line break).
SendResult SendSome(int fd, std::string& pending, bool& midLine);

// What the window shows, as the hub last told it.
enum class Show { kNormal, kHidden, kMinimized };
enum class Tray { kNone, kShown, kHidden };
const char* ShowName(Show show);
const char* TrayName(Tray tray);
std::optional<Show> ParseShow(std::string_view name);
std::optional<Tray> ParseTray(std::string_view name);

struct ViewState {
    std::array<int, kSlots> icons{};
    std::string title;
    Show show = Show::kHidden;
    Tray tray = Tray::kNone;
    bool operator==(const ViewState&) const = default;
};

// Every message of the state, in the order a window applies them.
std::string EncodeState(const ViewState& state);
// Applies one of the state's messages; false when it is not one of them or is malformed.
bool ApplyToState(const Message& message, ViewState& state);

} // namespace winproto
