/*
 * Shows the runtime storage sections of the settings screen over a shared RuntimeStorageViewModel.
 * The constructor builds three group boxes: the summary, the categories and the clean-up. It wires
 * each button to a model operation through run, and it connects four change signals of the model
 * to update. update redraws everything from the model's current snapshot, working flag,
 * cache-in-use flag and error message, so no widget keeps state of its own. showEvent asks for a
 * new measurement each time the widget appears. Cache removal first passes through a confirmation
 * box held in m_confirmation, and update closes that box if the cache comes into use.
 */
#include "ui/RuntimeStorageSettingsContent.h"

#include "ui/AlertBox.h"
#include "ui/ByteCountFormat.h"
#include "ui/ElidedLabel.h"
#include "ui/FormLayout.h"
#include "ui/Spinner.h"
#include "ui/Style.h"

#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace tavolen::ui {

namespace {

// Monospaced digits, aligned right, keep the byte counts of the rows lined up in one column.
QLabel *valueLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFont(Style::monospacedDigits(parent->font()));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

// A wrapped caption, used for the clean-up descriptions and for the note that the cache is in use.
QLabel *description(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setWordWrap(true);
    Style::makeCaption(label);
    return label;
}

} // namespace

RuntimeStorageSettingsContent::RuntimeStorageSettingsContent(
    std::shared_ptr<app::RuntimeStorageViewModel> viewModel, QWidget *parent)
    : QWidget(parent)
    , m_viewModel(std::move(viewModel))
    , m_total(new QStackedWidget(this))
    , m_totalText(valueLabel(this))
    , m_removeLeftovers(new QPushButton(qtTrId("storage.projects.remove"), this))
    , m_removeCache(new QPushButton(qtTrId("storage.cache.remove"), this))
    , m_cacheInUse(description(qtTrId("storage.cache.error.inUse"), this))
    , m_error(new QLabel(this))
{
    setObjectName(QStringLiteral("runtime-storage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto *summary = new QGroupBox(qtTrId("storage.summary"), this);
    summary->setObjectName(QStringLiteral("storage-summary"));
    auto *summaryLayout = new FormLayout(summary);
    // The total is a two-page stack. Page 0 holds a right-aligned spinner, shown while no snapshot
    // exists, and page 1 holds the text; update switches between them.
    auto *spinnerHolder = new QWidget(m_total);
    auto *spinnerLayout = new QHBoxLayout(spinnerHolder);
    spinnerLayout->setContentsMargins(0, 0, 0, 0);
    spinnerLayout->addStretch(1);
    spinnerLayout->addWidget(new Spinner(14, spinnerHolder));
    m_total->addWidget(spinnerHolder);
    m_totalText->setObjectName(QStringLiteral("storage-total"));
    m_total->addWidget(m_totalText);
    // Fixing the stack to the text label's height keeps the row the same height whichever page is
    // shown.
    m_total->setFixedHeight(m_totalText->sizeHint().height());
    summaryLayout->addRow(qtTrId("storage.total"), m_total);
    auto *path = new ElidedLabel(QDir::toNativeSeparators(m_viewModel->paths().root), summary);
    path->setObjectName(QStringLiteral("storage-path"));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Style::makeCaption(path);
    summaryLayout->addRow(path);
    layout->addWidget(summary);

    auto *categories = new QGroupBox(qtTrId("storage.categories"), this);
    categories->setObjectName(QStringLiteral("storage-categories"));
    auto *categoriesLayout = new FormLayout;
    // update pairs these labels with values by index, so this order must match its order: images,
    // templates, project data, HTTPS data, other.
    for (const char *key : {QT_TRID_NOOP("storage.images"),
                            QT_TRID_NOOP("storage.templates"),
                            QT_TRID_NOOP("storage.projects"),
                            QT_TRID_NOOP("storage.https"),
                            QT_TRID_NOOP("storage.other")}) {
        auto *value = valueLabel(categories);
        // Each label is named by its untranslated key, so it can be found in any interface
        // language.
        value->setObjectName(QString::fromLatin1(key));
        categoriesLayout->addRow(qtTrId(key), value);
        m_categories.append(value);
    }
    categories->setLayout(categoriesLayout);
    layout->addWidget(categories);

    auto *cleanup = new QGroupBox(qtTrId("storage.cleanup"), this);
    cleanup->setObjectName(QStringLiteral("storage-cleanup"));
    auto *cleanupLayout = new QVBoxLayout(cleanup);
    cleanupLayout->setSpacing(6);
    m_removeLeftovers->setObjectName(QStringLiteral("remove-leftovers"));
    cleanupLayout->addWidget(m_removeLeftovers, 0, Qt::AlignLeft);
    cleanupLayout->addWidget(description(qtTrId("storage.projects.remove.description"), cleanup));
    cleanupLayout->addSpacing(8);
    m_removeCache->setObjectName(QStringLiteral("remove-cache"));
    Style::makeDestructive(m_removeCache);
    // While the cache is in use the button is off, and says why beside it.
    auto *cacheRow = new QHBoxLayout;
    cacheRow->setSpacing(10);
    cacheRow->addWidget(m_removeCache, 0, Qt::AlignLeft | Qt::AlignVCenter);
    m_cacheInUse->setObjectName(QStringLiteral("cache-in-use"));
    cacheRow->addWidget(m_cacheInUse, 1);
    cleanupLayout->addLayout(cacheRow);
    cleanupLayout->addWidget(description(qtTrId("storage.cache.remove.description"), cleanup));
    m_error->setObjectName(QStringLiteral("storage-error"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_error->setFont(Style::scaledFont(font(), -1));
    Style::setTextColor(m_error, Style::statusColor(Style::Status::Negative, palette()));
    cleanupLayout->addSpacing(4);
    cleanupLayout->addWidget(m_error);
    layout->addWidget(cleanup);

    // run holds its own copy of the model pointer, so the clean-up carries on even if this widget
    // is destroyed first.
    connect(m_removeLeftovers, &QPushButton::clicked, this, [this] {
        run(m_viewModel, &app::RuntimeStorageViewModel::removeProjectLeftovers);
    });
    connect(m_removeCache,
            &QPushButton::clicked,
            this,
            &RuntimeStorageSettingsContent::confirmCacheRemoval);
    // Each of the four signals leads to the same full update, so any change to the model redraws
    // the whole section.
    for (const auto signal : {&app::RuntimeStorageViewModel::snapshotChanged,
                              &app::RuntimeStorageViewModel::isWorkingChanged,
                              &app::RuntimeStorageViewModel::errorMessageChanged,
                              &app::RuntimeStorageViewModel::isCacheInUseChanged}) {
        connect(m_viewModel.get(), signal, this, &RuntimeStorageSettingsContent::update);
    }
    // With no snapshot yet, this first pass shows the spinner and a dash for every category.
    update();
}

void RuntimeStorageSettingsContent::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Each showing starts a new measurement; its result arrives through snapshotChanged and then
    // update.
    run(m_viewModel, &app::RuntimeStorageViewModel::refresh);
}

// run is static and captures nothing of the widget; the member pointer picks which operation of
// the model runs.
QCoro::Task<void>
RuntimeStorageSettingsContent::run(std::shared_ptr<app::RuntimeStorageViewModel> viewModel,
                                   QCoro::Task<void> (app::RuntimeStorageViewModel::*operation)())
{
    // The model outlives the screen until its operation ends; its result then shows nowhere.
    co_await (viewModel.get()->*operation)();
}

void RuntimeStorageSettingsContent::confirmCacheRemoval()
{
    // A click while a box is still held, or while the cache is in use, opens nothing.
    if (m_confirmation || m_viewModel->isCacheInUse()) {
        return;
    }
    m_confirmation = AlertBox::make(QMessageBox::Warning,
                                    qtTrId("storage.cache.confirm.title"),
                                    qtTrId("storage.cache.confirm.message"),
                                    QStringLiteral("cache-confirmation"),
                                    this);
    QPushButton *remove
        = m_confirmation->addButton(qtTrId("storage.cache.remove"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("confirm-remove"));
    Style::makeDestructive(remove);
    QPushButton *cancel
        = m_confirmation->addButton(qtTrId("common.cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("confirm-cancel"));
    // Cancel is the default button, so pressing Enter does not remove the cache.
    m_confirmation->setDefaultButton(cancel);
    // Only the remove button starts the removal. Closing the box in any other way starts nothing.
    connect(remove, &QPushButton::clicked, this, [this] {
        run(m_viewModel, &app::RuntimeStorageViewModel::removeReusableCache);
    });
    // open() shows the box window-modal and returns at once; the answer comes back through the
    // clicked signals.
    m_confirmation->open();
}

void RuntimeStorageSettingsContent::update()
{
    const std::optional<app::RuntimeStorageSnapshot> &snapshot = m_viewModel->snapshot();
    // A snapshot shows its total and every category. Without one, the spinner and dashes stand for
    // values not known yet.
    if (snapshot) {
        m_totalText->setText(ByteCountFormat::format(snapshot->total()));
        m_total->setCurrentWidget(m_totalText);
        const QList<qint64> values{snapshot->images,
                                   snapshot->templates,
                                   snapshot->projectData,
                                   snapshot->httpsData,
                                   snapshot->other};
        for (int index = 0; index < m_categories.size(); ++index) {
            m_categories[index]->setText(ByteCountFormat::format(values.at(index)));
        }
    } else {
        m_total->setCurrentIndex(0);
        for (QLabel *category : std::as_const(m_categories)) {
            category->setText(QStringLiteral("—"));
        }
    }
    const bool working = m_viewModel->isWorking();
    // The leftovers button is off while the model works, or when a snapshot shows zero project
    // data. Without a snapshot it stays on unless the model is working.
    m_removeLeftovers->setEnabled(!working && !(snapshot && snapshot->projectData == 0));
    const bool inUse = m_viewModel->isCacheInUse();
    m_removeCache->setEnabled(!working && !inUse);
    m_cacheInUse->setVisible(inUse);
    // The reason is given as the button's accessible description only while the cache is in use,
    // matching the visible note.
    m_removeCache->setAccessibleDescription(inUse ? m_cacheInUse->text() : QString());
    // A project or a preparation began while the question was open: the removal would be
    // refused, so it is not asked.
    if (inUse && m_confirmation) {
        // reject closes the box without the remove button's clicked signal, so no removal is
        // started.
        m_confirmation->reject();
    }
    const std::optional<QString> &error = m_viewModel->errorMessage();
    // An absent error clears the label and hides it, so the section takes no space for it.
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
}

} // namespace tavolen::ui
