#pragma once

#include <QHashFunctions>
#include <QList>
#include <QLocale>
#include <QString>

#include <memory>
#include <optional>

QT_BEGIN_NAMESPACE
class QSettings;
QT_END_NAMESPACE

namespace tavolen::core {

// The interface language the user picks in the settings; its identity is its text.
enum class ApplicationLanguage { System, English, Ukrainian };

[[nodiscard]] QString toText(ApplicationLanguage language);
[[nodiscard]] std::optional<ApplicationLanguage> applicationLanguageFromText(QStringView text);
[[nodiscard]] QList<ApplicationLanguage> allApplicationLanguages();
[[nodiscard]] size_t qHash(ApplicationLanguage language, size_t seed = 0) noexcept;

// The localization key of the language's label in the settings, e.g. "settings.language.system".
[[nodiscard]] QString settingsLabelKey(ApplicationLanguage language);

// The locale the interface uses: this computer's current one for `System`.
[[nodiscard]] QLocale interfaceLocale(ApplicationLanguage language);

// The settings key that holds the choice as the language's text.
inline constexpr char16_t applicationLanguageSettingsKey[] = u"applicationLanguage";

// The user's own settings file in the user's config folder ($XDG_CONFIG_HOME/Tavolen/Tavolen.conf).
[[nodiscard]] std::unique_ptr<QSettings> openUserSettings();

// The stored choice; nothing stored, or a text that names no language, is `System`.
[[nodiscard]] ApplicationLanguage storedApplicationLanguage(const QSettings &settings);
void storeApplicationLanguage(QSettings &settings, ApplicationLanguage language);

} // namespace tavolen::core
