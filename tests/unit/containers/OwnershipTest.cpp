#include "containers/ImageStore.h"
#include "containers/RegistryClient.h"

#include "support/FakeRegistry.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QDirIterator>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace tavolen::containers {

namespace {

constexpr uid_t userId = 65534; // nobody
constexpr gid_t groupId = 65534;

} // namespace

// Run as root, everything the stores create under a user's runtime directory is that user's.
TEST(StoreOwnership, FilesUnderTheRuntimeDirectoryBelongToItsOwner)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    testing::TemporaryFolder folder;
    const QString runtime = folder.filePath(QStringLiteral("Runtime"));
    ASSERT_TRUE(QDir().mkpath(runtime));
    ASSERT_EQ(::chown(QFile::encodeName(runtime).constData(), userId, groupId), 0);

    testing::FakeRegistry registry;
    registry.addImage(QStringLiteral("tests/app"), QStringLiteral("1"), {"one", "two"});
    RegistryClient::Options options;
    options.platform = {QStringLiteral("linux"), QStringLiteral("amd64"), {}};
    const ImageStore images(runtime + QStringLiteral("/images"),
                            ContentStore(runtime + QStringLiteral("/content")),
                            std::make_shared<RegistryClient>(options));
    testing::runSync(
        images.pull(core::ImageReference::parse(registry.host() + QStringLiteral("/tests/app:1"))));

    int checked = 0;
    QDirIterator entries(runtime,
                         QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        struct stat status
        {};
        ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &status), 0);
        EXPECT_EQ(status.st_uid, userId) << path.toStdString();
        EXPECT_EQ(status.st_gid, groupId) << path.toStdString();
        ++checked;
    }
    EXPECT_GE(checked, 10); // folders, four blobs and the index
}

} // namespace tavolen::containers
