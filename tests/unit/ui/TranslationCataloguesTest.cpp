// The catalogues we write: every text id the code uses has a finished English and Ukrainian
// entry with the same placeholders, and the compiled catalogues are part of the library.
#include "app/SidebarDestination.h"
#include "core/ApplicationLanguage.h"
#include "core/ComponentCatalog.h"
#include "core/EnvironmentDefinitionBuilder.h"
#include "core/EnvironmentDefinitionCatalog.h"
#include "ui/InterfaceTranslator.h"
#include "ui/TextKeys.h"

#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QTranslator>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

// One message element of a .ts catalogue: forms holds the translation text, or one entry per
// numerusform when numerus is set, in file order.
struct CatalogueEntry
{
    QStringList forms; // one translation, or the numerus forms
    QString type;      // "", "unfinished", "obsolete", "vanished"
    bool numerus = false;
};

struct Catalogue
{
    QString language;
    QMap<QString, CatalogueEntry> entries;
};

// Streams the XML once, carrying the current id and entry across events: a message start resets
// them, translation and numerusform fill them, and the message end stores them. If the file cannot
// be opened, the failure is recorded and reading goes on over the unopened file.
Catalogue readCatalogue(const QString &path)
{
    Catalogue catalogue;
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    QXmlStreamReader xml(&file);
    QString id;
    CatalogueEntry entry;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (xml.name() == u"TS") {
                catalogue.language = xml.attributes().value(QStringLiteral("language")).toString();
            } else if (xml.name() == u"message") {
                id = xml.attributes().value(QStringLiteral("id")).toString();
                entry = CatalogueEntry{};
                entry.numerus = xml.attributes().value(QStringLiteral("numerus")) == u"yes";
            } else if (xml.name() == u"translation") {
                entry.type = xml.attributes().value(QStringLiteral("type")).toString();
                // For numerus messages the translation text is not read here, so the reader steps
                // into the nested numerusform elements and collects each form on its own.
                if (!entry.numerus) {
                    entry.forms.append(xml.readElementText());
                }
            } else if (xml.name() == u"numerusform") {
                entry.forms.append(xml.readElementText());
            }
        } else if (xml.isEndElement() && xml.name() == u"message") {
            // A repeated id is reported, but insert still replaces the earlier entry, so the last
            // occurrence is the one kept.
            EXPECT_FALSE(catalogue.entries.contains(id)) << "twice: " << id.toStdString();
            catalogue.entries.insert(id, entry);
        }
    }
    EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
    return catalogue;
}

