#pragma once

#include "app/AppSettings.h"
#include "app/RuntimeStorageViewModel.h"

#include <QScrollArea>

#include <functional>
#include <memory>

QT_BEGIN_NAMESPACE
class QComboBox;
QT_END_NAMESPACE

namespace tavolen::ui {

class RuntimeStorageSettingsContent;

// The settings screen: the interface language, the start-up behaviour and the runtime storage
// sections, in one grouped form. Shown in the main window and in the Settings window.
class SettingsView : public QScrollArea
{
    Q_OBJECT

public:
    // Builds the start-up section, or nothing where the application cannot start at login.
    using SectionFactory = std::function<QWidget *(QWidget *parent)>;

    SettingsView(app::AppSettings *settings,
                 std::shared_ptr<app::RuntimeStorageViewModel> storage,
                 const SectionFactory &startupSection,
                 QWidget *parent = nullptr);

    [[nodiscard]] QComboBox *languagePicker() const { return m_language; }
    [[nodiscard]] RuntimeStorageSettingsContent *storageContent() const { return m_storage; }

private:
    void showStoredLanguage();

    app::AppSettings *m_settings;
    QComboBox *m_language;
    RuntimeStorageSettingsContent *m_storage;
};

} // namespace tavolen::ui
