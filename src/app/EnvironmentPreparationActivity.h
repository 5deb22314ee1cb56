#pragma once

#include <QSet>
#include <QUuid>

#include <memory>

namespace tavolen::app {

// Which environment preparations are running in this process, by the identifier of each one's
// throw-away project, so that storage clean-ups leave a preparation's containers and templates
// alone. Main thread only.
class EnvironmentPreparationActivity
{
public:
    // Ends its preparation's entry when destroyed.
    class Registration
    {
    public:
        Registration(std::shared_ptr<EnvironmentPreparationActivity> activity, QUuid projectID);
        ~Registration();
        Registration(const Registration &) = delete;
        Registration &operator=(const Registration &) = delete;
        Registration(Registration &&) = delete;
        Registration &operator=(Registration &&) = delete;

    private:
        std::shared_ptr<EnvironmentPreparationActivity> m_activity;
        QUuid m_projectID;
    };

    // The application's one record, made on first use.
    [[nodiscard]] static std::shared_ptr<EnvironmentPreparationActivity> shared();

    [[nodiscard]] bool isPreparing() const { return !m_projectIDs.isEmpty(); }
    [[nodiscard]] QSet<QUuid> projectIDs() const { return m_projectIDs; }

private:
    QSet<QUuid> m_projectIDs;
};

} // namespace tavolen::app
