// The main of widget tests: a QApplication (widgets need one) on the platform the environment
// names, offscreen when it names none (CTest's test discovery runs the program without it).
#include "support/PrintTo.h"
#include "support/TestMainSetup.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    tavolen::testing::keepMountsInThisProcess();
    // Listing the tests happens outside CTest's environment, often without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication application(argc, argv);
    // A test that closes its last window must not end the loops of the tests after it.
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
