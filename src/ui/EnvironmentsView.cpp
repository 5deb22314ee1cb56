/*
 * Drives the environments page from an EnvironmentsViewModel. The list, the detail pane and the
 * new-environment button are rebuilt from the model's images and creating-environment id whenever
 * the model signals a change. The selected id lives in m_selection, apart from the list's current
 * item, so it survives the list being cleared and refilled; rows are matched back to it through
 * the id stored under Qt::UserRole. Loading and creation run as static coroutines that hold the
 * model by shared_ptr and the view by QPointer, so they skip the view's part if the page is
 * destroyed meanwhile. Model errors appear in one warning box at a time.
 */
#include "ui/EnvironmentsView.h"

#include "ui/AlertBox.h"
#include "ui/EmptyStateView.h"
#include "ui/EnvironmentDetailView.h"
#include "ui/EnvironmentRowView.h"
#include "ui/SidebarStyle.h"
#include "ui/Style.h"

#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>

namespace tavolen::ui {

namespace {

// The list's own padding, as the sidebar style sets it.
constexpr int listPadding = 6;

} // namespace

EnvironmentsView::EnvironmentsView(std::shared_ptr<app::EnvironmentsViewModel> viewModel,
                                   CreateEnvironmentView::CatalogLoader loadCatalog,
                                   QWidget *parent)
    : QWidget(parent)
    , m_viewModel(std::move(viewModel))
    , m_loadCatalog(std::move(loadCatalog))
    , m_newEnvironment(new QPushButton(qtTrId("environment.create.newAction"), this))
    , m_list(new QListWidget(this))
    , m_detailHost(new QWidget(this))
    , m_detailLayout(new QVBoxLayout(m_detailHost))
{
    setObjectName(QStringLiteral("environments-page"));
    setWindowTitle(qtTrId("sidebar.environments"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 16, 12);
    m_newEnvironment->setObjectName(QStringLiteral("new-environment"));
    SidebarStyle::makeProminent(m_newEnvironment, QStringLiteral("plus"));
    header->addWidget(m_newEnvironment);
    header->addStretch(1);
    layout->addLayout(header);

    auto *divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    layout->addWidget(divider);

    auto *split = new QSplitter(Qt::Horizontal, this);
    split->setChildrenCollapsible(false);
    m_list->setObjectName(QStringLiteral("environment-list"));
    m_list->setAccessibleName(qtTrId("sidebar.environments"));
    SidebarStyle::apply(m_list, false);
    // There is no horizontal scroll bar, so rows always take the viewport's width, and
    // updateRowHeights computes heights for that width.
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // The filter catches viewport resizes, so row heights are recomputed when the titles rewrap.
    m_list->viewport()->installEventFilter(this);
    m_list->setMinimumWidth(260);
    m_list->setMaximumWidth(360);
    split->addWidget(m_list);
    m_detailHost->setMinimumWidth(420);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    split->addWidget(m_detailHost);
    split->setStretchFactor(1, 1);
    // This sets only the initial split; any extra width goes to the detail side through its
    // stretch factor.
    split->setSizes({300, 700});
    layout->addWidget(split, 1);

    connect(
        m_newEnvironment, &QPushButton::clicked, this, &EnvironmentsView::showCreateEnvironment);
    connect(m_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        // The id is read from the item's data rather than from its row number, so the selection
        // names an environment and not a position.
        m_selection = item ? std::optional(item->data(Qt::UserRole).toString()) : std::nullopt;
        rebuildDetail();
    });
    connect(m_viewModel.get(), &app::EnvironmentsViewModel::imagesChanged, this, [this] {
        // rebuildList blocks the list's signals, so the detail has to be rebuilt explicitly
        // afterwards.
        rebuildList();
        rebuildDetail();
    });
    connect(
        m_viewModel.get(), &app::EnvironmentsViewModel::creatingEnvironmentIDChanged, this, [this] {
            // The button is enabled only while no environment is being created.
            updateHeader();
            rebuildList();
            rebuildDetail();
            // A preparation that ended may have made an environment ready, whoever started it.
            if (m_wasShown && !m_viewModel->creatingEnvironmentID()) {
                // The QPointer lets the reload skip the selection step if the page is destroyed
                // while the model is still loading.
                reload(QPointer(this), m_viewModel);
            }
        });
    connect(m_viewModel.get(),
            &app::EnvironmentsViewModel::errorMessageChanged,
            this,
            &EnvironmentsView::showErrorIfNeeded);
    connect(qGuiApp,
            &QGuiApplication::applicationStateChanged,
            this,
            [this](Qt::ApplicationState state) {
                // Returning to the application reloads the page, but only after the page has been
                // shown once.
                if (state == Qt::ApplicationActive && m_wasShown) {
                    reload(QPointer(this), m_viewModel);
                }
            });

    // Fills the page from whatever the model already holds; the first load starts in showEvent.
    rebuildList();
    rebuildDetail();
    updateHeader();
}

EnvironmentsView::~EnvironmentsView() = default;

void EnvironmentsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first show loads. After that, the page relies on the model's signals and on the
    // activation reloads.
    if (!m_wasShown) {
        m_wasShown = true;
        reload(QPointer(this), m_viewModel);
    }
}

