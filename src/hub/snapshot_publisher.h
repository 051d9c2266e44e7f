#pragma once

#include "service/hub_snapshot.h"

#include <atomic>
#include <memory>

class CTSHBDlg;

// The controller's state as the status and the metrics page show it, taken on the UI thread.
svc::HubSnapshot TakeHubSnapshot(const CTSHBDlg& dlg);

// Publishes the controller's snapshot for the threads that show it: once at the start, then
// whenever a reader asks (one take for however many readers asked meanwhile). Lives on the UI
// thread, longer than every reader of its board.
class SnapshotPublisher final {
public:
    explicit SnapshotPublisher(const CTSHBDlg& dlg);
    ~SnapshotPublisher();
    SnapshotPublisher(const SnapshotPublisher&) = delete;
    SnapshotPublisher& operator=(const SnapshotPublisher&) = delete;

    const svc::SnapshotBoard& Board() const { return m_board; }
    // UI thread: takes and publishes a snapshot now, and returns it.
    std::shared_ptr<const svc::HubSnapshot> Publish();

private:
    const CTSHBDlg& m_dlg;
    svc::SnapshotBoard m_board;
    // A take is already posted to the UI thread: readers that ask meanwhile get that one.
    std::atomic<bool> m_asked{false};
    // Posted takes hold a weak reference to this, so none runs after the publisher is gone.
    std::shared_ptr<int> m_lifetime = std::make_shared<int>(0);
};
