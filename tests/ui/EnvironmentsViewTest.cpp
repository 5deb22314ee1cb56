/*
 * Exercises the environments page: a list of environment rows, a detail pane for the selected one,
 * a button that opens the creation sheet, and alerts for read failures. Pages come from
 * makePage(), which builds each page over a fresh view model from the fixture's services. Tests
 * write environments into the fixture's definition store, show or reload the page, and poll with
 * waitUntil, because loads complete asynchronously. Creations go through the fixture's
 * preparation, which hold() keeps pending. This lets a test inspect the page while an environment
 * is being prepared and then release it.
 */
#include "ui/EnvironmentsView.h"

#include "ui/EnvironmentDetailView.h"
#include "ui/EnvironmentRowView.h"

#include "ShellFixture.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>

namespace tavolen::ui {
namespace {

using testing::runSync;
using testing::settle;
using testing::waitUntil;

class EnvironmentsViewTest : public testing::ShellFixture
{
protected:
    // Each call builds a new view model, so a page made again sees only the state kept outside the
    // old model, which the rebuild test relies on. The page is given a fixed size so the list and
    // detail pane lay out.
    std::unique_ptr<EnvironmentsView> makePage()
    {
        auto page = std::make_unique<EnvironmentsView>(m_services.makeEnvironmentsViewModel(),
                                                       m_services.loadVersionCatalog);
        page->resize(1000, 700);
        return page;
    }

    // A page over one ready environment whose sheet has started a creation that the
    // preparation holds; the environment it prepares becomes ready when it is released.
    std::unique_ptr<EnvironmentsView> pageDuringAHeldCreation()
    {
        // One environment is written first, so the list has a row and a selection before the
        // creation starts.
        writeEnvironment(QStringLiteral("apache-php-8.3"));
        auto page = makePage();
        page->show();
        // Showing the page runs its first load, which selects the first environment. Waiting for
        // that selection means the load has finished before the creation begins.
        EXPECT_TRUE(waitUntil([&page] { return page->selection().has_value(); }));
        // Holding before the click makes the preparation record its id but not finish.
        m_preparation->hold();
        // When released, the prepared definition is written to the store, so the next reload lists
        // it as a second environment.
        m_preparation->onPrepared = [this](const core::EnvironmentDefinition &definition) {
            writeEnvironment(definition);
        };
        page->showCreateEnvironment();
        page->findChild<CreateEnvironmentView *>()
            ->findChild<QPushButton *>(QStringLiteral("create"))
            ->click();
        // The click starts the creation asynchronously. Waiting until prepared is non-empty
        // ensures the preparation has started before the page is returned.
        EXPECT_TRUE(waitUntil([this] { return !m_preparation->prepared.isEmpty(); }));
        return page;
    }

    // Names what the detail area shows: the detail view's title if there is a detail view,
    // otherwise the object name of the placeholder present, otherwise an empty string.
    static QString detailName(const EnvironmentsView &page)
    {
        if (auto *detail = page.findChild<EnvironmentDetailView *>()) {
            return detail->findChild<QLabel *>(QStringLiteral("environment-title"))->text();
        }
        // selection-empty is checked before list-empty, so it wins if both are found.
        for (const char *name : {"selection-empty", "list-empty"}) {
            if (page.findChild<QWidget *>(QString::fromLatin1(name))) {
                return QString::fromLatin1(name);
            }
        }
        return {};
    }

