#pragma once

#include "app/InterfaceLanguage.h"

#include <QObject>
#include <QString>

#include <memory>

QT_BEGIN_NAMESPACE
class QSettings;
QT_END_NAMESPACE

namespace tavolen::app {

// The user's interface-language setting ("applicationLanguage"), shared by everything that shows
// or changes it. QSettings tells nobody about a change; this object does, once per real change.
// Main thread only.
class AppSettings : public QObject
{
    Q_OBJECT

public:
    explicit AppSettings(std::unique_ptr<QSettings> settings, QObject *parent = nullptr);
    ~AppSettings() override;

    // The stored text as it stands, "system" when nothing is stored; a text that names no
    // language is returned unchanged (the language picker then shows no item).
    [[nodiscard]] QString languageRawValue() const;
    // Stores the text at once; notifies only when it differs from the stored one.
    void setLanguageRawValue(const QString &rawValue);

    [[nodiscard]] InterfaceLanguage interfaceLanguage() const;

signals:
    void languageChanged();

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace tavolen::app
