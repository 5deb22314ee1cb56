#pragma once

#include "core/Environment.h"
#include "core/Project.h"

#include <QList>
#include <QUrl>
#include <QWidget>

#include <optional>

QT_BEGIN_NAMESPACE
class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
QT_END_NAMESPACE

namespace tavolen::ui {

class Spinner;

// The services of a project's environment, each with the symbol of its kind, its name and
// version: in one row when the width allows it, else one under the other.
class ProjectConfigurationDescription : public QWidget
{
    Q_OBJECT

public:
    explicit ProjectConfigurationDescription(QWidget *parent = nullptr);

    void setServices(const QList<core::EnvironmentService> &services);
    [[nodiscard]] const QList<core::EnvironmentService> &services() const { return m_services; }
    [[nodiscard]] bool isHorizontal() const { return m_horizontal; }

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void rebuild();
    [[nodiscard]] int horizontalWidth() const;
    void setHorizontal(bool horizontal);

    QList<core::EnvironmentService> m_services;
    QList<QWidget *> m_entries;
    QBoxLayout *m_layout;
    bool m_horizontal = true;
};

// What a project row shows; the projects page computes it from the view model.
struct ProjectRowData
{
    core::Project project;
    std::optional<core::Environment> environment;
    std::optional<core::ProjectRuntimeResourceUsage> resourceUsage;
    std::optional<QUrl> siteURL;
    std::optional<QUrl> httpURL;
    // An operation of the application's own on the project is still under way (a stop ending,
    // say): its start, stop and removal wait for it.
    bool busy = false;

    friend bool operator==(const ProjectRowData &, const ProjectRowData &) = default;
};

// One line of the projects list: the folder button, the name with the environment's services and
// the resource usage, the state, the ports of a foreign runtime, the running project's site, LAN
// and log buttons, settings, remove and the start or stop control. It does no work itself: every
// action is a signal, and what it shows follows setData().
class ProjectRowView : public QWidget
{
    Q_OBJECT

public:
    explicit ProjectRowView(ProjectRowData data, QWidget *parent = nullptr);

    // Updates the widgets in place (hover, focus and open menus survive).
    void setData(ProjectRowData data);
    [[nodiscard]] const ProjectRowData &data() const { return m_data; }

signals:
    void revealRequested();
    void settingsRequested();
    void logsRequested();
    void lanAccessRequested();
    void startRequested();
    void stopRequested();
    void removeRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QVBoxLayout *makeNameColumn();
    void setUpResources();
    QHBoxLayout *
    resourcePair(QWidget *host, QLabel *text, const QString &symbol, const QFont &font);
    void addStateAndPorts(QHBoxLayout *layout);
    void addActionButtons(QHBoxLayout *layout);
    QStackedWidget *makeLifecycle();
    void connectActions();

    void applyData();
    void applyColours();
    void showBrowserMenu(const QPoint &position);

    ProjectRowData m_data;

    QToolButton *m_folder;
    QLabel *m_name;
    ProjectConfigurationDescription *m_description;
    QWidget *m_resources;
    QLabel *m_serviceCount;
    QWidget *m_memory;
    QLabel *m_memoryText;
    QLabel *m_diskText;
    QList<QLabel *> m_resourceIcons;
    QLabel *m_state;
    QLabel *m_hostPort;
    QLabel *m_httpsPort;
    QLabel *m_databasePort;
    QToolButton *m_browser;
    QToolButton *m_lanAccess;
    QToolButton *m_logs;
    QToolButton *m_settings;
    QToolButton *m_remove;
    QStackedWidget *m_lifecycle;
    Spinner *m_spinner;
    QPushButton *m_stop;
    QPushButton *m_start;
};

} // namespace tavolen::ui
