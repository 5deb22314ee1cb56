/*
 * Tests the sidebar navigation model, the sidebar destinations' keys, symbols and text forms, how
 * stored language text resolves to an interface language, and how AppSettings stores and reports
 * the language. Each AppSettings test reads and writes an INI file in a fresh temporary folder,
 * and opens it again through a new QSettings to see what was written. The language resolution
 * cases run as one parameterised test, named by each case's name.
 */
#include "app/AppNavigationModel.h"

#include "app/AppSettings.h"
#include "app/InterfaceLanguage.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QSettings>

#include <gtest/gtest.h>

namespace tavolen::app {
namespace {

// Selecting the current destination does not notify, and neither does clearing an empty selection;
// only real changes count.
TEST(AppNavigationModelTest, StartsOnProjectsAndNotifiesOnlyOnChange)
{
    AppNavigationModel model;
    int notifications = 0;
    QObject::connect(&model, &AppNavigationModel::selectionChanged, [&] { ++notifications; });
    EXPECT_EQ(model.selection(), SidebarDestination::Projects);

    model.select(SidebarDestination::Projects);
    EXPECT_EQ(notifications, 0);
    model.select(SidebarDestination::Settings);
    model.select(SidebarDestination::Settings);
    EXPECT_EQ(notifications, 1);
    model.setSelection(std::nullopt);
    model.setSelection(std::nullopt);
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(model.selection(), std::nullopt);
}

// Checks the fixed order of destinations and that each one survives a trip through its text form.
// Lookup by text matches exactly: "Projects" with a capital letter and an empty text both give no
// destination.
TEST(SidebarDestinationTest, TitleKeysSymbolsAndTexts)
{
    const QList<SidebarDestination> all = allSidebarDestinations();
    ASSERT_EQ(all,
              (QList{SidebarDestination::Projects,
                     SidebarDestination::Environments,
                     SidebarDestination::Settings}));
    EXPECT_EQ(titleKey(SidebarDestination::Environments), u"sidebar.environments");
    EXPECT_EQ(symbolName(SidebarDestination::Projects), u"folder");
    EXPECT_EQ(symbolName(SidebarDestination::Environments), u"square.stack.3d.up");
    EXPECT_EQ(symbolName(SidebarDestination::Settings), u"gearshape");
    for (const SidebarDestination destination : all) {
        EXPECT_EQ(sidebarDestinationFromText(toText(destination)), destination);
    }
    EXPECT_EQ(sidebarDestinationFromText(u"Projects"), std::nullopt);
    EXPECT_EQ(sidebarDestinationFromText(u""), std::nullopt);
}

// One resolution case: the stored text and the language, identity key and locale it must resolve
// to.
struct LanguageCase
{
    // Becomes the test's name through CaseName.
    std::string name;
    QString stored;
    core::ApplicationLanguage language;
    QString identityKey;
    std::optional<QString> localeName; // none: this computer's locale
};

class InterfaceLanguageTest : public ::testing::TestWithParam<LanguageCase>
{};

// The expected locale name is the case's own or, when it has none, this computer's system locale
// name.
TEST_P(InterfaceLanguageTest, Resolves)
{
    const LanguageCase &c = GetParam();
    const InterfaceLanguage resolved = InterfaceLanguage::resolve(c.stored);
    EXPECT_EQ(resolved.language, c.language);
    EXPECT_EQ(resolved.identityKey, c.identityKey);
    EXPECT_EQ(resolved.locale.name(), c.localeName.value_or(QLocale::system().name()));
}

// Only the exact lowercase texts pick a language; an unknown code, a different letter case and an
// empty text all resolve to System.
INSTANTIATE_TEST_SUITE_P(Cases,
                         InterfaceLanguageTest,
                         ::testing::Values(LanguageCase{"English",
                                                        QStringLiteral("english"),
                                                        core::ApplicationLanguage::English,
                                                        QStringLiteral("english"),
                                                        QLocale(QStringLiteral("en")).name()},
                                           LanguageCase{"Ukrainian",
                                                        QStringLiteral("ukrainian"),
                                                        core::ApplicationLanguage::Ukrainian,
                                                        QStringLiteral("ukrainian"),
                                                        QStringLiteral("uk_UA")},
                                           LanguageCase{"System",
                                                        QStringLiteral("system"),
                                                        core::ApplicationLanguage::System,
                                                        QStringLiteral("system"),
                                                        std::nullopt},
                                           LanguageCase{"UnknownIsSystem",
                                                        QStringLiteral("fr"),
                                                        core::ApplicationLanguage::System,
                                                        QStringLiteral("system"),
                                                        std::nullopt},
                                           LanguageCase{"LetterCaseMatters",
                                                        QStringLiteral("English"),
                                                        core::ApplicationLanguage::System,
                                                        QStringLiteral("system"),
                                                        std::nullopt},
                                           LanguageCase{"Empty",
                                                        QString(),
                                                        core::ApplicationLanguage::System,
                                                        QStringLiteral("system"),
                                                        std::nullopt}),
                         testing::CaseName());

class AppSettingsTest : public ::testing::Test
{
protected:
    // Each call opens a new QSettings on the same file, so a test can read back what another
    // instance wrote.
    std::unique_ptr<QSettings> open() const
    {
        return std::make_unique<QSettings>(m_folder.filePath(QStringLiteral("settings.conf")),
                                           QSettings::IniFormat);
    }

    testing::TemporaryFolder m_folder;
};

// With no stored value, the raw value reads as "system" and resolves to the system language.
TEST_F(AppSettingsTest, NothingStoredIsSystem)
{
    AppSettings settings(open());
    EXPECT_EQ(settings.languageRawValue(), u"system");
    EXPECT_EQ(settings.interfaceLanguage().identityKey, u"system");
}

// Setting "system" when nothing is stored changes nothing, so it does not notify. Setting
// "english" twice notifies once, and a freshly opened QSettings already sees the new value.
TEST_F(AppSettingsTest, StoresAtOnceAndNotifiesOnlyRealChanges)
{
    AppSettings settings(open());
    int notifications = 0;
    QObject::connect(&settings, &AppSettings::languageChanged, [&] { ++notifications; });
    settings.setLanguageRawValue(QStringLiteral("system"));
    EXPECT_EQ(notifications, 0);
    settings.setLanguageRawValue(QStringLiteral("english"));
    settings.setLanguageRawValue(QStringLiteral("english"));
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(open()->value(QStringLiteral("applicationLanguage")).toString(), u"english");
}

// Text the model does not know is returned as it was stored, while the language it resolves to is
// System.
TEST_F(AppSettingsTest, UnknownStoredTextIsKeptAsItStands)
{
    open()->setValue(QStringLiteral("applicationLanguage"), QStringLiteral("fr"));
    AppSettings settings(open());
    EXPECT_EQ(settings.languageRawValue(), u"fr");
    EXPECT_EQ(settings.interfaceLanguage().language, core::ApplicationLanguage::System);
}

} // namespace
} // namespace tavolen::app