    static QPushButton *newEnvironment(const EnvironmentsView &page)
    {
        // Null when the page has no button with that object name.
        return page.findChild<QPushButton *>(QStringLiteral("new-environment"));
    }
};

TEST_F(EnvironmentsViewTest, WithNoEnvironmentTheListIsEmpty)
{
    const auto page = makePage();
    page->show();
    // The loads counter reveals that the first load ran. settle() then lets the page apply the
    // result before the checks.
    ASSERT_TRUE(waitUntil([this] { return m_definitions->loads > 0; }));
    settle();
    EXPECT_EQ(page->selection(), std::nullopt);
    EXPECT_EQ(page->findChild<QListWidget *>()->count(), 0);
    EXPECT_EQ(detailName(*page), u"list-empty");
}

TEST_F(EnvironmentsViewTest, TheFirstReloadSelectsTheFirstEnvironment)
{
    // Two ids are written, and the test expects the first of them to become the selection on the
    // first load, with its presentation title in the detail pane.
    writeEnvironment(QStringLiteral("apache-php-8.4"));
    writeEnvironment(QStringLiteral("nginx-php-8.3"));
    const auto page = makePage();
    page->show();
    ASSERT_TRUE(waitUntil([&page] { return page->selection().has_value(); }));
    EXPECT_EQ(page->selection(), u"apache-php-8.4");
    EXPECT_EQ(page->findChild<QListWidget *>()->count(), 2);
    EXPECT_EQ(page->findChild<QListWidget *>()->currentRow(), 0);
    EXPECT_EQ(detailName(*page), u"Apache + PHP 8.4");
}

// One reload scenario: the selection set before reloading, the ids written to the store, and the
// selection expected afterwards.
struct SelectionCase
{
    std::string name;
    std::optional<QString> before;
    QStringList listed;
    std::optional<QString> after;
};

class ReloadSelectionTest
    : public EnvironmentsViewTest
    , public ::testing::WithParamInterface<SelectionCase>
{};

TEST_P(ReloadSelectionTest, KeepsAListedSelectionOrTakesTheFirst)
{
    const SelectionCase &c = GetParam();
    for (const QString &id : c.listed) {
        writeEnvironment(id);
    }
    const auto page = makePage();
    // The selection is set directly, before any load has run.
    page->setSelection(c.before);
    // runSync waits for the reload coroutine to finish, so the selection is read after it has been
    // applied.
    runSync(page->reloadPreservingSelection());
    EXPECT_EQ(page->selection(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ReloadSelectionTest,
    ::testing::Values(
        SelectionCase{"KeptWhenListed",
                      QStringLiteral("nginx-php-8.3"),
                      {QStringLiteral("apache-php-8.4"), QStringLiteral("nginx-php-8.3")},
                      QStringLiteral("nginx-php-8.3")},
        SelectionCase{"FirstWhenGone",
                      QStringLiteral("nginx-php-8.4"),
                      {QStringLiteral("apache-php-8.4"), QStringLiteral("nginx-php-8.3")},
                      QStringLiteral("apache-php-8.4")},
        SelectionCase{"FirstWhenNone",
                      std::nullopt,
                      {QStringLiteral("nginx-php-8.3")},
                      QStringLiteral("nginx-php-8.3")},
        SelectionCase{"NoneWhenEmpty", QStringLiteral("nginx-php-8.3"), {}, std::nullopt}),
    testing::CaseName());

// setSelection accepts an id that no row has. The detail area then shows the selection-empty
// placeholder instead of falling back to the first row.
TEST_F(EnvironmentsViewTest, AnUnlistedSelectionShowsTheNoSelectionView)
{
    writeEnvironment(QStringLiteral("apache-php-8.4"));
    const auto page = makePage();
    runSync(page->reloadPreservingSelection());
    page->setSelection(QStringLiteral("custom-not-listed"));
    EXPECT_EQ(detailName(*page), u"selection-empty");
}

// The new-environment button stays off while the held preparation runs. After release the sheet
// closes, and the prepared environment is listed as the second row and selected. Its title lists
// its services, because it is a custom environment.
TEST_F(EnvironmentsViewTest, ACreatedEnvironmentIsListedAndSelectedWhileTheButtonWaits)
{
    const auto page = pageDuringAHeldCreation();
    QPointer<CreateEnvironmentView> watched(page->findChild<CreateEnvironmentView *>());
    ASSERT_FALSE(watched.isNull());
    ASSERT_FALSE(m_preparation->prepared.isEmpty());
    EXPECT_FALSE(newEnvironment(*page)->isEnabled());
    const QString id = m_preparation->prepared.first();

    m_preparation->release();
    // The sheet may be deleted when it closes, so the check accepts either a null pointer or a
    // hidden sheet.
    ASSERT_TRUE(waitUntil([&watched] { return watched.isNull() || !watched->isVisible(); }));
    settle();
    EXPECT_TRUE(newEnvironment(*page)->isEnabled());
    EXPECT_EQ(page->selection(), id);
    EXPECT_EQ(page->findChild<QListWidget *>()->count(), 2);
    EXPECT_EQ(detailName(*page), u"Apache · PHP 8.5.9 · MySQL 8.4.11");
}

// The id of the environment being created outlives the page and its view model. A page built again
// therefore still disables the button and opens no second sheet until that same preparation ends.
TEST_F(EnvironmentsViewTest, APageBuiltAgainDuringAPreparationShowsItAndKeepsTheButtonOff)
{
    auto page = pageDuringAHeldCreation();
    ASSERT_FALSE(m_preparation->prepared.isEmpty());
    const QString id = m_preparation->prepared.first();

    // The user goes to another page and comes back: the page and its model are new.
    page.reset();
    // settle() lets events left behind by the old page run before the new page is built.
    settle();
    page = makePage();
    page->show();
    ASSERT_TRUE(waitUntil([&page] { return page->selection().has_value(); }));
    EXPECT_FALSE(newEnvironment(*page)->isEnabled());
    EXPECT_EQ(page->viewModel().creatingEnvironmentID(), id);
    page->showCreateEnvironment();
    // While a creation is pending, showCreateEnvironment opens nothing.
    EXPECT_EQ(page->findChild<CreateEnvironmentView *>(), nullptr);

    m_preparation->release();
    ASSERT_TRUE(waitUntil([&page] { return newEnvironment(*page)->isEnabled(); }));
    ASSERT_TRUE(waitUntil([&page] { return page->findChild<QListWidget *>()->count() == 2; }));
    // Exactly one preparation ran, so leaving the page and coming back did not start a second one.
    EXPECT_EQ(m_preparation->prepared, QStringList{id});
}

TEST_F(EnvironmentsViewTest, TheButtonComesBackAfterAFailedPreparation)
{
    const auto page = makePage();
    page->show();
    // Set after the page is shown and before the click, so only the preparation fails, not the
    // page's own load.
    m_preparation->failure = QStringLiteral("Tavolen Runtime Service is not running.");
    page->showCreateEnvironment();
    auto *sheet = page->findChild<CreateEnvironmentView *>();
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<QPushButton *>(QStringLiteral("create"))->click();
    // The failure text reaches the sheet's errorMessage asynchronously, and by then the button
    // must be back on.
    ASSERT_TRUE(waitUntil([sheet] { return sheet->errorMessage().has_value(); }));
    EXPECT_TRUE(newEnvironment(*page)->isEnabled());
    EXPECT_EQ(*sheet->errorMessage(), u"Tavolen Runtime Service is not running.");
}

// A load failure opens an alert named environments-error with the failure as its informative text.
// Dismissing the alert clears the view model's error.
TEST_F(EnvironmentsViewTest, AReadFailureIsShownAndDismissed)
{
    m_definitions->loadFailure
        = QStringLiteral("The data couldn’t be read because it isn’t in the correct format.");
    const auto page = makePage();
    page->show();
    QMessageBox *alert = nullptr;
    ASSERT_TRUE(waitUntil([&alert, &page] {
        alert = page->findChild<QMessageBox *>(QStringLiteral("environments-error"));
        return alert != nullptr;
    }));
    EXPECT_EQ(alert->informativeText(), *m_definitions->loadFailure);
    EXPECT_EQ(alert->windowTitle(), u"Could Not Create the Environment");
    // A reload that the closing box may set off reads the file again: let it succeed now.
    m_definitions->loadFailure.reset();
    alert->buttons().first()->click();
    settle();
    EXPECT_EQ(page->viewModel().errorMessage(), std::nullopt);
}

// The interface language to apply, together with the words the test expects in it for the ready
// state, the preparing state and the list's accessible name.
struct SpokenRowsCase
{
    std::string name;
    QString language;
    QString ready;
    QString preparing;
    QString list;

    // Lets GoogleTest print a case by its name rather than by its bytes.
    friend void PrintTo(const SpokenRowsCase &c, std::ostream *out) { *out << c.name; }
};

class SpokenRowsTest
    : public EnvironmentsViewTest
    , public ::testing::WithParamInterface<SpokenRowsCase>
{
protected:
    // What a screen reader reads for each of the list's items: its name, and its description
    // after a bar when it has one.
    static QStringList spokenItems(const EnvironmentsView &page)
    {
        // Null when the accessibility layer has no interface for the list, in which case nothing
        // is read.
        QAccessibleInterface *list
            = QAccessible::queryAccessibleInterface(page.findChild<QListWidget *>());
        if (!list) {
            return {};
        }
        QStringList spoken;
        for (int index = 0; index < list->childCount(); ++index) {
            QAccessibleInterface *item = list->child(index);
            // Only list items are read, and any other child of the list interface is skipped.
            if (item->role() != QAccessible::ListItem) {
                continue;
            }
            QString text = item->text(QAccessible::Name);
            if (const QString description = item->text(QAccessible::Description);
                !description.isEmpty()) {
                text += QStringLiteral(" | ") + description;
            }
            spoken.append(text);
        }
        // Offscreen, no bridge is active, so the list tells nobody of a rebuilt model and its
        // items would stay as read here: the next reading starts afresh, as a bridge's would.
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(list));
        return spoken;
    }
};

// Each row is read as its title, a comma, its state, and then its service summary when that
// differs from the title. The test checks this in every language, first while the second
// environment is preparing and again after it is ready.
TEST_P(SpokenRowsTest, EachItemReadsItsRowsTitleStateAndServices)
{
    const SpokenRowsCase &c = GetParam();
    // The language is applied before the page is built, so every text the page creates is
    // translated.
    InterfaceTranslator::apply(app::InterfaceLanguage::resolve(c.language));
    const auto page = pageDuringAHeldCreation();
    // The environment being prepared is listed by a reload while its preparation still runs.
    ASSERT_EQ(m_definitions->definitions.size(), 1);
    writeEnvironment(m_definitions->definitions.first());
    // The activation signal makes the page reload, as ActivationReloads also shows, while the
    // preparation is still held.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(waitUntil([&page] { return page->findChild<QListWidget *>()->count() == 2; }));
    // Expected reading of the built-in row: its title and state joined by a comma, then its
    // summary after the bar that spokenItems adds.
    const QString builtIn
        = QStringLiteral("Apache + PHP 8.3, ") + c.ready + QStringLiteral(" | Apache · PHP 8.3");
    // A custom environment is titled with its services, so they are read once.
    const QString custom = QStringLiteral("Apache · PHP 8.5.9 · MySQL 8.4.11, ");
    EXPECT_EQ(page->findChild<QListWidget *>()->accessibleName(), c.list);
    EXPECT_EQ(spokenItems(*page), (QStringList{builtIn, custom + c.preparing}));

    m_preparation->release();
    // The button comes back on only when the preparation has ended. settle() then lets the rows
    // refresh before they are read again.
    ASSERT_TRUE(waitUntil([&page] { return newEnvironment(*page)->isEnabled(); }));
    settle();
    EXPECT_EQ(spokenItems(*page), (QStringList{builtIn, custom + c.ready}));
}

INSTANTIATE_TEST_SUITE_P(Languages,
                         SpokenRowsTest,
                         ::testing::Values(SpokenRowsCase{"English",
                                                          QStringLiteral("english"),
                                                          QStringLiteral("Ready"),
                                                          QStringLiteral("Preparing"),
                                                          QStringLiteral("Environments")},
                                           SpokenRowsCase{"Ukrainian",
                                                          QStringLiteral("ukrainian"),
                                                          QStringLiteral("Готове"),
                                                          QStringLiteral("Готується"),
                                                          QStringLiteral("Середовища")}),
                         testing::CaseName());

// Showing the page loads once. An activation signal from the application loads again and picks up
// an environment written in between, which becomes the selection.
TEST_F(EnvironmentsViewTest, ActivationReloads)
{
    const auto page = makePage();
    page->show();
    ASSERT_TRUE(waitUntil([this] { return m_definitions->loads == 1; }));
    writeEnvironment(QStringLiteral("nginx-php-8.4"));
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    ASSERT_TRUE(waitUntil([&page] { return page->selection() == u"nginx-php-8.4"; }));
    EXPECT_EQ(m_definitions->loads, 2);
}

} // namespace
} // namespace tavolen::ui
