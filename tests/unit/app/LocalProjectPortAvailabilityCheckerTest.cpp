/*
 * Tests that the checker reports a local TCP port as taken while a QTcpServer listens on it and as
 * free after the server closes, and that ports outside 1 to 65535 are never available.
 */
#include "app/LocalProjectPortAvailabilityChecker.h"

#include "support/RunSync.h"

#include <QHostAddress>
#include <QTcpServer>

#include <gtest/gtest.h>

namespace tavolen::app {

namespace {

TEST(LocalProjectPortAvailabilityChecker, APortIsTakenWhileSomethingListensOnIt)
{
    LocalProjectPortAvailabilityChecker checker;
    QTcpServer listener;
    // Listening without a port lets the system choose a free one, read back below.
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    const qint64 port = listener.serverPort();

    EXPECT_FALSE(testing::runSync(checker.isAvailable(port)));
    listener.close();
    EXPECT_TRUE(testing::runSync(checker.isAvailable(port)));
    // The check itself leaves the port free.
    EXPECT_TRUE(testing::runSync(checker.isAvailable(port)));
}

TEST(LocalProjectPortAvailabilityChecker, PortsOutsideTheRangeAreNeverAvailable)
{
    LocalProjectPortAvailabilityChecker checker;
    EXPECT_FALSE(testing::runSync(checker.isAvailable(0)));
    EXPECT_FALSE(testing::runSync(checker.isAvailable(-1)));
    // One past the largest TCP port number, 65535.
    EXPECT_FALSE(testing::runSync(checker.isAvailable(65536)));
}

} // namespace

} // namespace tavolen::app
