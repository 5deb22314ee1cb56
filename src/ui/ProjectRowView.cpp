/*
 * Builds one row of the projects list and the services strip inside it. ProjectRowView lays out
 * its children once in the constructor; applyData() then pushes every ProjectRowData field into
 * them, and applyColours() redraws icons and text colours from the palette. setData() runs
 * applyData() on any change but applyColours() only when the state case changes, and a palette
 * change reruns applyColours(). ProjectConfigurationDescription rebuilds its entry widgets when
 * the service list or palette changes. It switches its box layout between a row and a column by
 * comparing its width with the width the entries need side by side.
 */
#include "ui/ProjectRowView.h"

#include "ui/ByteCountFormat.h"
#include "ui/EnvironmentPresentation.h"
#include "ui/Icons.h"
#include "ui/InterfaceTranslator.h"
#include "ui/ProjectPresentation.h"
#include "ui/SidebarStyle.h"
#include "ui/Spinner.h"
#include "ui/Style.h"

#include <QBoxLayout>
#include <QDesktopServices>
#include <QEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>

#include <limits>

namespace tavolen::ui {

namespace {

// The least width of the lifecycle column; makeLifecycle() widens it when a button label needs
// more.
constexpr int lifecycleWidth = 72;

// Text of least importance: the text colour blended further towards the background.
QColor tertiaryColor(const QPalette &palette)
{
    const QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // Halfway from text to window colour: black text on a white window gives grey at (0.5, 0.5,
    // 0.5).
    const qreal share = 0.5;
    return QColor::fromRgbF(text.redF() * share + window.redF() * (1 - share),
                            text.greenF() * share + window.greenF() * (1 - share),
                            text.blueF() * share + window.blueF() * (1 - share));
}

// Byte counts arrive unsigned; the formatter takes signed counts.
qint64 byteCount(quint64 bytes)
{
    // Counts above the largest qint64 clamp to it instead of wrapping to a negative number: 2^64 −
    // 1 becomes 2^63 − 1.
    return qint64(std::min<quint64>(bytes, quint64(std::numeric_limits<qint64>::max())));
}

QToolButton *symbolButton(const QString &objectName, const QString &toolTip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setToolTip(toolTip);
    // The tooltip is also the accessible name. The browser button, made with an empty tooltip,
    // gets its text in addActionButtons() and its tooltip in applyData().
    button->setAccessibleName(toolTip);
    button->setIconSize(QSize(18, 18));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

QLabel *selectableLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    // Plain text, so a name holding markup characters is shown as typed; the mouse can select it,
    // but it cannot be edited.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void setTextIfChanged(QLabel *label, const QString &text)
{
    // Leaves the label alone when the text is equal, so repeated setData() calls with the same
    // values do not reset it.
    if (label->text() != text) {
        label->setText(text);
    }
}

} // namespace

// ---- ProjectConfigurationDescription

ProjectConfigurationDescription::ProjectConfigurationDescription(QWidget *parent)
    : QWidget(parent)
    , m_layout(new QBoxLayout(QBoxLayout::LeftToRight, this))
{
    setObjectName(QStringLiteral("project-services"));
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(10);
    // Room left over stays after the last service, in either direction.
    m_layout->addStretch(1);
    // Fixed vertically: the height is the one sizeHint() gives for the current direction.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void ProjectConfigurationDescription::setServices(const QList<core::EnvironmentService> &services)
{
    // An equal list skips the rebuild, so setData() calls with unchanged services keep the
    // existing entry widgets.
    if (services == m_services) {
        return;
    }
    m_services = services;
    rebuild();
}

void ProjectConfigurationDescription::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Icons and label colours are baked from the palette when the entries are made, so a palette
    // change needs fresh entries.
    if (event->type() == QEvent::PaletteChange) {
        rebuild();
    }
}

void ProjectConfigurationDescription::rebuild()
{
    // Entries are deleted and made anew rather than updated; each is removed from the layout as it
    // is destroyed.
    qDeleteAll(m_entries);
    m_entries.clear();
    const QFont font = Style::scaledFont(this->font(), -1);
    const QColor colour = Style::secondaryColor(palette());
    for (const core::EnvironmentService &service : m_services) {
        auto *entry = new QWidget(this);
        // Each entry is named after its service id, so it can be found per service.
        entry->setObjectName(QStringLiteral("service-") + service.id);
        auto *layout = new QHBoxLayout(entry);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(4);
        auto *icon = new QLabel(entry);
        icon->setPixmap(Icons::symbol(EnvironmentPresentation::kindSymbol(service.kind), colour)
                            .pixmap(QSize(13, 13)));
        layout->addWidget(icon);
        auto *name = selectableLabel(entry);
        name->setObjectName(QStringLiteral("service-name"));
        name->setFont(font);
        name->setText(localizedText(service.nameLocalizationKey));
        Style::setTextColor(name, colour);
        layout->addWidget(name);
        if (service.version) {
            auto *version = selectableLabel(entry);
            version->setObjectName(QStringLiteral("service-version"));
            version->setFont(Style::monospacedDigits(font));
            version->setText(*service.version);
            Style::setTextColor(version, colour);
            layout->addWidget(version);
        }
        // Inserting at the current entry count keeps entries in service order, ahead of the
        // stretch added in the constructor.
        m_layout->insertWidget(int(m_entries.size()), entry, 0, Qt::AlignLeft | Qt::AlignVCenter);
        m_entries.append(entry);
    }
    // A width of 0 means the widget has not been laid out yet, so it starts horizontal. Otherwise
    // it is horizontal only if every entry fits side by side.
    setHorizontal(width() >= horizontalWidth() || width() == 0);
    updateGeometry();
}

int ProjectConfigurationDescription::horizontalWidth() const
{
    int total = 0;
    for (const QWidget *entry : m_entries) {
        total += entry->sizeHint().width();
    }
    // Entry widths plus the 10-pixel spacing between neighbours: entries 60, 80 and 50 wide need
    // 190 + 2 × 10 = 210. The max keeps the gap count at 0, not −1, when there are no entries.
    return total + 10 * int(std::max<qsizetype>(0, m_entries.size() - 1));
}

QSize ProjectConfigurationDescription::sizeHint() const
{
    // Asks for the full one-row width; the height is the layout's in its current direction.
    return {horizontalWidth(), m_layout->sizeHint().height()};
}

QSize ProjectConfigurationDescription::minimumSizeHint() const
{
    // The least width is the widest single entry, which is what the stacked direction needs.
    int widest = 0;
    for (const QWidget *entry : m_entries) {
        widest = std::max(widest, entry->sizeHint().width());
    }
    return {widest, m_layout->sizeHint().height()};
}

void ProjectConfigurationDescription::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Every resize checks the direction again: at exactly horizontalWidth() the entries stay in a
    // row, and one pixel less stacks them.
    setHorizontal(event->size().width() >= horizontalWidth());
}

void ProjectConfigurationDescription::setHorizontal(bool horizontal)
{
    if (horizontal == m_horizontal) {
        return;
    }
    m_horizontal = horizontal;
    m_layout->setDirection(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    // 10 apart in a row and 3 apart stacked; horizontalWidth() counts with the 10.
    m_layout->setSpacing(horizontal ? 10 : 3);
    // The height changes with the direction: the row and the list lay out again.
    updateGeometry();
}

// ---- ProjectRowView

ProjectRowView::ProjectRowView(ProjectRowData data, QWidget *parent)
    : QWidget(parent)
    , m_data(std::move(data))
    , m_folder(symbolButton(QStringLiteral("reveal"), qtTrId("project.action.openFolder"), this))
    , m_name(selectableLabel(this))
    , m_description(new ProjectConfigurationDescription(this))
    , m_resources(new QWidget(this))
    , m_serviceCount(new QLabel(m_resources))
    , m_memory(new QWidget(m_resources))
    , m_memoryText(new QLabel(m_memory))
    , m_diskText(new QLabel(m_resources))
    , m_state(new QLabel(this))
    , m_hostPort(new QLabel(this))
    , m_httpsPort(new QLabel(this))
    , m_databasePort(new QLabel(this))
    , m_browser(symbolButton(QStringLiteral("open-browser"), QString(), this))
    , m_lanAccess(symbolButton(QStringLiteral("lan-access"), qtTrId("project.lan.title"), this))
    , m_logs(symbolButton(QStringLiteral("logs"), qtTrId("project.action.logs"), this))
    , m_settings(symbolButton(QStringLiteral("settings"), qtTrId("project.action.settings"), this))
    , m_remove(symbolButton(QStringLiteral("remove"), qtTrId("project.settings.remove"), this))
    , m_lifecycle(new QStackedWidget(this))
    , m_spinner(new Spinner(16))
    , m_stop(new QPushButton(qtTrId("project.action.stop")))
    , m_start(new QPushButton(qtTrId("project.action.start")))
{
    // Children are built in member declaration order, so m_resources and m_memory exist before the
    // labels parented to them. The spinner, Stop and Start start without a parent and get one when
    // makeLifecycle() puts them into the stacked widget.
    setObjectName(QStringLiteral("project-row"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 6, 10, 6);
    layout->setSpacing(14);

    m_folder->setIconSize(QSize(24, 24));
    m_folder->setFixedWidth(30);
    layout->addWidget(m_folder);
    layout->addLayout(makeNameColumn(), 0);
    // The stretch pushes the state, ports, buttons and lifecycle column to the right edge.
    layout->addStretch(1);
    addStateAndPorts(layout);
    addActionButtons(layout);
    layout->addWidget(makeLifecycle());
    connectActions();

    // applyData() fills the widgets and applyColours() colours them by the state. Both run once
    // here; later they run through setData() and changeEvent().
    applyData();
    applyColours();
}

// The name, the environment's services and the resource usage, one under the other.
QVBoxLayout *ProjectRowView::makeNameColumn()
{
    auto *column = new QVBoxLayout;
    column->setSpacing(5);
    m_name->setObjectName(QStringLiteral("name"));
    m_name->setFont(Style::scaledFont(font(), 1, true));
    column->addWidget(m_name);
    column->addWidget(m_description);
    setUpResources();
    column->addWidget(m_resources);
    return column;
}

// The services running, the memory reserved and the disk used, each after its symbol.
void ProjectRowView::setUpResources()
{
    m_resources->setObjectName(QStringLiteral("resources"));
    auto *resources = new QHBoxLayout(m_resources);
    resources->setContentsMargins(0, 0, 0, 0);
    resources->setSpacing(10);
    const QFont small = Style::scaledFont(font(), -2);
    m_serviceCount->setObjectName(QStringLiteral("service-count"));
    m_serviceCount->setToolTip(qtTrId("project.resources.services"));
    resources->addLayout(
        resourcePair(m_resources, m_serviceCount, QStringLiteral("square.stack.3d.up"), small));
    // Memory sits in a widget of its own so applyData() can hide it when nothing is reserved
    // without hiding the other two pairs.
    m_memory->setObjectName(QStringLiteral("memory"));
    m_memoryText->setObjectName(QStringLiteral("memory-text"));
    m_memory->setToolTip(qtTrId("project.resources.memory"));
    auto *memory = resourcePair(m_memory, m_memoryText, QStringLiteral("memorychip"), small);
    memory->setContentsMargins(0, 0, 0, 0);
    m_memory->setLayout(memory);
    resources->addWidget(m_memory);
    m_diskText->setObjectName(QStringLiteral("disk"));
    m_diskText->setToolTip(qtTrId("project.resources.disk"));
    resources->addLayout(
        resourcePair(m_resources, m_diskText, QStringLiteral("internaldrive"), small));
    resources->addStretch(1);
}

// A symbol, which applyColours() draws, and its text.
QHBoxLayout *
ProjectRowView::resourcePair(QWidget *host, QLabel *text, const QString &symbol, const QFont &font)
{
    auto *icon = new QLabel(host);
    // The symbol name is kept as a dynamic property, so applyColours() can redraw every icon in
    // m_resourceIcons in the current palette.
    icon->setProperty("symbol", symbol);
    m_resourceIcons.append(icon);
    text->setFont(font);
    auto *pair = new QHBoxLayout;
    pair->setSpacing(3);
    pair->addWidget(icon);
    pair->addWidget(text);
    return pair;
}

void ProjectRowView::addStateAndPorts(QHBoxLayout *layout)
{
    m_state->setObjectName(QStringLiteral("state"));
    m_state->setFont(Style::scaledFont(font(), -1));
    layout->addWidget(m_state);

    const QFont ports = Style::monospacedDigits(Style::scaledFont(font(), -1));
    // The three ports share one smaller font, with monospacedDigits applied.
    for (QLabel *port : {m_hostPort, m_httpsPort, m_databasePort}) {
        port->setFont(ports);
        layout->addWidget(port);
    }
    m_hostPort->setObjectName(QStringLiteral("host-port"));
    m_httpsPort->setObjectName(QStringLiteral("https-port"));
    m_databasePort->setObjectName(QStringLiteral("database-port"));
}

void ProjectRowView::addActionButtons(QHBoxLayout *layout)
{
    m_browser->setText(qtTrId("project.action.openBrowser"));
    m_browser->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_browser->setIconSize(QSize(16, 16));
    // A right-click goes to showBrowserMenu() instead of a default menu.
    m_browser->setContextMenuPolicy(Qt::CustomContextMenu);
    layout->addWidget(m_browser);
    layout->addWidget(m_lanAccess);
    layout->addWidget(m_logs);
    layout->addWidget(m_settings);
    layout->addWidget(m_remove);
}

// A spinner, Stop or Start, in a column of one width.
QStackedWidget *ProjectRowView::makeLifecycle()
{
    m_lifecycle->setObjectName(QStringLiteral("lifecycle"));
    auto *spinnerPage = new QWidget;
    auto *spinnerLayout = new QHBoxLayout(spinnerPage);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_stop->setObjectName(QStringLiteral("stop"));
    m_start->setObjectName(QStringLiteral("start"));
    // Narrow padding, so that the column stays 72 wide in every language it can.
    SidebarStyle::makeProminent(m_start, QString(), SidebarStyle::Padding::Narrow);
    for (QPushButton *button : {m_stop, m_start}) {
        button->setAutoDefault(false);
        // Ignored width lets each button take the column's fixed width instead of its own size
        // hint.
        button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    // The spinner page is index 0, which applyData() selects by index for the transitional states.
    m_lifecycle->addWidget(spinnerPage);
    m_lifecycle->addWidget(m_stop);
    m_lifecycle->addWidget(m_start);
    m_lifecycle->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A label that does not fit widens the column rather than being cut; every row has the same
    // labels, so the column still lines up.
    const auto needed = [](const QPushButton *button) {
        // Text advance plus a 20-pixel margin: a label 60 pixels wide needs 80, so the column
        // grows from 72 to 80.
        return button->fontMetrics().horizontalAdvance(button->text()) + 20;
    };
    m_lifecycle->setFixedWidth(std::max({lifecycleWidth, needed(m_start), needed(m_stop)}));
    return m_lifecycle;
}

void ProjectRowView::connectActions()
{
    connect(m_folder, &QToolButton::clicked, this, &ProjectRowView::revealRequested);
    connect(m_browser, &QToolButton::clicked, this, [this] {
        // Without a site URL a click does nothing; applyData() also hides the button in that case.
        if (m_data.siteURL) {
            QDesktopServices::openUrl(*m_data.siteURL);
        }
    });
    connect(m_browser,
            &QToolButton::customContextMenuRequested,
            this,
            &ProjectRowView::showBrowserMenu);
    connect(m_lanAccess, &QToolButton::clicked, this, &ProjectRowView::lanAccessRequested);
    connect(m_logs, &QToolButton::clicked, this, &ProjectRowView::logsRequested);
    connect(m_settings, &QToolButton::clicked, this, &ProjectRowView::settingsRequested);
    connect(m_remove, &QToolButton::clicked, this, &ProjectRowView::removeRequested);
    connect(m_stop, &QPushButton::clicked, this, &ProjectRowView::stopRequested);
    connect(m_start, &QPushButton::clicked, this, &ProjectRowView::startRequested);
}

void ProjectRowView::setData(ProjectRowData data)
{
    // Equal data returns before any widget is touched.
    if (data == m_data) {
        return;
    }
    // Both flags compare the old state case with the new, so they must be read before m_data is
    // overwritten below.
    const bool runningChanged
        = (data.project.state.kind() == core::ProjectState::Case::Running)
          != (m_data.project.state.kind() == core::ProjectState::Case::Running);
    const bool stateChanged = data.project.state.kind() != m_data.project.state.kind();
    m_data = std::move(data);
    applyData();
    // Colours depend only on the palette and the state case, so other changes skip applyColours().
    if (runningChanged || stateChanged) {
        applyColours();
    }
}

void ProjectRowView::paintEvent(QPaintEvent *event)
{
    // The line is drawn after the base paint so it sits on top, along the bottom pixel row and
    // inset from both ends.
    QWidget::paintEvent(event);
    // A faint line under each row, as lists draw between their items.
    QPainter painter(this);
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.1);
    painter.setPen(line);
    painter.drawLine(QPoint(48, height() - 1), QPoint(width() - 8, height() - 1));
}

void ProjectRowView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        applyColours();
    }
}

void ProjectRowView::applyData()
{
    using Case = core::ProjectState::Case;
    const core::Project &project = m_data.project;
    const Case state = project.state.kind();
    const bool running = state == Case::Running;

    setTextIfChanged(m_name, project.name);

    // With no environment the strip is hidden and its services are cleared.
    m_description->setVisible(m_data.environment.has_value());
    m_description->setServices(m_data.environment ? m_data.environment->services
                                                  : QList<core::EnvironmentService>());

    m_resources->setVisible(m_data.resourceUsage.has_value());
    if (m_data.resourceUsage) {
        const core::ProjectRuntimeResourceUsage &usage = *m_data.resourceUsage;
        setTextIfChanged(m_serviceCount, QLocale().toString(usage.activeServiceCount));
        // Memory hides at zero bytes; service count and disk stay shown whenever usage is known.
        m_memory->setVisible(usage.reservedMemoryInBytes > 0);
        setTextIfChanged(m_memoryText,
                         ByteCountFormat::format(byteCount(usage.reservedMemoryInBytes),
                                                 ByteCountFormat::CountStyle::Memory,
                                                 ByteCountFormat::Units::MegabytesAndGigabytes));
        setTextIfChanged(m_diskText,
                         ByteCountFormat::format(byteCount(usage.diskUsageInBytes),
                                                 ByteCountFormat::CountStyle::File,
                                                 ByteCountFormat::Units::MegabytesAndGigabytes));
    }

    setTextIfChanged(m_state, ProjectPresentation::stateText(state));

    // Only a runtime other than the system's own shows its ports.
    const bool foreignRuntime
        = project.runtimeID.value_or(core::DevelopmentRuntimeID::tavolenRuntime())
          != core::DevelopmentRuntimeID::tavolenRuntime();
    m_hostPort->setVisible(foreignRuntime);
    m_httpsPort->setVisible(foreignRuntime && project.httpsPort.has_value());
    m_databasePort->setVisible(foreignRuntime && project.databasePort.has_value());
    // Texts are set even for hidden ports. A missing host port shows core::defaultProjectHostPort,
    // and a missing HTTPS or database port fills in 0 while its label is hidden.
    setTextIfChanged(
        m_hostPort,
        qtTrId("project.ports.host").arg(project.hostPort.value_or(core::defaultProjectHostPort)));
    setTextIfChanged(m_httpsPort, qtTrId("project.ports.https").arg(project.httpsPort.value_or(0)));
    setTextIfChanged(m_databasePort,
                     qtTrId("project.ports.database").arg(project.databasePort.value_or(0)));

    m_browser->setVisible(running && m_data.siteURL.has_value());
    m_browser->setToolTip(m_data.siteURL ? m_data.siteURL->toString() : QString());
    m_lanAccess->setVisible(running && project.lanAccessEnabled.value_or(false));
    m_logs->setVisible(running);
    // Removal is allowed only from Stopped or Failed with no operation under way. Start and Stop
    // depend only on busy, and the stack below shows at most one of them.
    m_remove->setEnabled((state == Case::Stopped || state == Case::Failed) && !m_data.busy);
    m_start->setEnabled(!m_data.busy);
    m_stop->setEnabled(!m_data.busy);

    // Starting and Stopping show the spinner page, Running offers Stop, and Stopped or Failed
    // offer Start.
    switch (state) {
    case Case::Starting:
    case Case::Stopping:
        m_lifecycle->setCurrentIndex(0);
        break;
    case Case::Running:
        m_lifecycle->setCurrentWidget(m_stop);
        break;
    case Case::Stopped:
    case Case::Failed:
        m_lifecycle->setCurrentWidget(m_start);
        break;
    }
}

void ProjectRowView::applyColours()
{
    const QPalette &palette = this->palette();
    const bool running = m_data.project.state.kind() == core::ProjectState::Case::Running;
    // The folder icon takes the positive status colour while running and the highlight colour
    // otherwise.
    const QColor folder = running ? Style::statusColor(Style::Status::Positive, palette)
                                  : palette.color(QPalette::Highlight);
    m_folder->setIcon(Icons::symbol(QStringLiteral("folder.fill"), folder));

    // Resource icons are redrawn at 12×12 in the tertiary colour, and their texts use the same
    // colour.
    const QColor tertiary = tertiaryColor(palette);
    for (QLabel *icon : std::as_const(m_resourceIcons)) {
        icon->setPixmap(
            Icons::symbol(icon->property("symbol").toString(), tertiary).pixmap(QSize(12, 12)));
    }
    for (QLabel *text : {m_serviceCount, m_memoryText, m_diskText}) {
        Style::setTextColor(text, tertiary);
    }
    // The state label takes the colour of the status stateStatus() gives for the current case.
    Style::setTextColor(
        m_state,
        Style::statusColor(ProjectPresentation::stateStatus(m_data.project.state.kind()), palette));
    const QColor secondary = Style::secondaryColor(palette);
    for (QLabel *port : {m_hostPort, m_httpsPort, m_databasePort}) {
        Style::setTextColor(port, secondary);
    }
    const QColor text = palette.color(QPalette::WindowText);
    // The browser button's icon and text both use the link colour, so it reads as a link.
    m_browser->setIcon(Icons::symbol(QStringLiteral("safari"), palette.color(QPalette::Link)));
    Style::setTextColor(m_browser, palette.color(QPalette::Link));
    m_lanAccess->setIcon(Icons::symbol(QStringLiteral("qrcode"), text));
    m_logs->setIcon(Icons::symbol(QStringLiteral("terminal"), text));
    m_settings->setIcon(Icons::symbol(QStringLiteral("gearshape"), text));
    m_remove->setIcon(Icons::symbol(QStringLiteral("trash"),
                                    Style::statusColor(Style::Status::Negative, palette)));
}

void ProjectRowView::showBrowserMenu(const QPoint &position)
{
    // With no plain address there is nothing to offer, and no empty menu is shown.
    if (!m_data.httpURL) {
        return;
    }
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("browser-menu"));
    // The menu deletes itself once closed, so each right-click builds a fresh one.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The address is copied into the action, so it opens the URL from when the menu appeared even
    // if setData() changes m_data while the menu is open.
    const QUrl address = *m_data.httpURL;
    menu->addAction(
        qtTrId("project.action.openHTTP"), this, [address] { QDesktopServices::openUrl(address); });
    // The position arrives in the button's coordinates and is mapped to global coordinates for
    // popup().
    menu->popup(m_browser->mapToGlobal(position));
}

} // namespace tavolen::ui
