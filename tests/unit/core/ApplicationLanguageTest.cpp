/*
 * Checks how the application language is read from and written to QSettings under the
 * applicationLanguage key, how each language maps to an interface locale and a settings label key,
 * and that the text of every listed language parses back to it. The settings tests other than the
 * last work on an INI file in a temporary folder. The last one only compares the path
 * openUserSettings picks.
 */
#include "core/ApplicationLanguage.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QSet>
#include <QSettings>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace tavolen::core {

namespace {

// One case: what is stored under the key, if anything, and the language that must be read back.
struct StoredLanguage
{
    const char *name;
    std::optional<QString> stored; // none: nothing stored
    ApplicationLanguage language;
};

// Each case gets a fresh folder, so no case reads a value another case wrote.
class ApplicationLanguageSetting : public ::testing::TestWithParam<StoredLanguage>
{
protected:
    testing::TemporaryFolder m_folder;
};

TEST_P(ApplicationLanguageSetting, ReadsTheStoredTextOrFallsBackToSystem)
{
    QSettings settings(m_folder.filePath(QStringLiteral("settings.conf")), QSettings::IniFormat);
    if (GetParam().stored) {
        settings.setValue(QStringLiteral("applicationLanguage"), *GetParam().stored);
    }
    EXPECT_EQ(storedApplicationLanguage(settings), GetParam().language);
}

// The last three cases show the match is exact: a capitalised text, an unknown language and a
// locale code are not errors but fall back to System.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ApplicationLanguageSetting,
    ::testing::Values(
        StoredLanguage{"nothingStored", std::nullopt, ApplicationLanguage::System},
        StoredLanguage{"system", QStringLiteral("system"), ApplicationLanguage::System},
        StoredLanguage{"english", QStringLiteral("english"), ApplicationLanguage::English},
        StoredLanguage{"ukrainian", QStringLiteral("ukrainian"), ApplicationLanguage::Ukrainian},
        StoredLanguage{"capitalised", QStringLiteral("English"), ApplicationLanguage::System},
        StoredLanguage{"anotherLanguage", QStringLiteral("french"), ApplicationLanguage::System},
        StoredLanguage{"localeCode", QStringLiteral("uk"), ApplicationLanguage::System}),
    testing::CaseName());

TEST(ApplicationLanguage, StoresItsTextUnderTheSettingsKey)
{
    testing::TemporaryFolder folder;
    const QString path = folder.filePath(QStringLiteral("settings.conf"));
    {
        QSettings settings(path, QSettings::IniFormat);
        storeApplicationLanguage(settings, ApplicationLanguage::Ukrainian);
    }
    QSettings reread(path, QSettings::IniFormat);
    EXPECT_EQ(reread.value(QStringLiteral("applicationLanguage")).toString(),
              QStringLiteral("ukrainian"));
    EXPECT_EQ(storedApplicationLanguage(reread), ApplicationLanguage::Ukrainian);
}

TEST(ApplicationLanguage, MapsToItsLocaleAndLabelKey)
{
    EXPECT_EQ(interfaceLocale(ApplicationLanguage::English).language(), QLocale::English);
    EXPECT_EQ(interfaceLocale(ApplicationLanguage::Ukrainian).language(), QLocale::Ukrainian);
    // System maps to whatever locale the machine has, not to a fixed language.
    EXPECT_EQ(interfaceLocale(ApplicationLanguage::System), QLocale::system());
    EXPECT_EQ(settingsLabelKey(ApplicationLanguage::System),
              QStringLiteral("settings.language.system"));
    EXPECT_EQ(settingsLabelKey(ApplicationLanguage::Ukrainian),
              QStringLiteral("settings.language.ukrainian"));
}

TEST(ApplicationLanguage, TextsAreExactAndListedInOrder)
{
    QStringList texts;
    for (const auto language : allApplicationLanguages()) {
        texts.append(toText(language));
        EXPECT_EQ(applicationLanguageFromText(toText(language)), language);
    }
    // The joined text pins both the exact lower-case texts and the order allApplicationLanguages
    // lists them in.
    EXPECT_EQ(texts.join(u','), QStringLiteral("system,english,ukrainian"));
    // Parsing is case-sensitive: "System" is not "system" and gives no language.
    EXPECT_EQ(applicationLanguageFromText(u"System"), std::nullopt);
    const QList<ApplicationLanguage> all = allApplicationLanguages();
    // Three distinct values, so no language is listed twice.
    EXPECT_EQ(QSet<ApplicationLanguage>(all.begin(), all.end()).size(), 3);
}

TEST(ApplicationLanguage, UserSettingsLiveInTheUsersConfigFolder)
{
    const auto settings = openUserSettings();
    // The file sits under the generic config location in a Tavolen folder, named Tavolen.conf.
    EXPECT_EQ(settings->fileName(),
              QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                  + QStringLiteral("/Tavolen/Tavolen.conf"));
}

} // namespace

} // namespace tavolen::core
