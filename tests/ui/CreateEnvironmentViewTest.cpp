/*
 * Drives the environment creation sheet through its widgets, which it finds by object name, and
 * checks what the sheet offers and how it reacts. Each test opens a sheet on a shown parent
 * through open(). open() wires the creation callback to ScriptedCreation::run on the fixture's
 * m_script, so a test sets failure, failsStrangely or hold() before clicking create, and later
 * reads the drafts the sheet handed over. Catalog loads and creations are coroutines held back by
 * a started QPromise. A test finishes the promise and then polls with waitUntil or calls settle(),
 * because the sheet sees the result only once the awaited future resumes on a later event.
 */
#include "ui/CreateEnvironmentView.h"

#include "ShellFixture.h"
#include "support/PrintTo.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFuture>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPromise>
#include <QPushButton>

#include <qcoro/qcorofuture.h>

namespace tavolen::ui {
namespace {

using testing::settle;
using testing::waitUntil;

// An exception that derives from no standard type.
struct Strange
{};

// A creation callback whose calls wait for the test and then fail or succeed as it says.
struct ScriptedCreation
{
    // Every draft passed to run is appended here before the gate is awaited. A held creation has
    // therefore already recorded its draft, and the count equals the number of create clicks that
    // reached the callback.
    QList<core::EnvironmentBuildDraft> drafts;
    // When set, run throws core::Error with this text after the gate opens. It is checked before
    // failsStrangely, so it wins when both are set.
    std::optional<QString> failure;
    bool failsStrangely = false;
    // Null unless hold() was called. While it is set, each run waits on its future, and release()
    // sets it back to null.
    std::shared_ptr<QPromise<void>> gate;

    // Takes a raw pointer to the script, so the script must outlive every pending call. The draft
    // is taken by value, so the coroutine keeps its own copy across the wait.
    static QCoro::Task<QString> run(ScriptedCreation *script, core::EnvironmentBuildDraft draft)
    {
        script->drafts.append(draft);
        if (script->gate) {
            // The future holds the promise's shared state. The wait therefore ends when release()
            // finishes the promise, even though release() also drops the script's own pointer to
            // it.
            QFuture<void> released = script->gate->future();
            co_await released;
        }
        if (script->failure) {
            throw core::Error(*script->failure);
        }
        if (script->failsStrangely) {
            throw Strange{};
        }
        co_return QStringLiteral("custom-made");
    }

    // Must be called before the click that should be held. Starting the promise leaves its future
    // unfinished until release() calls finish().
    void hold()
    {
        gate = std::make_shared<QPromise<void>>();
        gate->start();
    }
    // Takes the promise out of gate before finishing it, so later runs skip the wait.
    // Precondition: hold() was called.
    void release() { std::exchange(gate, nullptr)->finish(); }
};

class CreateEnvironmentViewTest : public testing::ShellFixture
{
protected:
    // Shows the parent first, so the sheet opened as its child can become visible. The lambda
    // captures this, which binds every creation to m_script. The returned sheet is parented to
    // m_parent and may go away when it closes, so tests that outlive a close hold it in a
    // QPointer.
    CreateEnvironmentView *open(CreateEnvironmentView::CatalogLoader loader)
    {
        m_parent.show();
        auto *sheet = new CreateEnvironmentView(
            [this](core::EnvironmentBuildDraft draft) {
                return ScriptedCreation::run(&m_script, std::move(draft));
            },
            std::move(loader),
            &m_parent);
        sheet->open();
        return sheet;
    }

    // Uses the fixture's own catalog loader, so the sheet fills its lists from whatever that
    // loader yields.
    CreateEnvironmentView *open() { return open(m_services.loadVersionCatalog); }

    template<typename T>
    static T *part(const CreateEnvironmentView *sheet, const char *name)
    {
        return sheet->findChild<T *>(QString::fromLatin1(name));
    }

    // Collects each item's display text in order, so a whole combo box can be compared against one
    // list.
    static QStringList texts(const QComboBox *box)
    {
        QStringList list;
        for (int index = 0; index < box->count(); ++index) {
            list.append(box->itemText(index));
        }
        return list;
    }

