// The virtual desktop is ready once its window manager and its tray host serve the screen, and
// a grab of the screen shows windows as they are painted now.
#include "VirtualDesktop.h"

#include "WindowsOnScreen.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/ScopedVariable.h"
#include "support/TemporaryFolder.h"

#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

namespace tavolen::testing {
// Set by the test main; when it is non-empty, every test here skips with that reason.
extern QString desktopUnavailable;

namespace {

using namespace std::chrono_literals;

// One case: its name, the program to replace and the selection the desktop will wait for.
struct SilentProgram
{
    const char *name;
    const char *program;   // started in place of the real one; it never serves the screen
    const char *selection; // what the desktop waits for in vain
};

class VirtualDesktopWaits : public ::testing::TestWithParam<SilentProgram>
{};

// A script with the real program's name is placed first on PATH and sleeps without taking the
// selection. The desktop must then give up after 500 ms and name that selection in why().
TEST_P(VirtualDesktopWaits, UntilEachProgramHoldsItsSelection)
{
    if (!desktopUnavailable.isEmpty()) {
        GTEST_SKIP() << "no virtual desktop: " << desktopUnavailable.toStdString();
    }
    const TemporaryFolder folder;
    const QString fake
        = folder.write(QString::fromLatin1(GetParam().program), "#!/bin/sh\nexec sleep 60\n");
    // The owner's execute bit is what lets findExecutable and QProcess accept the script as the
    // program.
    QFile::setPermissions(fake, QFile::ReadOwner | QFile::ExeOwner);
    // The desktop built below rewrites this process's DISPLAY, so its current value is captured
    // here first, along with PATH.
    const ScopedVariable display("DISPLAY", qgetenv("DISPLAY"));
    const ScopedVariable path("PATH", folder.path().toLocal8Bit() + ':' + qgetenv("PATH"));

    const VirtualDesktop desktop(QString::fromLatin1(GetParam().program), 500ms);
    EXPECT_FALSE(desktop.isRunning());
    EXPECT_TRUE(desktop.why().contains(QString::fromLatin1(GetParam().selection)))
        << desktop.why().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         VirtualDesktopWaits,
                         ::testing::Values(SilentProgram{"windowManager", "openbox", "WM_S0"},
                                           SilentProgram{
                                               "trayHost", "tint2", "_NET_SYSTEM_TRAY_S0"}),
                         CaseName());

// Grabs the screen area the window covers rather than rendering the widget, so the check sees what
// the X server shows. The alpha byte is masked off, so 0xFF123456 becomes 0x123456.
QRgb centreOnScreen(const QWidget &window)
{
    const QRect area = window.geometry();
    const QImage grab = QGuiApplication::primaryScreen()
                            ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                            .toImage();
    return grab.pixel(grab.width() / 2, grab.height() / 2) & 0xFFFFFFU;
}

TEST(WindowsOnScreen, AGrabShowsAWindowJustShownOrChanged)
{
    if (!desktopUnavailable.isEmpty()) {
        GTEST_SKIP() << "no virtual desktop: " << desktopUnavailable.toStdString();
    }
    QWidget window;
    window.setAutoFillBackground(true);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, QColor(0x12, 0x34, 0x56));
    window.setPalette(palette);
    window.setGeometry(200, 150, 300, 200);
    window.show();
    // The first wait covers mapping and exposure. The second follows only a palette change and
    // relies on the repaint the wait performs, so the grab shows 0xABCDEF rather than the old
    // colour.
    ASSERT_TRUE(waitForWindowsOnScreen());
    EXPECT_EQ(centreOnScreen(window), 0x123456U);

    palette.setColor(QPalette::Window, QColor(0xAB, 0xCD, 0xEF));
    window.setPalette(palette);
    ASSERT_TRUE(waitForWindowsOnScreen());
    EXPECT_EQ(centreOnScreen(window), 0xABCDEFU);
}

} // namespace
} // namespace tavolen::testing
