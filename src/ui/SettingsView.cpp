/*
 * Assembles the settings screen inside a scroll area. It holds a language group, an optional
 * start-up section from the factory, and the runtime storage content, stacked vertically with a
 * stretch below them. The language picker and AppSettings are kept in step both ways. Choosing an
 * item stores that item's raw value, and a languageChanged signal from the settings selects the
 * matching item again without writing it back.
 */
#include "ui/SettingsView.h"

#include "core/ApplicationLanguage.h"
#include "ui/FormLayout.h"
#include "ui/InterfaceTranslator.h"
#include "ui/RuntimeStorageSettingsContent.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace tavolen::ui {

SettingsView::SettingsView(app::AppSettings *settings,
                           std::shared_ptr<app::RuntimeStorageViewModel> storage,
                           const SectionFactory &startupSection,
                           QWidget *parent)
    : QScrollArea(parent)
    , m_settings(settings)
    , m_language(new QComboBox)
    , m_storage(new RuntimeStorageSettingsContent(std::move(storage)))
{
    setObjectName(QStringLiteral("settings"));
    setWindowTitle(qtTrId("sidebar.settings"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setMinimumSize(520, 380);

    auto *content = new QWidget;
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(16);

    auto *language = new QGroupBox(qtTrId("settings.language"), content);
    language->setObjectName(QStringLiteral("settings-language"));
    auto *languageLayout = new FormLayout(language);
    m_language->setObjectName(QStringLiteral("interface-language"));
    for (const core::ApplicationLanguage option : core::allApplicationLanguages()) {
        // Each item carries the language's text form as its data, the same value that is stored
        // and later searched by findData.
        m_language->addItem(localizedText(core::settingsLabelKey(option)), core::toText(option));
    }
    languageLayout->addRow(qtTrId("settings.language.interfaceLanguage"), m_language);
    layout->addWidget(language);

    if (startupSection) {
        // The factory may return null, and then the screen has no start-up section.
        if (QWidget *startup = startupSection(content)) {
            layout->addWidget(startup);
        }
    }

    // The storage content is created without a parent and is owned by the scroll content from here
    // on.
    m_storage->setParent(content);
    layout->addWidget(m_storage);
    layout->addStretch(1);
    setWidget(content);

    showStoredLanguage();
    connect(m_language, &QComboBox::currentIndexChanged, this, [this](int index) {
        // An index of -1 means no item is selected, and nothing is stored for it.
        if (index >= 0) {
            m_settings->setLanguageRawValue(m_language->itemData(index).toString());
        }
    });
    connect(
        m_settings, &app::AppSettings::languageChanged, this, &SettingsView::showStoredLanguage);
}

void SettingsView::showStoredLanguage()
{
    // Blocking signals keeps the change of selection from being written straight back to the
    // settings.
    const QSignalBlocker block(m_language);
    // A stored text that names no language selects no item.
    m_language->setCurrentIndex(m_language->findData(m_settings->languageRawValue()));
}

} // namespace tavolen::ui