    // Parent of every sheet this fixture opens, so sheets that are still open are deleted along
    // with it.
    QWidget m_parent;
    ScriptedCreation m_script;
};

TEST_F(CreateEnvironmentViewTest, OffersTheBuiltInListsAtFirst)
{
    CreateEnvironmentView *sheet = open();
    EXPECT_EQ(sheet->width(), 520);
    EXPECT_EQ(texts(part<QComboBox>(sheet, "web-server")),
              (QStringList{QStringLiteral("Apache"),
                           QStringLiteral("nginx"),
                           QStringLiteral("OpenLiteSpeed")}));
    // Items show the version in their text and keep the bare version as data, which findData in
    // the next test relies on.
    EXPECT_EQ(part<QComboBox>(sheet, "php")->currentText(), u"PHP 8.5.9");
    EXPECT_EQ(part<QComboBox>(sheet, "database")->currentText(), u"MySQL 8.4.11");
    EXPECT_EQ(part<QComboBox>(sheet, "database")->itemText(0), u"None");
    EXPECT_FALSE(part<QCheckBox>(sheet, "node")->isChecked());
    EXPECT_FALSE(part<QLabel>(sheet, "progress")->isVisible());
}

// Picking another web server swaps in that server's PHP versions and keeps the selection on the
// matching minor line: 8.4.24, chosen first, becomes 8.4 after the switch.
TEST_F(CreateEnvironmentViewTest, AnotherWebServerBringsItsPHPVersions)
{
    CreateEnvironmentView *sheet = open();
    auto *webServer = part<QComboBox>(sheet, "web-server");
    auto *php = part<QComboBox>(sheet, "php");
    // Selecting by data rather than by index keeps the test independent of list order.
    php->setCurrentIndex(php->findData(QStringLiteral("8.4.24")));
    webServer->setCurrentIndex(webServer->findData(QStringLiteral("openlitespeed")));
    EXPECT_EQ(sheet->state().phpVersion, u"8.4");
    EXPECT_EQ(texts(php),
              (QStringList{QStringLiteral("PHP 8.5"),
                           QStringLiteral("PHP 8.4"),
                           QStringLiteral("PHP 8.3"),
                           QStringLiteral("PHP 8.2")}));
    EXPECT_EQ(php->currentText(), u"PHP 8.4");
    // The database list is rebuilt as well, and the test expects it to drop every entry with the
    // prefix checked here.
    for (const QString &entry : texts(part<QComboBox>(sheet, "database"))) {
        EXPECT_FALSE(entry.startsWith(u"PostgreSQL")) << entry.toStdString();
    }
}

// Holds the catalog load on a gate, so the sheet first shows its built-in lists. Once released,
// the loaded snapshot (the fallback with its php and mysql lists replaced) takes their place.
TEST_F(CreateEnvironmentViewTest, TheLoadedCatalogReplacesTheBuiltInLists)
{
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    CreateEnvironmentView *sheet
        = open([gate]() -> QCoro::Task<core::EnvironmentVersionCatalogSnapshot> {
              QFuture<void> released = gate->future();
              co_await released;
              core::EnvironmentVersionCatalogSnapshot loaded
                  = core::EnvironmentVersionCatalogSnapshot::fallback();
              loaded.php = {QStringLiteral("8.5.10"), QStringLiteral("8.4.25")};
              loaded.mysql = {QStringLiteral("8.4.12")};
              co_return loaded;
          });
    // The user changes a selection before the catalog arrives.
    part<QCheckBox>(sheet, "node")->setChecked(true);
    // Finishing the promise resumes the loader coroutine on a later event, hence the waitUntil.
    gate->finish();
    // The first loaded PHP version becomes the selection, so the wait ends once 8.5.10 is current.
    ASSERT_TRUE(waitUntil([sheet] { return sheet->state().phpVersion == u"8.5.10"; }));
    EXPECT_EQ(part<QComboBox>(sheet, "php")->count(), 2);
    EXPECT_EQ(part<QComboBox>(sheet, "database")->currentText(), u"MySQL 8.4.12");
    // A choice made before the catalog arrived survives the rebuild of the lists.
    EXPECT_TRUE(sheet->state().includesNode);
}

TEST_F(CreateEnvironmentViewTest, AFailedCreationShowsItsTextAndCanBeRetried)
{
    m_script.failure = QStringLiteral(
        "This environment uses a component or a version that Tavolen does not support.");
    m_script.hold();
    CreateEnvironmentView *sheet = open();
    auto *create = part<QPushButton>(sheet, "create");
    auto *cancel = part<QPushButton>(sheet, "cancel");
    // Index 0 is None. The last check of this test sees the resulting draft as having two
    // components.
    part<QComboBox>(sheet, "database")->setCurrentIndex(0);
    create->click();

    EXPECT_TRUE(sheet->isCreating());
    EXPECT_FALSE(create->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(part<QLabel>(sheet, "progress")->isVisible());
    // Neither reject() nor close() may dismiss the sheet while it is creating, so it stays
    // visible.
    sheet->reject();
    sheet->close();
    EXPECT_TRUE(sheet->isVisible());

    // Releasing lets run throw. The alert appears on a later event, so it is polled for by object
    // name.
    m_script.release();
    QMessageBox *alert = nullptr;
    ASSERT_TRUE(waitUntil([&alert, sheet] {
        alert = sheet->findChild<QMessageBox *>(QStringLiteral("create-environment-error"));
        return alert != nullptr;
    }));
    EXPECT_EQ(alert->informativeText(), *m_script.failure);
    EXPECT_EQ(alert->text(), u"Could Not Create the Environment");
    EXPECT_FALSE(sheet->isCreating());
    EXPECT_TRUE(create->isEnabled());
    // The first button dismisses the alert, and settle() lets its handler run before errorMessage
    // is read.
    alert->buttons().first()->click();
    settle();
    EXPECT_EQ(sheet->errorMessage(), std::nullopt);
    EXPECT_EQ(part<QComboBox>(sheet, "database")->currentIndex(), 0);

    m_script.failure.reset();
    // The sheet may be deleted after a success, so it is watched through a QPointer that turns
    // null.
    QPointer<CreateEnvironmentView> watched(sheet);
    create->click();
    ASSERT_TRUE(waitUntil([&watched] { return watched.isNull() || !watched->isVisible(); }));
    // Both clicks reached the callback, because run appends the draft before it waits or throws.
    ASSERT_EQ(m_script.drafts.size(), 2);
    EXPECT_EQ(m_script.drafts[1].components.size(), 2);
}

// An exception of a type unrelated to core::Error ends in the same alert, and both buttons come
// back.
TEST_F(CreateEnvironmentViewTest, AnyFailureOfTheCreationEndsInTheAlert)
{
    m_script.failsStrangely = true;
    CreateEnvironmentView *sheet = open();
    part<QPushButton>(sheet, "create")->click();
    QMessageBox *alert = nullptr;
    ASSERT_TRUE(waitUntil([&alert, sheet] {
        alert = sheet->findChild<QMessageBox *>(QStringLiteral("create-environment-error"));
        return alert != nullptr;
    }));
    EXPECT_EQ(alert->text(), u"Could Not Create the Environment");
    EXPECT_FALSE(sheet->isCreating());
    EXPECT_TRUE(part<QPushButton>(sheet, "create")->isEnabled());
    EXPECT_TRUE(part<QPushButton>(sheet, "cancel")->isEnabled());
}

// The catalog loader is still waiting when the sheet is cancelled and deleted. Releasing it
// afterwards must let the coroutine run to its end with no sheet left to update.
TEST_F(CreateEnvironmentViewTest, ACatalogArrivingAfterTheSheetClosedChangesNothing)
{
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    bool loaded = false;
    QPointer<CreateEnvironmentView> sheet
        = open([gate, &loaded]() -> QCoro::Task<core::EnvironmentVersionCatalogSnapshot> {
              QFuture<void> released = gate->future();
              co_await released;
              loaded = true;
              co_return core::EnvironmentVersionCatalogSnapshot::fallback();
          });
    // Cancel removes the sheet once the event loop runs, hence settle() before the pointer is
    // checked.
    part<QPushButton>(sheet, "cancel")->click();
    settle();
    ASSERT_TRUE(sheet.isNull());
    gate->finish();
    // loaded turns true only when the coroutine resumes after the sheet is gone. The final
    // settle() lets any follow-up event run while the test is still alive.
    EXPECT_TRUE(waitUntil([&loaded] { return loaded; }));
    settle();
}

TEST_F(CreateEnvironmentViewTest, CancelClosesWithoutCreating)
{
    // Cancel ends the sheet without calling the creation callback, so drafts stays empty.
    QPointer<CreateEnvironmentView> sheet = open();
    part<QPushButton>(sheet, "cancel")->click();
    settle();
    EXPECT_TRUE(sheet.isNull());
    EXPECT_TRUE(m_script.drafts.isEmpty());
}

} // namespace
} // namespace tavolen::ui
