/*
 * Talks to the hub over its local control socket without blocking the Qt event loop, and turns a
 * slot's status into text. A feed connects, waits for the hub's greeting, sends one request line
 * and then passes on each answer line until the connection ends, when it hands over the text it
 * kept. The watch repeats the "status" request on a timer while someone wants it, with a new feed
 * for each round, and publishes every answer that parses. Signals have to be connected before a
 * feed is started.
 */
#include "shell/control_feed.h"

#include "platform/instance_lock.h"
#include "service/control_server.h"

#include <QDateTime>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

ControlRequestFeed::ControlRequestFeed(std::string instanceName, std::string request,
                                       QObject* parent)
    : QObject(parent), m_instance(std::move(instanceName)), m_request(std::move(request)) {}

ControlRequestFeed::~ControlRequestFeed() {
    m_readable.reset();
    m_writable.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

// False means that no connection was begun, and Finished will not come; the caller disposes of the
// feed itself.
bool ControlRequestFeed::Start() {
    const std::string name = plat::InstanceLock::SocketName(m_instance);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() > sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    // The length covers the name's own bytes and not the whole array: a 10-byte name on Linux
    // gives 2 + 10 = 12. In an abstract socket name, trailing zeros would count as part of the
    // name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 &&
        errno != EINPROGRESS && errno != EAGAIN) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    m_out = m_request + '\n';
    m_readable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_readable.get(), &QSocketNotifier::activated, this, [this] { OnReadable(); });
    m_writable = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    // Off until the greeting has come. A socket with room is writable all the time, so the
    // notifier would keep firing with the request held back.
    m_writable->setEnabled(false);
    connect(m_writable.get(), &QSocketNotifier::activated, this, [this] { OnWritable(); });
    return true;
}

void ControlRequestFeed::OnWritable() {
    while (!m_out.empty()) {
        const ssize_t n = ::send(m_fd, m_out.data(), m_out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            Close();
            return;
        }
        m_out.erase(0, static_cast<std::size_t>(n));
    }
    m_writable->setEnabled(false);
}

// Takes one chunk per activation; the notifier fires again while more is waiting. After "abc\nde",
// the line "abc" is handled and "de" stays in m_in until its line break arrives.
void ControlRequestFeed::OnReadable() {
    char buffer[16384];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        Close();
        return;
    }
    m_in.append(buffer, static_cast<qsizetype>(n));
    for (qsizetype end = m_in.indexOf('\n'); m_fd >= 0 && end >= 0; end = m_in.indexOf('\n')) {
        const QByteArray line = m_in.left(end);
        m_in.remove(0, end + 1);
        if (!m_greeted) {
            // The hub speaks first; then the request goes.
            if (line + '\n' != svc::ControlServer::kGreeting) {
                Close();
                return;
            }
            m_greeted = true;
            m_writable->setEnabled(true);
            continue;
        }
        m_all += line + '\n';
        // Once this limit is passed, Finished carries only the text that came after the last
        // clearing; Line still delivers every line.
        if (m_all.size() > 4 * static_cast<qsizetype>(kMaxLine))
            m_all.clear(); // a monitor's lines are not kept
        Q_EMIT Line(QString::fromUtf8(line));
    }
    // Checked after the whole lines are taken out, so only an unfinished line counts towards the
    // limit.
    if (m_fd >= 0 && static_cast<std::size_t>(m_in.size()) > kMaxLine)
        Close();
}

// The descriptor is the guard: a second call does nothing, so Finished is emitted at most once per
// connection. An answer's last line may lack its break, so the rest of m_in is added first.
void ControlRequestFeed::Close() {
    if (m_fd < 0)
        return;
    m_readable->setEnabled(false);
    m_writable->setEnabled(false);
    ::close(m_fd);
    m_fd = -1;
    if (!m_in.isEmpty())
        m_all += m_in;
    Q_EMIT Finished(m_all);
}

StatusWatch::StatusWatch(std::string instanceName, QObject* parent)
    : QObject(parent), m_instance(std::move(instanceName)) {
    m_timer.setInterval(kIntervalMs);
    connect(&m_timer, &QTimer::timeout, this, [this] { Ask(); });
}

// Counts the users, so each true needs its own false. The first one asks at once instead of
// waiting an interval; a request under way when the last one leaves still completes.
void StatusWatch::Want(bool want) {
    m_wanted = std::max(0, m_wanted + (want ? 1 : -1));
    if (m_wanted > 0 && !m_timer.isActive()) {
        m_timer.start();
        Ask();
    } else if (m_wanted == 0) {
        m_timer.stop();
    }
}

void StatusWatch::Ask() {
    if (m_running != nullptr && m_asked.elapsed() < kGiveUpMs)
        return; // the last answer is still on its way
    // A hub that has not answered for long (stopped, say) is asked again on a new connection.
    delete m_running;
    // Deleting a feed closes its socket without emitting Finished, so an abandoned request cannot
    // reach the handler below.
    m_running = nullptr;
    m_asked.start();
    auto* feed = new ControlRequestFeed(m_instance, "status", this);
    connect(feed, &ControlRequestFeed::Finished, this, [this, feed](const QByteArray& all) {
        m_running = nullptr;
        // The feed is still inside its own Close() here, so it must not be deleted directly. An
        // answer that does not parse leaves the last good status in place.
        feed->deleteLater();
        if (auto status = svc::StatusFromJson(all)) {
            m_last = std::move(status);
            Q_EMIT Updated(*m_last);
        }
    });
    // On failure m_running stays null, and the next tick simply tries again.
    if (!feed->Start()) {
        delete feed;
        return;
    }
    m_running = feed;
}

namespace {

// Zero or less stands for no recorded change and gives "start"; a time of today drops the date.
QString Since(std::int64_t ms) {
    if (ms <= 0)
        return QStringLiteral("start");
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(ms);
    if (when.date() == QDate::currentDate())
        return when.toString(QStringLiteral("HH:mm:ss"));
    return when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

} // namespace

QString SlotStatusText(const svc::HubStatus::Slot& slot) {
    const QString name =
        slot.slot == 0 ? QStringLiteral("RU0") : QStringLiteral("RU%1").arg(slot.slot);
    QString address = QString::fromStdString(slot.address);
    if (address == QLatin1String("HB"))
        address = QStringLiteral("via HB7000");
    else if (address.isEmpty())
        address = QStringLiteral("no address");
    QStringList lines;
    lines << QStringLiteral("%1  %2").arg(name, address);
    lines << QStringLiteral("Unit: %1 (%2)")
                 .arg(QString::fromLatin1(svc::UnitStateName(slot.unitState)))
                 .arg(slot.unitState);
    lines << QStringLiteral("Link: %1 since %2")
                 .arg(slot.linkUp ? QStringLiteral("up") : QStringLiteral("down"),
                      Since(slot.sinceMs));
    lines << QStringLiteral("To the unit: %1 frames, %2 bytes")
                 .arg(slot.counts.framesToUnit)
                 .arg(slot.counts.bytesToUnit);
    lines << QStringLiteral("From the unit: %1 frames, %2 bytes")
                 .arg(slot.counts.framesFromUnit)
                 .arg(slot.counts.bytesFromUnit);
    lines << QStringLiteral("Queued: %1 bytes").arg(slot.queuedBytes);
    if (slot.transferName.empty())
        lines << QStringLiteral("File: none");
    else
        lines << QStringLiteral("File: %1, %2 of %3 bytes")
                     .arg(QString::fromStdString(slot.transferName))
                     .arg(slot.transferSent)
                     .arg(slot.transferTotal);
    return lines.join(QLatin1Char('\n'));
}