// The ids written literally in the application's and the interface's code.
QSet<QString> idsInCode()
{
    // Captures the first string literal passed to qtTrId or QT_TRID_NOOP, e.g.
    // qtTrId("sidebar.environments") yields sidebar.environments; ids passed through variables are
    // not matched, which is why keysHeldAsData gathers them separately.
    static const QRegularExpression call(
        QStringLiteral(R"re((?:qtTrId|QT_TRID_NOOP)\(\s*"([^"]+)")re"));
    QSet<QString> ids;
    // Only these two trees are scanned, recursively, over .cpp and .h files.
    for (const char *folder : {"src/app", "src/ui"}) {
        QDirIterator files(QStringLiteral(TAVOLEN_SOURCE_DIR "/") + QLatin1String(folder),
                           {QStringLiteral("*.cpp"), QStringLiteral("*.h")},
                           QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            EXPECT_TRUE(file.open(QIODevice::ReadOnly));
            const QString text = QString::fromUtf8(file.readAll());
            for (const QRegularExpressionMatch &match : call.globalMatch(text)) {
                ids.insert(match.captured(1));
            }
        }
    }
    return ids;
}

// The keys the code holds as data: sidebar titles, language labels, catalog names.
QSet<QString> keysHeldAsData()
{
    QSet<QString> keys;
    for (const app::SidebarDestination destination : app::allSidebarDestinations()) {
        keys.insert(app::titleKey(destination));
    }
    for (const core::ApplicationLanguage language : core::allApplicationLanguages()) {
        keys.insert(core::settingsLabelKey(language));
    }
    const core::BuiltInComponentCatalog components;
    for (const core::ComponentDefinition &component : components.components()) {
        keys.insert(component.nameLocalizationKey);
    }
    const core::BuiltInEnvironmentDefinitionCatalog environments;
    for (const core::EnvironmentDefinition &definition : environments.definitions()) {
        keys.insert(definition.nameLocalizationKey);
    }
    // Builds one environment from a draft through the real builder, so the name key a built
    // environment carries is checked as well as the built-in ones.
    const auto catalog = std::make_shared<core::BuiltInComponentCatalog>();
    const core::EnvironmentDefinition custom = core::EnvironmentDefinitionBuilder(catalog).build(
        core::EnvironmentBuildDraft{{{QStringLiteral("apache"), std::nullopt, true},
                                     {QStringLiteral("php"), QStringLiteral("8.4.24"), true}},
                                    true});
    keys.insert(custom.nameLocalizationKey);
    return keys;
}

QSet<QString> placeholders(const QString &text)
{
    // Matches numbered markers and %n, e.g. "%n files in %1" gives {"%n", "%1"}; as a set, order
    // and repetition do not count.
    static const QRegularExpression marker(QStringLiteral("%(\\d+|n)"));
    QSet<QString> found;
    for (const QRegularExpressionMatch &match : marker.globalMatch(text)) {
        found.insert(match.captured(0));
    }
    return found;
}

class TranslationCataloguesTest : public ::testing::Test
{
protected:
    // Every test gets a fresh fixture, so both catalogues are read again for each test.
    Catalogue m_english
        = readCatalogue(QStringLiteral(TAVOLEN_SOURCE_DIR "/translations/tavolen_en.ts"));
    Catalogue m_ukrainian
        = readCatalogue(QStringLiteral(TAVOLEN_SOURCE_DIR "/translations/tavolen_uk.ts"));
};

TEST_F(TranslationCataloguesTest, CataloguesNameTheirLanguages)
{
    EXPECT_TRUE(m_english.language.startsWith(u"en"));
    EXPECT_TRUE(m_ukrainian.language.startsWith(u"uk"));
}

TEST_F(TranslationCataloguesTest, KeysHeldAsDataAreListedForTheCatalogues)
{
    // Only one direction is checked: every key held as data must be listed, while extra listed
    // keys pass.
    const QStringList listedList = textKeysUsedAsData();
    const QSet<QString> listed(listedList.cbegin(), listedList.cend());
    for (const QString &key : keysHeldAsData()) {
        EXPECT_TRUE(listed.contains(key)) << key.toStdString();
    }
}

TEST_F(TranslationCataloguesTest, EveryIdUsedHasAFinishedEntryInBothLanguages)
{
    QSet<QString> used = idsInCode();
    used.unite(keysHeldAsData());
    // The scan reaches both layers.
    ASSERT_TRUE(used.contains(QStringLiteral("environment.create.error.busy")));
    ASSERT_TRUE(used.contains(QStringLiteral("format.bytes.zero")));
    for (const QString &id : std::as_const(used)) {
        for (const Catalogue *catalogue : {&m_english, &m_ukrainian}) {
            SCOPED_TRACE(catalogue->language.toStdString() + " " + id.toStdString());
            // A missing id ends the whole test at the first failure, since the lookups below need
            // the entry.
            ASSERT_TRUE(catalogue->entries.contains(id));
            const CatalogueEntry &entry = catalogue->entries.value(id);
            // An empty type marks a finished entry; unfinished, obsolete and vanished entries all
            // fail here.
            EXPECT_TRUE(entry.type.isEmpty()) << "type " << entry.type.toStdString();
            ASSERT_FALSE(entry.forms.isEmpty());
            for (const QString &form : entry.forms) {
                EXPECT_FALSE(form.trimmed().isEmpty());
            }
        }
    }
}

TEST_F(TranslationCataloguesTest, TranslationsKeepTheEnglishPlaceholders)
{
    for (auto entry = m_english.entries.cbegin(); entry != m_english.entries.cend(); ++entry) {
        SCOPED_TRACE(entry.key().toStdString());
        ASSERT_TRUE(m_ukrainian.entries.contains(entry.key()));
        const CatalogueEntry &other = m_ukrainian.entries.value(entry.key());
        EXPECT_EQ(other.numerus, entry->numerus);
        // The first English form is the reference: each Ukrainian form must carry exactly its
        // markers. The other English forms are not compared with it.
        const QSet<QString> expected = placeholders(entry->forms.value(0));
        for (const QString &form : other.forms) {
            EXPECT_EQ(placeholders(form), expected) << form.toStdString();
        }
        if (entry->numerus) {
            // English has one and other; Ukrainian one, few and many.
            EXPECT_EQ(entry->forms.size(), 2);
            EXPECT_EQ(other.forms.size(), 3);
        }
    }
    // The loop only proves the English ids exist in Ukrainian; comparing both key sets also
    // catches ids found only in the Ukrainian catalogue.
    EXPECT_EQ(QSet<QString>(m_english.entries.keyBegin(), m_english.entries.keyEnd()),
              QSet<QString>(m_ukrainian.entries.keyBegin(), m_ukrainian.entries.keyEnd()));
}

TEST_F(TranslationCataloguesTest, CompiledCataloguesAreBuiltIn)
{
    for (const auto &[language, expected] :
         {std::pair{core::ApplicationLanguage::English, QStringLiteral("Environments")},
          std::pair{core::ApplicationLanguage::Ukrainian, QStringLiteral("Середовища")}}) {
        // The path comes from the same lookup the interface uses, so a load failure means the
        // compiled catalogue is not reachable there.
        const QString path = InterfaceTranslator::catalogueFor(
            app::InterfaceLanguage::resolve(core::toText(language)));
        QTranslator translator;
        ASSERT_TRUE(translator.load(path)) << path.toStdString();
        // With a null context, translate looks up the id-based message, so the expected word
        // proves the right language was loaded.
        EXPECT_EQ(translator.translate(nullptr, "sidebar.environments"), expected);
    }
}

} // namespace
} // namespace tavolen::ui
