#include "service/hub_status.h"

#include "protocol/slots.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>
#include <ctime>

namespace svc {
namespace {

constexpr int kSlotHub = proto::kHb7000Slot;
constexpr int kStateNoLink = 16;

// Times in JSON: ISO 8601 in UTC with milliseconds, or null for never.
QJsonValue TimeToJson(std::int64_t ms) {
    if (ms <= 0)
        return QJsonValue::Null;
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// The inverse of TimeToJson: null, a missing key and text that does not parse all become 0. The
// "Z" that the UTC text ends in makes Qt read it as UTC again, so the milliseconds survive the
// round trip in any time zone.
std::int64_t TimeFromJson(const QJsonValue& value) {
    if (!value.isString())
        return 0;
    const QDateTime at = QDateTime::fromString(value.toString(), Qt::ISODateWithMs);
    return at.isValid() ? at.toMSecsSinceEpoch() : 0;
}

// The numbers go out as doubles, which hold whole numbers exactly up to 2^53, about 9 million
// gigabytes for the byte counts.
QJsonObject CountsToJson(std::uint64_t frames, std::uint64_t bytes) {
    return {{"frames", static_cast<double>(frames)}, {"bytes", static_cast<double>(bytes)}};
}

// A missing, non-numeric or negative value becomes 0; converting a double such as -5 to an
// unsigned type would be undefined behaviour.
std::uint64_t Count(const QJsonValue& value) {
    const double d = value.toDouble(0);
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Local time for the table: the time of day, with the date in front when it is not today.
std::string LocalTime(std::int64_t ms, bool withMs = false) {
    if (ms <= 0)
        return "-";
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    const std::time_t now = std::time(nullptr);
    std::tm at{};
    std::tm today{};
    // The _r form writes into the caller's struct, so the second call does not overwrite the first
    // result, as localtime's shared buffer would.
    localtime_r(&seconds, &at);
    localtime_r(&now, &today);
    char buf[48];
    // The day of the year repeats every year, so the year has to match as well.
    const bool sameDay = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
    std::strftime(buf, sizeof buf, sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
    std::string text = buf;
    if (withMs) {
        char frac[8];
        // strftime knows no milliseconds, so they are added here. The time is above 0 at this
        // point, which keeps the remainder in 0..999: 61234 ms ends in ".234".
        std::snprintf(frac, sizeof frac, ".%03d", static_cast<int>(ms % 1000));
        text += frac;
    }
    return text;
}

std::string HubState(int address) {
    if (address == 128)
        return "active (128)";
    if (address == 143)
        return "standby (143)";
    return std::to_string(address);
}

// Fills up on the right and returns a text that is already as wide or wider unchanged, so a long
// value shifts the rest of its row but is never cut.
std::string Pad(std::string text, std::size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

} // namespace

// An unlisted number still gets a string, so callers can append the result without testing for
// null.
const char* RoleName(int role) {
    switch (role) {
    case 0:
        return "Normal";
    case 1:
        return "Backup Main";
    case 2:
        return "Backup Slave";
    default:
        return "unknown";
    }
}

// Both the JSON and the table put the number beside this word, so a state that falls under "other"
// can still be told apart.
const char* UnitStateName(int state) {
    switch (state) {
    case 16:
        return "no link";
    case 48:
        return "connected";
    case 32:
        return "suspended";
    case 80:
        return "seen by HB7000";
    default:
        return "other";
    }
}

QByteArray StatusToJson(const HubStatus& status) {
    QJsonArray rows;
    for (const auto& s : status.rows) {
        rows.append(QJsonObject{
            {"slot", s.slot},
            {"address", QString::fromStdString(s.address)},
            {"unitState", s.unitState},
            {"unitStateName", UnitStateName(s.unitState)},
            {"link", s.linkUp ? "up" : "down"},
            {"since", TimeToJson(s.sinceMs)},
            {"toUnit", CountsToJson(s.counts.framesToUnit, s.counts.bytesToUnit)},
            {"fromUnit", CountsToJson(s.counts.framesFromUnit, s.counts.bytesFromUnit)},
            {"lastFrame", TimeToJson(s.counts.lastFrameMs)},
            {"queuedBytes", static_cast<double>(s.queuedBytes)},
            {"transfer", s.transferName.empty()
                             ? QJsonValue(QJsonValue::Null)
                             : QJsonValue(QJsonObject{
                                   {"file", QString::fromStdString(s.transferName)},
                                   {"sent", static_cast<double>(s.transferSent)},
                                   {"total", static_cast<double>(s.transferTotal)},
                               })},
        });
    }
    QJsonObject app{{"connected", status.appConnected}, {"since", TimeToJson(status.appSinceMs)}};
    app["peer"] = status.appPeer.empty() ? QJsonValue(QJsonValue::Null)
                                         : QJsonValue(QString::fromStdString(status.appPeer));
    QJsonObject hub{
        {"pid", static_cast<double>(status.pid)},
        {"started", TimeToJson(status.startedMs)},
        {"role", status.role},
        {"roleName", RoleName(status.role)},
        {"hubAddress", status.hubAddress},
        {"state", status.hubAddress == 143 ? "standby" : "active"},
        {"since", TimeToJson(status.hubSinceMs)},
        {"reason", QString::fromStdString(status.hubReason)},
    };
    if (status.mainOnline)
        hub["mainOnline"] = *status.mainOnline;
    const QJsonObject root{{"hub", hub}, {"application", app}, {"slots", rows}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<HubStatus> StatusFromJson(const QByteArray& json) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    if (!root["hub"].isObject() || !root["application"].isObject() || !root["slots"].isArray())
        return std::nullopt;
    HubStatus status;
    const QJsonObject hub = root["hub"].toObject();
    status.pid = static_cast<std::int64_t>(hub["pid"].toDouble());
    status.startedMs = TimeFromJson(hub["started"]);
    status.role = hub["role"].toInt();
    status.hubAddress = hub["hubAddress"].toInt();
    status.hubSinceMs = TimeFromJson(hub["since"]);
    status.hubReason = hub["reason"].toString().toStdString();
    if (hub["mainOnline"].isBool())
        status.mainOnline = hub["mainOnline"].toBool();
    const QJsonObject app = root["application"].toObject();
    status.appConnected = app["connected"].toBool();
    status.appPeer = app["peer"].toString().toStdString();
    status.appSinceMs = TimeFromJson(app["since"]);
    for (const QJsonValue& v : root["slots"].toArray()) {
        const QJsonObject o = v.toObject();
        HubStatus::Slot s;
        s.slot = o["slot"].toInt();
        s.address = o["address"].toString().toStdString();
        s.unitState = o["unitState"].toInt(kStateNoLink);
        s.linkUp = o["link"].toString() == "up";
        s.sinceMs = TimeFromJson(o["since"]);
        s.counts.framesToUnit = Count(o["toUnit"].toObject()["frames"]);
        s.counts.bytesToUnit = Count(o["toUnit"].toObject()["bytes"]);
        s.counts.framesFromUnit = Count(o["fromUnit"].toObject()["frames"]);
        s.counts.bytesFromUnit = Count(o["fromUnit"].toObject()["bytes"]);
        s.counts.lastFrameMs = TimeFromJson(o["lastFrame"]);
        s.queuedBytes = Count(o["queuedBytes"]);
        if (const QJsonValue t = o["transfer"]; t.isObject()) {
            s.transferName = t.toObject()["file"].toString().toStdString();
            s.transferSent = Count(t.toObject()["sent"]);
            s.transferTotal = Count(t.toObject()["total"]);
        }
        status.rows.push_back(std::move(s));
    }
    return status;
}

namespace {

// A file name comes from the application: control characters are shown as '?', so that none
// reaches the terminal.
std::string Printable(std::string text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters.
    // The cast prevents that, so the bytes of a UTF-8 name stay as they are.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

std::string TransferText(const HubStatus::Slot& s) {
    if (s.transferName.empty())
        return "-";
    // Only the numbers go through the fixed buffer, since the name has no length limit. Two counts
    // of 20 digits make 47 characters, which fits.
    char sent[64];
    std::snprintf(sent, sizeof sent, " %llu of %llu B",
                  static_cast<unsigned long long>(s.transferSent),
                  static_cast<unsigned long long>(s.transferTotal));
    return Printable(s.transferName) + sent;
}

} // namespace

std::string StatusTable(const HubStatus& status) {
    std::string out;
    out += "Hub          " + HubState(status.hubAddress) + ", role " + RoleName(status.role);
    if (status.hubSinceMs > 0)
        out += ", since " + LocalTime(status.hubSinceMs);
    if (!status.hubReason.empty())
        out += " (" + status.hubReason + ")";
    out += "\n";
    out += "Application  ";
    // Three cases: a connected application with its peer and start time, none with the time since
    // when, and a plain "none" when no time is known.
    if (status.appConnected)
        out += status.appPeer + ", since " + LocalTime(status.appSinceMs);
    else if (status.appSinceMs > 0)
        out += "none, since " + LocalTime(status.appSinceMs);
    else
        out += "none";
    out += "\n\n";

    // The heading is written just before the first slot that has an address. If there is none, the
    // flag stays false and a sentence takes the place of the table.
    bool any = false;
    // These widths must match those of the row below, in the same order, or the columns drift from
    // their headings. The transfer comes last and unpadded because a file name can be of any
    // length.
    const std::string head = Pad("Slot", 8) + Pad("Address", 17) + Pad("Unit state", 20) +
                             Pad("Link", 6) + Pad("Since", 10) + Pad("To unit", 22) +
                             Pad("From unit", 22) + Pad("Last frame", 12) + Pad("Queued", 12) +
                             "Transfer";
    for (const auto& s : status.rows) {
        if (s.address.empty())
            continue;
        if (!any)
            out += head + "\n";
        any = true;
        char state[32];
        // The longest name makes "80 seen by HB7000", 17 characters, within the column's 20.
        std::snprintf(state, sizeof state, "%d %s", s.unitState, UnitStateName(s.unitState));
        char to[48];
        // Two counts of 20 digits need 46 characters and the terminator, so 48 bytes hold any
        // pair; the same goes for the other direction.
        std::snprintf(to, sizeof to, "%llu fr %llu B",
                      static_cast<unsigned long long>(s.counts.framesToUnit),
                      static_cast<unsigned long long>(s.counts.bytesToUnit));
        char from[48];
        std::snprintf(from, sizeof from, "%llu fr %llu B",
                      static_cast<unsigned long long>(s.counts.framesFromUnit),
                      static_cast<unsigned long long>(s.counts.bytesFromUnit));
        const std::string slot = s.slot == kSlotHub ? "HB7000" : std::to_string(s.slot);
        out += Pad(slot, 8) + Pad(s.address, 17) + Pad(state, 20) +
               Pad(s.linkUp ? "up" : "down", 6) + Pad(LocalTime(s.sinceMs), 10) + Pad(to, 22) +
               Pad(from, 22) + Pad(LocalTime(s.counts.lastFrameMs, true), 12) +
               Pad(std::to_string(s.queuedBytes) + " B", 12) + TransferText(s) + "\n";
    }
    if (!any)
        out += "No unit addresses are configured.\n";
    return out;
}

} // namespace svc
