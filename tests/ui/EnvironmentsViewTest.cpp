#include "ui/EnvironmentsView.h"

#include "ui/EnvironmentDetailView.h"
#include "ui/EnvironmentRowView.h"

#include "ShellFixture.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"

#include <QAbstractButton>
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
        writeEnvironment(QStringLiteral("apache-php-8.3"));
        auto page = makePage();
        page->show();
        EXPECT_TRUE(waitUntil([&page] { return page->selection().has_value(); }));
        m_preparation->hold();
        m_preparation->onPrepared = [this](const core::EnvironmentDefinition &definition) {
            writeEnvironment(definition);
        };
        page->showCreateEnvironment();
        page->findChild<CreateEnvironmentView *>()
            ->findChild<QPushButton *>(QStringLiteral("create"))
            ->click();
        EXPECT_TRUE(waitUntil([this] { return !m_preparation->prepared.isEmpty(); }));
        return page;
    }

    static QString detailName(const EnvironmentsView &page)
    {
        if (auto *detail = page.findChild<EnvironmentDetailView *>()) {
            return detail->findChild<QLabel *>(QStringLiteral("environment-title"))->text();
        }
        for (const char *name : {"selection-empty", "list-empty"}) {
            if (page.findChild<QWidget *>(QString::fromLatin1(name))) {
                return QString::fromLatin1(name);
            }
        }
        return {};
    }

    static QPushButton *newEnvironment(const EnvironmentsView &page)
    {
        return page.findChild<QPushButton *>(QStringLiteral("new-environment"));
    }
};

TEST_F(EnvironmentsViewTest, WithNoEnvironmentTheListIsEmpty)
{
    const auto page = makePage();
    page->show();
    ASSERT_TRUE(waitUntil([this] { return m_definitions->loads > 0; }));
    settle();
    EXPECT_EQ(page->selection(), std::nullopt);
    EXPECT_EQ(page->findChild<QListWidget *>()->count(), 0);
    EXPECT_EQ(detailName(*page), u"list-empty");
}

TEST_F(EnvironmentsViewTest, TheFirstReloadSelectsTheFirstEnvironment)
{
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
    page->setSelection(c.before);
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

TEST_F(EnvironmentsViewTest, AnUnlistedSelectionShowsTheNoSelectionView)
{
    writeEnvironment(QStringLiteral("apache-php-8.4"));
    const auto page = makePage();
    runSync(page->reloadPreservingSelection());
    page->setSelection(QStringLiteral("custom-not-listed"));
    EXPECT_EQ(detailName(*page), u"selection-empty");
}

TEST_F(EnvironmentsViewTest, ACreatedEnvironmentIsListedAndSelectedWhileTheButtonWaits)
{
    const auto page = pageDuringAHeldCreation();
    QPointer<CreateEnvironmentView> watched(page->findChild<CreateEnvironmentView *>());
    ASSERT_FALSE(watched.isNull());
    ASSERT_FALSE(m_preparation->prepared.isEmpty());
    EXPECT_FALSE(newEnvironment(*page)->isEnabled());
    const QString id = m_preparation->prepared.first();

    m_preparation->release();
    ASSERT_TRUE(waitUntil([&watched] { return watched.isNull() || !watched->isVisible(); }));
    settle();
    EXPECT_TRUE(newEnvironment(*page)->isEnabled());
    EXPECT_EQ(page->selection(), id);
    EXPECT_EQ(page->findChild<QListWidget *>()->count(), 2);
    EXPECT_EQ(detailName(*page), u"Apache · PHP 8.5.9 · MySQL 8.4.11");
}

TEST_F(EnvironmentsViewTest, APageBuiltAgainDuringAPreparationShowsItAndKeepsTheButtonOff)
{
    auto page = pageDuringAHeldCreation();
    ASSERT_FALSE(m_preparation->prepared.isEmpty());
    const QString id = m_preparation->prepared.first();

    // The user goes to another page and comes back: the page and its model are new.
    page.reset();
    settle();
    page = makePage();
    page->show();
    ASSERT_TRUE(waitUntil([&page] { return page->selection().has_value(); }));
    EXPECT_FALSE(newEnvironment(*page)->isEnabled());
    EXPECT_EQ(page->viewModel().creatingEnvironmentID(), id);
    page->showCreateEnvironment();
    EXPECT_EQ(page->findChild<CreateEnvironmentView *>(), nullptr);

    m_preparation->release();
    ASSERT_TRUE(waitUntil([&page] { return newEnvironment(*page)->isEnabled(); }));
    ASSERT_TRUE(waitUntil([&page] { return page->findChild<QListWidget *>()->count() == 2; }));
    EXPECT_EQ(m_preparation->prepared, QStringList{id});
}

TEST_F(EnvironmentsViewTest, TheButtonComesBackAfterAFailedPreparation)
{
    const auto page = makePage();
    page->show();
    m_preparation->failure = QStringLiteral("Tavolen Runtime Service is not running.");
    page->showCreateEnvironment();
    auto *sheet = page->findChild<CreateEnvironmentView *>();
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<QPushButton *>(QStringLiteral("create"))->click();
    ASSERT_TRUE(waitUntil([sheet] { return sheet->errorMessage().has_value(); }));
    EXPECT_TRUE(newEnvironment(*page)->isEnabled());
    EXPECT_EQ(*sheet->errorMessage(), u"Tavolen Runtime Service is not running.");
}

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
