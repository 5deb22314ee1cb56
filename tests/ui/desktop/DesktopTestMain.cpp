// The main of the desktop tests: a virtual desktop with a window manager and a tray host, then a
// QApplication on it. Without one the tests skip themselves and say why.
#include "VirtualDesktop.h"
#include "support/PrintTo.h"
#include "support/TestMainSetup.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tavolen::testing {
QString desktopUnavailable;
} // namespace tavolen::testing

int main(int argc, char **argv)
{
    tavolen::testing::keepMountsInThisProcess();
    bool listing = false;
    for (int index = 1; index < argc; ++index) {
        listing = listing || std::strcmp(argv[index], "--gtest_list_tests") == 0;
    }
    std::unique_ptr<tavolen::testing::VirtualDesktop> desktop;
    if (!listing) {
        desktop = std::make_unique<tavolen::testing::VirtualDesktop>();
    }
    if (desktop && desktop->isRunning()) {
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        tavolen::testing::desktopUnavailable
            = desktop ? desktop->why() : QStringLiteral("listing only");
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    ::testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
