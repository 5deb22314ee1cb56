#include "app/EnvironmentPreparationActivity.h"

namespace tavolen::app {

EnvironmentPreparationActivity::Registration::Registration(
    std::shared_ptr<EnvironmentPreparationActivity> activity, QUuid projectID)
    : m_activity(std::move(activity))
    , m_projectID(projectID)
{
    m_activity->m_projectIDs.insert(m_projectID);
}

EnvironmentPreparationActivity::Registration::~Registration()
{
    m_activity->m_projectIDs.remove(m_projectID);
}

std::shared_ptr<EnvironmentPreparationActivity> EnvironmentPreparationActivity::shared()
{
    static const auto activity = std::make_shared<EnvironmentPreparationActivity>();
    return activity;
}

} // namespace tavolen::app
