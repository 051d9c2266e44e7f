#include "platform/event_dispatcher.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test program runs with a QCoreApplication on its main thread, on the hub's own event
// loop, so that event-driven sockets, timers and posted messages work inside tests as they do in
// the hub.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    plat::UseOwnEventLoop();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
