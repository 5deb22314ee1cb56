/*
 * Checks the names ContainerNetworkNames::of derives from a container identifier. The namespace
 * name is the identifier itself, its path lies under /run/netns, and the host interface name is a
 * fixed 15-character string starting with "tvl". Each identifier gets its own interface name.
 * Identifiers that are empty, path-like, start with a dash, hold whitespace or non-ASCII
 * characters, or run past 128 characters are refused with NetworkError.
 */
#include "containers/ContainerNetworkNames.h"

#include "containers/NetworkError.h"

#include "support/PrintTo.h"

#include <QSet>

#include <gtest/gtest.h>

namespace tavolen::containers {

namespace {

// Changing the derivation would strand the interfaces of containers made before an upgrade:
// these values are fixed.
TEST(ContainerNetworkNames, AreFixedShortAndDistinctPerContainer)
{
    const QString application = QStringLiteral("tavolen-3f2504e0-4f89-11d3-9a0c-0305e82c3301");
    const ContainerNetworkNames names = ContainerNetworkNames::of(application);
    EXPECT_EQ(names.namespaceName, application);
    EXPECT_EQ(names.namespacePath, QStringLiteral("/run/netns/") + application);
    EXPECT_EQ(names.hostInterface, QStringLiteral("tvl3dedba21fbda"));
    EXPECT_EQ(ContainerNetworkNames::of(application + QStringLiteral("-https")).hostInterface,
              QStringLiteral("tvlc98b16fec6b2"));
    EXPECT_EQ(ContainerNetworkNames::of(QStringLiteral("abc")).hostInterface,
              QStringLiteral("tvla2190541574b"));

    QSet<QString> interfaces;
    // Four identifiers that differ only by suffix must give four distinct interface names of the
    // same length, so containers of one application never share an interface.
    for (const char *suffix : {"", "-https", "-node", "-database"}) {
        const QString id = application + QString::fromLatin1(suffix);
        const QString name = ContainerNetworkNames::of(id).hostInterface;
        EXPECT_EQ(name.size(), 15);
        // Deriving twice from the same identifier must give the same name; nothing random or
        // time-based may enter.
        EXPECT_EQ(name, ContainerNetworkNames::of(id).hostInterface);
        interfaces.insert(name);
    }
    EXPECT_EQ(interfaces.size(), 4);
}

class InvalidContainerIdentifier : public ::testing::TestWithParam<const char *>
{};

TEST_P(InvalidContainerIdentifier, IsRefused)
{
    try {
        (void)ContainerNetworkNames::of(QString::fromUtf8(GetParam()));
        FAIL() << "accepted";
    } catch (const NetworkError &error) {
        EXPECT_EQ(error.errorCase(), NetworkError::Case::InvalidContainerIdentifier);
        EXPECT_TRUE(error.description().startsWith(QStringLiteral("The container identifier")));
    }
}

// Covers an empty identifier, dot paths, a slash, a leading dash, a space, a tab, and a UTF-8
// accented letter.
INSTANTIATE_TEST_SUITE_P(
    Table,
    InvalidContainerIdentifier,
    ::testing::Values(
        "", ".", "..", "../etc", "a/b", "-leading-dash", "with space", "tab\there", "caf\xc3\xa9"));

TEST(ContainerNetworkNames, RefusesIdentifiersOverOneHundredTwentyEightCharacters)
{
    // 128 characters is the longest identifier accepted; one more is refused.
    EXPECT_NO_THROW((void)ContainerNetworkNames::of(QString(128, QLatin1Char('a'))));
    EXPECT_THROW((void)ContainerNetworkNames::of(QString(129, QLatin1Char('a'))), NetworkError);
}

} // namespace

} // namespace tavolen::containers
