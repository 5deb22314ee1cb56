/*
 * Holds the one selection every main window shows; setSelection stores a new value through
 * storeChange and emits selectionChanged only when storeChange reports a change.
 */
#include "app/AppNavigationModel.h"

#include "app/ChangeTracking.h"

namespace tavolen::app {

AppNavigationModel::AppNavigationModel(QObject *parent)
    : QObject(parent)
{}

AppNavigationModel &AppNavigationModel::shared()
{
    static AppNavigationModel model;
    return model;
}

void AppNavigationModel::setSelection(std::optional<SidebarDestination> selection)
{
    if (storeChange(m_selection, selection)) {
        emit selectionChanged();
    }
}

} // namespace tavolen::app
