/*
 * Keeps the list of running preparations in step with live Registration objects. Constructing a
 * registration appends its entry and emits changed, and destroying it removes the entry and emits
 * changed again, so an entry lasts exactly as long as its registration. Readers build the project
 * set and the earliest environment from that same list.
 */
#include "app/EnvironmentPreparationActivity.h"

namespace tavolen::app {

EnvironmentPreparationActivity::Registration::Registration(
    std::shared_ptr<EnvironmentPreparationActivity> activity,
    QUuid projectID,
    QString environmentID)
    : m_activity(std::move(activity))
    , m_projectID(projectID)
{
    m_activity->m_preparations.append({m_projectID, std::move(environmentID)});
    emit m_activity->changed();
}

EnvironmentPreparationActivity::Registration::~Registration()
{
    // Removes every entry with this project identifier, so when two registrations share one
    // project, both entries disappear as soon as either registration ends.
    m_activity->m_preparations.removeIf(
        [this](const Preparation &preparation) { return preparation.projectID == m_projectID; });
    emit m_activity->changed();
}

std::shared_ptr<EnvironmentPreparationActivity> EnvironmentPreparationActivity::shared()
{
    static const auto activity = std::make_shared<EnvironmentPreparationActivity>();
    return activity;
}

QSet<QUuid> EnvironmentPreparationActivity::projectIDs() const
{
    QSet<QUuid> ids;
    for (const Preparation &preparation : m_preparations) {
        ids.insert(preparation.projectID);
    }
    return ids;
}

std::optional<QString> EnvironmentPreparationActivity::preparingEnvironmentID() const
{
    if (m_preparations.isEmpty()) {
        return std::nullopt;
    }
    return m_preparations.first().environmentID;
}

} // namespace tavolen::app
