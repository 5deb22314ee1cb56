// The projects screens against real things: the LAN sheet's QR code read back by zbarimg, and
// the logs sheet reading boot logs through the application's own engine-backed runtime.
#include "app/ProjectLogsViewModel.h"
#include "composition/TavolenDefaultDevelopmentRuntime.h"
#include "core/CommandRunner.h"
#include "core/Files.h"
#include "ui/QRCodeView.h"

#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QApplication>
#include <QDir>
#include <QPainter>

#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <unistd.h>

namespace tavolen::ui {
namespace {

// What zbarimg reads in a picture: its text, or why it read nothing.
QString decoded(const QString &picture)
{
    // An empty path means zbarimg is not installed. The returned text then fails the comparison
    // with the address and says why.
    const QString program = core::findProgram(QStringLiteral("zbarimg"));
    if (program.isEmpty()) {
        return QStringLiteral("zbarimg is missing (Debian's zbar-tools)");
    }
    core::CommandOptions options;
    // Error output is kept apart, so only the decoded text is compared. --raw drops zbarimg's
    // symbology prefix and -q drops its summary.
    options.separateErrorOutput = true;
    options.deadline = testing::generousDeadline;
    const core::CommandResult result = testing::runSync(core::CommandRunner().run(
        program, {QStringLiteral("--raw"), QStringLiteral("-q"), picture}, options));
    // On failure the description is returned in place of text, so the EXPECT_EQ failure prints the
    // reason.
    return result.succeeded() ? result.output : result.failureDescription();
}

TEST(ProjectsScreensIntegrationTest, TheQRCodeReadsBackAsTheAddressShown)
{
    testing::TemporaryFolder pictures;
    for (const QString &address : {QStringLiteral("https://studio.local:8443"),
                                   QStringLiteral("https://ada-laptop-2.local:65535")}) {
        const QImage modules = qrCodeImage(address);
        ASSERT_FALSE(modules.isNull());
        // The quiet zone: four white modules on every side.
        for (int offset = 0; offset < 4; ++offset) {
            for (int along = 0; along < modules.width(); ++along) {
                EXPECT_EQ(qGray(modules.pixel(offset, along)), 255);
                EXPECT_EQ(qGray(modules.pixel(modules.width() - 1 - offset, along)), 255);
                EXPECT_EQ(qGray(modules.pixel(along, offset)), 255);
            }
        }
        const QString picture = pictures.filePath(QStringLiteral("code.png"));
        // qrCodeImage draws one pixel per module, as the quiet-zone check shows. Scaling by 6
        // makes each module a 6x6 block that zbarimg can read.
        ASSERT_TRUE(modules.scaled(modules.size() * 6).save(picture));
        EXPECT_EQ(decoded(picture), address);
    }
}

TEST(ProjectsScreensIntegrationTest, TheSheetsCodeIsBlackOnWhiteInADarkPalette)
{
    // The dark palette is set before the view is built and is put back right after the grab, so
    // later tests see the earlier palette.
    const QPalette previous = QApplication::palette();
    QPalette dark = previous;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, Qt::white);
    QApplication::setPalette(dark);
    QRCodeView view(220);
    const QString address = QStringLiteral("https://studio.local:8444");
    view.setText(address);
    const QImage drawn = view.grab().toImage();
    QApplication::setPalette(previous);
    EXPECT_EQ(drawn.size(), QSize(220, 220));
    // Opposite corners are white although Window is near black, so the view paints its own white
    // background around the code.
    EXPECT_EQ(drawn.pixelColor(0, 0), QColor(Qt::white));
    EXPECT_EQ(drawn.pixelColor(219, 219), QColor(Qt::white));

    testing::TemporaryFolder pictures;
    const QString picture = pictures.filePath(QStringLiteral("sheet.png"));
    ASSERT_TRUE(drawn.save(picture));
    EXPECT_EQ(decoded(picture), address);
}

class ProjectLogsReadingTest : public ::testing::Test
{
protected:
    ProjectLogsReadingTest()
    {
        m_project.id = QUuid::createUuid();
        m_project.name = QStringLiteral("Shop");
        m_project.directoryURL = QUrl::fromLocalFile(m_folder.filePath(QStringLiteral("Shop")));
        m_project.environmentID = QStringLiteral("apache-php-8.4");
    }

    // The boot log of the project's application container, where the engine keeps it.
    QString bootLog() const
    {
        // For the id {ABCD-...} this gives containers/tavolen-abcd-.../bootlog.log under the
        // images directory. The tests write there directly, so the name must match what the
        // runtime reads.
        return QDir(m_paths.imagesDirectory())
            .filePath(QStringLiteral("containers/tavolen-")
                      + m_project.id.toString(QUuid::WithoutBraces).toLower()
                      + QStringLiteral("/bootlog.log"));
    }

    testing::TemporaryFolder m_folder;
    core::TavolenRuntimePaths m_paths{m_folder.filePath(QStringLiteral("Runtime"))};
    core::Project m_project;
    // The application's own default collaborators run over the temporary paths, so the log is read
    // the way the application reads it.
    std::shared_ptr<runtime::DevelopmentRuntime> m_runtime
        = std::make_shared<runtime::TavolenDevelopmentRuntime>(
            composition::defaultDevelopmentRuntimeCollaborators(m_paths));
};

TEST_F(ProjectLogsReadingTest, AContainerThatNeverRanHasAnEmptyLog)
{
    app::ProjectLogsViewModel model(m_project, m_runtime);
    testing::runSync(model.refresh());
    // When there is no log file, the result is empty contents and no error.
    EXPECT_EQ(model.contents(), QString());
    EXPECT_EQ(model.errorMessage(), std::nullopt);
}

TEST_F(ProjectLogsReadingTest, TheLastTwoHundredLinesAreShown)
{
    QStringList lines;
    for (int line = 1; line <= 250; ++line) {
        lines.append(QStringLiteral("line %1").arg(line));
    }
    QDir().mkpath(QFileInfo(bootLog()).absolutePath());
    core::writeFileAtomically(bootLog(), lines.join(u'\n').toUtf8());
    app::ProjectLogsViewModel model(m_project, m_runtime);
    testing::runSync(model.refresh());
    EXPECT_EQ(model.contents(), lines.mid(50).join(u'\n'));
}

TEST_F(ProjectLogsReadingTest, ALogTheUserCannotReadIsAnErrorWithItsReasonNotAnEmptyLog)
{
    QDir().mkpath(QFileInfo(bootLog()).absolutePath());
    core::writeFileAtomically(bootLog(), "secret");
    ASSERT_TRUE(QFile::setPermissions(bootLog(), QFile::ReadOwner | QFile::WriteOwner));
    app::ProjectLogsViewModel model(m_project, m_runtime);
    if (::geteuid() == 0) {
        // Root reads everything: the read is made with the file rights of another user, as the
        // application reads a log that a root-run container left owner-only.
        ::setfsuid(65534);
        testing::runSync(model.refresh());
        ::setfsuid(0);
    } else {
        // With only write permission left, even the owner cannot read the file.
        ASSERT_TRUE(QFile::setPermissions(bootLog(), QFile::WriteOwner));
        testing::runSync(model.refresh());
    }
    // An unreadable log must show as an error that carries the system's text for EACCES, unlike a
    // missing file, which shows as empty.
    EXPECT_EQ(model.contents(), QString());
    ASSERT_TRUE(model.errorMessage());
    EXPECT_TRUE(model.errorMessage()->contains(core::systemReason(EACCES)))
        << model.errorMessage()->toStdString();
}

} // namespace
} // namespace tavolen::ui
