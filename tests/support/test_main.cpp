#include <QCoreApplication>
#include <gtest/gtest.h>

// Every test program runs with a QCoreApplication on its main thread, so that event-driven
// sockets, timers and posted messages work inside tests as they do in the hub.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
