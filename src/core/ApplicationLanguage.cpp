/*
 * Maps each interface language to the text it is stored and looked up by, keeps the user's choice
 * in their settings, and turns a choice into the interface locale. One table drives conversion,
 * parsing and the case list, so a stored choice reads back exactly.
 */
#include "core/ApplicationLanguage.h"

#include "core/CaseTexts.h"

#include <QSettings>

#include <array>

namespace tavolen::core {

namespace {

// Every text conversion goes through this table: a case left out here would reach Q_UNREACHABLE in
// caseText.
constexpr std::array languageTexts{
    std::pair{ApplicationLanguage::System, u"system"},
    std::pair{ApplicationLanguage::English, u"english"},
    std::pair{ApplicationLanguage::Ukrainian, u"ukrainian"},
};

QString settingsKey()
{
    return QString::fromUtf16(applicationLanguageSettingsKey);
}

} // namespace

QString toText(ApplicationLanguage language)
{
    return caseText(languageTexts, language);
}

std::optional<ApplicationLanguage> applicationLanguageFromText(QStringView text)
{
    return caseFromText(languageTexts, text);
}

QList<ApplicationLanguage> allApplicationLanguages()
{
    return allCases(languageTexts);
}

// Hashes the underlying integer so the enum can key a QHash or QSet.
size_t qHash(ApplicationLanguage language, size_t seed) noexcept
{
    return ::qHash(int(language), seed);
}

QString settingsLabelKey(ApplicationLanguage language)
{
    return QStringLiteral("settings.language.") + toText(language);
}

QLocale interfaceLocale(ApplicationLanguage language)
{
    // System, and any value outside the enum, fall through to the computer's current locale.
    switch (language) {
    case ApplicationLanguage::English:
        return QLocale(QStringLiteral("en"));
    case ApplicationLanguage::Ukrainian:
        return QLocale(QStringLiteral("uk"));
    case ApplicationLanguage::System:
        break;
    }
    return QLocale::system();
}

std::unique_ptr<QSettings> openUserSettings()
{
    return std::make_unique<QSettings>(QSettings::NativeFormat,
                                       QSettings::UserScope,
                                       QStringLiteral("Tavolen"),
                                       QStringLiteral("Tavolen"));
}

ApplicationLanguage storedApplicationLanguage(const QSettings &settings)
{
    const QString text = settings.value(settingsKey()).toString();
    return applicationLanguageFromText(text).value_or(ApplicationLanguage::System);
}

void storeApplicationLanguage(QSettings &settings, ApplicationLanguage language)
{
    settings.setValue(settingsKey(), toText(language));
}

} // namespace tavolen::core
