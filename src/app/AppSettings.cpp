/*
 * Reads and writes the language text in the owned QSettings under core's key, falling back to
 * core's System text when nothing is stored; a write compares, stores, syncs and only then
 * signals.
 */
#include "app/AppSettings.h"

#include <QSettings>

namespace tavolen::app {

namespace {

QString languageKey()
{
    return QString::fromUtf16(core::applicationLanguageSettingsKey);
}

} // namespace

AppSettings::AppSettings(std::unique_ptr<QSettings> settings, QObject *parent)
    : QObject(parent)
    , m_settings(std::move(settings))
{
    Q_ASSERT(m_settings);
}

AppSettings::~AppSettings() = default;

QString AppSettings::languageRawValue() const
{
    return m_settings->value(languageKey(), core::toText(core::ApplicationLanguage::System))
        .toString();
}

void AppSettings::setLanguageRawValue(const QString &rawValue)
{
    // The comparison reads the stored text, not a cached copy, so a value stored by another writer
    // counts as unchanged.
    if (rawValue == languageRawValue()) {
        return;
    }
    m_settings->setValue(languageKey(), rawValue);
    m_settings->sync();
    emit languageChanged();
}

InterfaceLanguage AppSettings::interfaceLanguage() const
{
    return InterfaceLanguage::resolve(languageRawValue());
}

} // namespace tavolen::app
