#pragma once

#include "service/hub_status.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;

// One request on the hub's control socket, as `tshb --status` and `tshb --monitor` ask it, read
// without ever waiting: the window's event loop goes on while the hub answers, and a hub that
// stopped holds up nothing here. The connection ends with the object.
class ControlRequestFeed final : public QObject {
    Q_OBJECT
public:
    // Lines longer than this end the connection.
    static constexpr std::size_t kMaxLine = 64 * 1024;

    // request: the line after the greeting ("status", "monitor 2 5").
    ControlRequestFeed(std::string instanceName, std::string request, QObject* parent = nullptr);
    ~ControlRequestFeed() override;
    // False when no hub answers on the socket.
    bool Start();

Q_SIGNALS:
    // One line of the answer, without its break.
    void Line(const QString& line);
    // The hub closed the connection (after a status answer, or when it ended): all it said.
    void Finished(const QByteArray& all);

private:
    void OnReadable();
    void OnWritable();
    void Close();

    std::string m_instance;
    std::string m_request;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_readable;
    std::unique_ptr<QSocketNotifier> m_writable;
    std::string m_out;
    QByteArray m_in;
    QByteArray m_all;
    bool m_greeted = false;
};

// The slots' live status while someone looks at it (a ball's tool tip, a menu): asked on the
// control socket once a second, never twice at once.
class StatusWatch final : public QObject {
    Q_OBJECT
public:
    static constexpr int kIntervalMs = 1000;
    // An answer that takes longer than this is not waited for.
    static constexpr int kGiveUpMs = 5000;
    explicit StatusWatch(std::string instanceName, QObject* parent = nullptr);
    // Counted: the status is asked while one user or more wants it; the first asks at once.
    void Want(bool want);
    const std::optional<svc::HubStatus>& Last() const { return m_last; }

Q_SIGNALS:
    void Updated(const svc::HubStatus& status);

private:
    void Ask();

    std::string m_instance;
    QTimer m_timer;
    int m_wanted = 0;
    ControlRequestFeed* m_running = nullptr;
    QElapsedTimer m_asked;
    std::optional<svc::HubStatus> m_last;
};

// The text of a ball's tool tip: the slot, its address, the unit's state in words, the link and
// since when, what passed to and from the unit, what waits and the file transfer in progress.
QString SlotStatusText(const svc::HubStatus::Slot& slot);
