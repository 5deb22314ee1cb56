#pragma once

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace tavolen::app {

// Which environment preparations are running in this process: the identifier of each one's
// throw-away project, so that storage clean-ups leave a preparation's containers and templates
// alone, and the environment it prepares, so that every screen built meanwhile shows it. Main
// thread only.
class EnvironmentPreparationActivity : public QObject
{
    Q_OBJECT

public:
    // Ends its preparation's entry when destroyed.
    class Registration
    {
    public:
        Registration(std::shared_ptr<EnvironmentPreparationActivity> activity,
                     QUuid projectID,
                     QString environmentID = {});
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

    [[nodiscard]] bool isPreparing() const { return !m_preparations.isEmpty(); }
    [[nodiscard]] QSet<QUuid> projectIDs() const;
    // The environment of the earliest running preparation.
    [[nodiscard]] std::optional<QString> preparingEnvironmentID() const;

signals:
    // A preparation began or ended.
    void changed();

private:
    struct Preparation
    {
        QUuid projectID;
        QString environmentID;
    };

    QList<Preparation> m_preparations;
};

} // namespace tavolen::app