QCoro::Task<void> EnvironmentsView::reloadPreservingSelection()
{
    // Uses the same path as the show and activation reloads, so callers get the same selection
    // rule.
    return reload(QPointer(this), m_viewModel);
}

// This is static so the coroutine does not touch this after it suspends. The shared_ptr keeps the
// model alive across the await, and the QPointer becomes null if the view is destroyed in the
// meantime.
QCoro::Task<void> EnvironmentsView::reload(QPointer<EnvironmentsView> view,
                                           std::shared_ptr<app::EnvironmentsViewModel> viewModel)
{
    co_await viewModel->load();
    if (view) {
        view->applySelectionRule();
    }
}

void EnvironmentsView::applySelectionRule()
{
    const QList<app::RuntimeEnvironmentImage> &images = m_viewModel->images();
    // The selection stands if some image still has its id. Otherwise the first image is selected,
    // or nothing when there are no images. For example, with "b" selected and a reload returning
    // a, c, the selection becomes "a".
    const bool listed
        = m_selection && std::any_of(images.cbegin(), images.cend(), [this](const auto &image) {
              return image.id() == *m_selection;
          });
    if (!listed) {
        setSelection(images.isEmpty() ? std::nullopt : std::optional(images.first().id()));
    }
}

void EnvironmentsView::setSelection(std::optional<QString> selection)
{
    m_selection = std::move(selection);
    {
        // Signals are blocked so that setting the current item does not run the currentItemChanged
        // handler, which would rebuild the detail a second time.
        const QSignalBlocker block(m_list);
        // The current item is cleared first, so an id that has no row leaves nothing highlighted.
        m_list->setCurrentItem(nullptr);
        for (int row = 0; row < m_list->count(); ++row) {
            if (m_selection && m_list->item(row)->data(Qt::UserRole).toString() == *m_selection) {
                m_list->setCurrentRow(row);
            }
        }
    }
    // The detail is rebuilt explicitly because the signal that would have triggered it was
    // blocked.
    rebuildDetail();
}

void EnvironmentsView::rebuildList()
{
    // Signals are blocked while clearing, so the handler does not see the current item vanish and
    // drop m_selection.
    const QSignalBlocker block(m_list);
    m_list->clear();
    const std::optional<QString> creating = m_viewModel->creatingEnvironmentID();
    for (const app::RuntimeEnvironmentImage &image : m_viewModel->images()) {
        auto *item = new QListWidgetItem(m_list);
        item->setData(Qt::UserRole, image.id());
        // The row widget is parented to the list, and setItemWidget then places it over its item.
        auto *row = new EnvironmentRowView(image, creating == image.id(), m_list);
        row->setObjectName(QStringLiteral("environment-row-") + image.id());
        // A screen reader reads the list's items, not the widgets drawn over them.
        item->setData(Qt::AccessibleTextRole, row->accessibleName());
        item->setData(Qt::AccessibleDescriptionRole, row->accessibleDescription());
        m_list->setItemWidget(item, row);
        // Comparing the optional to the id is false when nothing is selected, so no row is made
        // current in that case.
        if (m_selection == image.id()) {
            m_list->setCurrentItem(item);
        }
    }
    updateRowHeights();
}

