/*
 * Waits by polling every 5 ms until each visible, non-minimised top-level widget has an exposed
 * native window, processing events on each check. It then repaints those widgets synchronously, so
 * a following screen grab shows their current contents.
 */
#include "WindowsOnScreen.h"

#include <QApplication>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace tavolen::testing {

namespace {

bool allShown()
{
    QCoreApplication::processEvents();
    const QWidgetList windows = QApplication::topLevelWidgets();
    return std::all_of(windows.cbegin(), windows.cend(), [](const QWidget *widget) {
        // Hidden and minimised windows count as shown. A visible one without a native window does
        // not.
        return !widget->isVisible() || widget->isMinimized()
               || (widget->windowHandle() && widget->windowHandle()->isExposed());
    });
}

} // namespace

bool waitForWindowsOnScreen(std::chrono::milliseconds deadline)
{
    if (!pollUntil(allShown, deadline, std::chrono::milliseconds(5))) {
        return false;
    }
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && !widget->isMinimized()) {
            widget->repaint();
        }
    }
    return true;
}

} // namespace tavolen::testing
