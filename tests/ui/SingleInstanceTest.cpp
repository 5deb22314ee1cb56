/*
 * Tests the single-instance guard on a socket path in a temporary folder. The first claim
 * succeeds, and each later claim on the same path fails after emitting activationRequested in the
 * first instance. A stale file at the path is replaced, and a lock held by an instance that never
 * answers makes the claim throw.
 */
#include "ui/SingleInstance.h"

#include "core/Error.h"

#include "support/Polling.h"
#include "support/PrintTo.h"
#include "support/RunSync.h"
#include "support/TemporaryFolder.h"

#include <QFile>

#include <gtest/gtest.h>

namespace tavolen::ui {
namespace {

using namespace std::chrono_literals;
using testing::runSync;

class SingleInstanceTest : public ::testing::Test
{
protected:
    QString socketPath() const { return m_folder.filePath(QStringLiteral("tavolen.instance")); }

    testing::TemporaryFolder m_folder;
};

TEST_F(SingleInstanceTest, ALaterLaunchAsksTheFirstToShowItself)
{
    SingleInstance first(socketPath());
    int requests = 0;
    // Counting emissions shows that each later launch sends exactly one request.
    QObject::connect(&first, &SingleInstance::activationRequested, [&requests] { ++requests; });
    EXPECT_TRUE(runSync(first.claim()));

    // The later instances are given explicit, short timing so that the test runs quickly.
    SingleInstance second(socketPath(), SingleInstanceTiming{testing::generousDeadline, 10ms});
    EXPECT_FALSE(runSync(second.claim()));
    EXPECT_EQ(requests, 1);
    SingleInstance third(socketPath(), SingleInstanceTiming{testing::generousDeadline, 10ms});
    EXPECT_FALSE(runSync(third.claim()));
    EXPECT_EQ(requests, 2);
}

TEST_F(SingleInstanceTest, ASocketLeftByACrashedInstanceIsReplaced)
{
    m_folder.write(QStringLiteral("tavolen.instance"), "left over");
    SingleInstance instance(socketPath());
    EXPECT_TRUE(runSync(instance.claim()));
    // Neither read nor write permission for other users may remain on the replaced socket.
    EXPECT_EQ(QFileInfo(socketPath()).permissions() & (QFile::ReadOther | QFile::WriteOther), 0);
}

TEST_F(SingleInstanceTest, AFirstInstanceThatDoesNotAnswerIsAnError)
{
    // Holding the lock beside the socket path, with nothing listening on the socket, looks like a
    // first instance that never answers.
    QLockFile held(socketPath() + QStringLiteral(".lock"));
    ASSERT_TRUE(held.tryLock(0));
    SingleInstance late(socketPath(), SingleInstanceTiming{50ms, 10ms});
    // With a 50 ms timing, the claim gives up quickly and reports the failure as core::Error.
    EXPECT_THROW(runSync(late.claim()), core::Error);
}

} // namespace
} // namespace tavolen::ui