bool EnvironmentsView::eventFilter(QObject *watched, QEvent *event)
{
    // Only resizes of the viewport trigger a height update; every event is still passed on to the
    // base filter.
    if (watched == m_list->viewport() && event->type() == QEvent::Resize) {
        updateRowHeights();
    }
    return QWidget::eventFilter(watched, event);
}

void EnvironmentsView::updateRowHeights()
{
    // Titles wrap, so a row's height follows the list's width.
    const int width = qMax(1, m_list->viewport()->width() - 2 * listPadding);
    // The width above leaves out the padding on both sides and never drops below 1. Only rows that
    // have an item widget get a size hint.
    for (int row = 0; row < m_list->count(); ++row) {
        QListWidgetItem *item = m_list->item(row);
        if (QWidget *view = m_list->itemWidget(item)) {
            // No width of its own: the row takes the list's.
            item->setSizeHint(QSize(0, view->heightForWidth(width)));
        }
    }
}

void EnvironmentsView::rebuildDetail()
{
    // The old pane is deleted before the new one is added, so the host holds one pane at a time.
    delete m_detail;
    m_detail = nullptr;
    const QList<app::RuntimeEnvironmentImage> &images = m_viewModel->images();
    const auto selected = std::find_if(images.cbegin(), images.cend(), [this](const auto &image) {
        return m_selection && image.id() == *m_selection;
    });
    // There are three cases. A found selection shows its detail; images without a matching
    // selection show the pick-one state; an empty list shows the empty-list state.
    if (selected != images.cend()) {
        m_detail = new EnvironmentDetailView(
            *selected, m_viewModel->creatingEnvironmentID() == selected->id(), m_detailHost);
    } else if (!images.isEmpty()) {
        m_detail = new EmptyStateView(QStringLiteral("square.stack.3d.up"),
                                      qtTrId("environment.selection.empty.title"),
                                      qtTrId("environment.selection.empty.description"),
                                      m_detailHost);
        m_detail->setObjectName(QStringLiteral("selection-empty"));
    } else {
        m_detail = new EmptyStateView(QStringLiteral("square.stack.3d.up"),
                                      qtTrId("environment.list.empty.title"),
                                      qtTrId("environment.list.empty.description"),
                                      m_detailHost);
        m_detail->setObjectName(QStringLiteral("list-empty"));
    }
    m_detailLayout->addWidget(m_detail);
}

void EnvironmentsView::updateHeader()
{
    m_newEnvironment->setEnabled(!m_viewModel->creatingEnvironmentID().has_value());
}

void EnvironmentsView::showCreateEnvironment()
{
    // Nothing happens while a sheet is open or an environment is being created, so only one
    // creation can be started from here at a time.
    if (m_sheet || m_viewModel->creatingEnvironmentID()) {
        return;
    }
    // The callback captures a QPointer and the shared model rather than this, so the sheet can
    // still run it after the page is gone.
    auto onCreate
        = [view = QPointer(this), viewModel = m_viewModel](core::EnvironmentBuildDraft draft) {
              return createAndSelect(view, viewModel, std::move(draft));
          };
    // m_sheet becomes null once the sheet is destroyed, and only then can a new sheet open.
    m_sheet = new CreateEnvironmentView(onCreate, m_loadCatalog, this);
    m_sheet->open();
}

QCoro::Task<QString>
EnvironmentsView::createAndSelect(QPointer<EnvironmentsView> view,
                                  std::shared_ptr<app::EnvironmentsViewModel> viewModel,
                                  core::EnvironmentBuildDraft draft)
{
    // The new id is selected once creation finishes, and it is also returned to whoever awaits
    // this task.
    QString id = co_await viewModel->createEnvironment(std::move(draft));
    if (view) {
        view->setSelection(id);
    }
    co_return id;
}

void EnvironmentsView::showErrorIfNeeded()
{
    const std::optional<QString> &message = m_viewModel->errorMessage();
    // Nothing is shown when there is no message. While m_alert still points at a box, later
    // messages do not open a second one.
    if (!message || m_alert) {
        return;
    }
    m_alert = AlertBox::open(QMessageBox::Warning,
                             qtTrId("environment.create.error.title"),
                             *message,
                             QStringLiteral("environments-error"),
                             this);
    // However the box closes, the message is dismissed.
    connect(m_alert, &QMessageBox::finished, this, [viewModel = m_viewModel] {
        viewModel->dismissError();
    });
}

} // namespace tavolen::ui
