#include <QApplication>
#include <gtest/gtest.h>

// Widget tests run on the offscreen platform, so they need no display.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
