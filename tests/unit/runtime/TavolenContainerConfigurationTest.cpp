/*
 * Tests the container configuration step. It covers stableMACAddress, which derives an interface
 * address from a container identifier and an interface index, and configure, which overlays a
 * TavolenContainerSpecification on the configuration taken from an image. imageConfiguration and
 * specification build a shared baseline that the tests vary one field at a time. Together they
 * check resources, host name, init, MAC addresses, how arguments and environment are replaced or
 * merged, and when a bind mount is added.
 */
#include "runtime/TavolenContainerConfiguration.h"

#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <gtest/gtest.h>

namespace tavolen::runtime {

namespace {

struct MACCase
{
    const char *name;
    const char *containerID;
    qint64 interfaceIndex;
    const char *address;
};

class StableMACAddress : public ::testing::TestWithParam<MACCase>
{};

TEST_P(StableMACAddress, HashesIdentifierAndIndex)
{
    // Compares the colon-separated text form of the derived address with the expected one.
    EXPECT_EQ(stableMACAddress(QString::fromUtf8(GetParam().containerID), GetParam().interfaceIndex)
                  .text(),
              QString::fromLatin1(GetParam().address));
}

// Worked out with a separate script: FNV-1a 64 over the UTF-8 bytes, low 48 bits, first byte
// (b & 0xfc) | 0x02.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    StableMACAddress,
    ::testing::Values(MACCase{"FirstInterface", "abc", 0, "66:2d:76:e2:85:a9"},
                      MACCase{"SecondInterface", "abc", 1, "66:2d:76:e2:83:f6"},
                      MACCase{"EmptyIdentifier", "", 0, "16:07:b4:da:01:c7"},
                      MACCase{"NonAsciiIdentifierInUtf8", "caf\xc3\xa9", 0, "e2:d1:d4:d1:cf:7b"},
                      MACCase{"ApplicationContainer",
                              "tavolen-6f9619ff-8b86-d011-b42d-00c04fc964ff",
                              0,
                              "be:73:93:91:b9:c9"}),
    testing::CaseName());

TEST(StableMACAddress, IsAlwaysALocallyAdministeredUnicastAddress)
{
    QSet<QString> seen;
    for (int container = 0; container < 256; ++container) {
        for (qint64 index = 0; index < 4; ++index) {
            const MACAddress address
                = stableMACAddress(QStringLiteral("tavolen-%1").arg(container), index);
            // Over 256 identifiers with 4 interfaces each, every address must have the low two
            // bits of its first byte equal to 0x02: bit 0 clear for unicast and bit 1 set for
            // locally administered.
            EXPECT_EQ(address.bytes[0] & 0x03, 0x02) << address.text().toStdString();
            seen.insert(address.text());
        }
    }
    // All 1024 texts differ, so no collision occurs in this range.
    EXPECT_EQ(seen.size(), 256 * 4) << "no two interfaces share an address here";
}

ContainerConfiguration imageConfiguration(int interfaceCount)
{
    ContainerConfiguration configuration;
    configuration.arguments
        = {QStringLiteral("docker-php-entrypoint"), QStringLiteral("apache2-foreground")};
    configuration.environment = {QStringLiteral("PATH=/usr/local/bin:/usr/bin"),
                                 QStringLiteral("HOME=/root"),
                                 QStringLiteral("PHP_VERSION=8.4.11")};
    configuration.workingDirectory = QStringLiteral("/var/www/html");
    for (int index = 0; index < interfaceCount; ++index) {
        configuration.interfaces.append(ContainerNetworkInterface{
            QStringLiteral("10.77.0.%1").arg(index + 2), 24, QStringLiteral("10.77.0.1"), {}});
    }
    return configuration;
}

// The id abc matches the FirstInterface and SecondInterface cases, so configure must give the same
// MACs as the table above; 1073741824 bytes is 1 GiB.
TavolenContainerSpecification specification()
{
    TavolenContainerSpecification specification;
    specification.id = QStringLiteral("abc");
    specification.cpus = 2;
    specification.memoryInBytes = 1073741824;
    specification.guestDirectory = QStringLiteral("/var/www/html");
    specification.networking = true;
    return specification;
}

TEST(ConfigurationStep, SetsResourcesHostNameInitAndStableMACs)
{
    ContainerConfiguration configuration = imageConfiguration(2);
    configure(configuration, specification());

    EXPECT_EQ(configuration.cpus, 2);
    // 1 GiB as an unsigned byte count, carried over unchanged from the specification.
    EXPECT_EQ(configuration.memoryInBytes, 1073741824U);
    EXPECT_EQ(configuration.hostname, u"abc");
    // runsUnderInit ends up set although neither the image nor the specification set it.
    EXPECT_TRUE(configuration.runsUnderInit);
    ASSERT_EQ(configuration.interfaces.size(), 2);
    EXPECT_EQ(configuration.interfaces[0].macAddress, QStringLiteral("66:2d:76:e2:85:a9"));
    EXPECT_EQ(configuration.interfaces[1].macAddress, QStringLiteral("66:2d:76:e2:83:f6"));
    // configure sets only the MAC on each interface; the address from the image is kept.
    EXPECT_EQ(configuration.interfaces[1].ipv4Address, u"10.77.0.3") << "the rest stays";

    ContainerConfiguration withoutNetwork = imageConfiguration(0);
    configure(withoutNetwork, specification());
    // With no interfaces there is nothing to give a MAC to, and none are added even though
    // networking is on.
    EXPECT_TRUE(withoutNetwork.interfaces.isEmpty());
}

struct ArgumentsCase
{
    const char *name;
    std::optional<QStringList> arguments;
    QStringList expected;
};

class ConfigurationStepArguments : public ::testing::TestWithParam<ArgumentsCase>
{};

// An absent list keeps the image's arguments; any present list, even an empty one, replaces them.
TEST_P(ConfigurationStepArguments, ReplaceTheImagesOnlyWhenPresent)
{
    TavolenContainerSpecification subject = specification();
    subject.arguments = GetParam().arguments;
    ContainerConfiguration configuration = imageConfiguration(1);
    configure(configuration, subject);
    EXPECT_EQ(configuration.arguments, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    ConfigurationStepArguments,
    ::testing::Values(ArgumentsCase{"Absent",
                                    std::nullopt,
                                    {QStringLiteral("docker-php-entrypoint"),
                                     QStringLiteral("apache2-foreground")}},
                      ArgumentsCase{"Empty", QStringList(), {}},
                      ArgumentsCase{
                          "Given",
                          QStringList{
                              QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("x")},
                          {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("x")}}),
    testing::CaseName());

struct EnvironmentCase
{
    const char *name;
    QStringList image;
    QMap<QString, QString> specification;
    QStringList expected;
};

class ConfigurationStepEnvironment : public ::testing::TestWithParam<EnvironmentCase>
{};

// Variables from the specification go to the end in name order, after the image's entries for
// other names; the image's entries for names the specification sets are dropped.
TEST_P(ConfigurationStepEnvironment, MergesTheSpecificationsVariables)
{
    ContainerConfiguration configuration = imageConfiguration(0);
    configuration.environment = GetParam().image;
    TavolenContainerSpecification subject = specification();
    subject.environment = GetParam().specification;
    configure(configuration, subject);
    EXPECT_EQ(configuration.environment, GetParam().expected);
}

// QMap iterates by key, which is why DB_HOST comes before HOME in the first case whatever order
// they are written in. In the fourth case, an entry's name is its first non-empty piece between
// equals signs, so KEY, =KEY=x and KEY=a=b all count as KEY and go, while KEYS=1, the empty entry
// and = stay.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    ConfigurationStepEnvironment,
    ::testing::Values(
        EnvironmentCase{"SpecificationVariablesEndSortedAndReplaceTheImages",
                        {QStringLiteral("PATH=/usr/bin"), QStringLiteral("HOME=/root")},
                        {{QStringLiteral("HOME"), QStringLiteral("/home/www")},
                         {QStringLiteral("DB_HOST"), QStringLiteral("10.77.0.9")}},
                        {QStringLiteral("PATH=/usr/bin"),
                         QStringLiteral("DB_HOST=10.77.0.9"),
                         QStringLiteral("HOME=/home/www")}},
        EnvironmentCase{"SameValueStillMovesToTheEnd",
                        {QStringLiteral("DB_HOST=db"), QStringLiteral("PATH=/usr/bin")},
                        {{QStringLiteral("DB_HOST"), QStringLiteral("db")}},
                        {QStringLiteral("PATH=/usr/bin"), QStringLiteral("DB_HOST=db")}},
        EnvironmentCase{
            "EmptySpecificationLeavesTheImagesListExactly",
            {QStringLiteral("B=2"), QStringLiteral("A=1"), QStringLiteral("A=1"), QString()},
            {},
            {QStringLiteral("B=2"), QStringLiteral("A=1"), QStringLiteral("A=1"), QString()}},
        EnvironmentCase{
            "EntryNamesByTheirFirstNonEmptyPiece",
            {QStringLiteral("KEY"),
             QStringLiteral("=KEY=x"),
             QStringLiteral("KEYS=1"),
             QStringLiteral("KEY=a=b"),
             QString(),
             QStringLiteral("=")},
            {{QStringLiteral("KEY"), QStringLiteral("v")}},
            {QStringLiteral("KEYS=1"), QString(), QStringLiteral("="), QStringLiteral("KEY=v")}},
        EnvironmentCase{
            "ValuesKeepTheirEqualsSigns",
            {QStringLiteral("Z=1")},
            {{QStringLiteral("QUERY"), QStringLiteral("a=b")}, {QStringLiteral("A"), QString()}},
            {QStringLiteral("Z=1"), QStringLiteral("A="), QStringLiteral("QUERY=a=b")}}),
    testing::CaseName());

TEST(ConfigurationStep, BindsTheSharedFolderAtTheGuestDirectory)
{
    TavolenContainerSpecification subject = specification();
    ContainerConfiguration unshared = imageConfiguration(1);
    configure(unshared, subject);
    EXPECT_TRUE(unshared.mounts.isEmpty()) << "the guest directory alone adds nothing";

    subject.sharedDirectory = QUrl::fromLocalFile(QStringLiteral("/home/ada/Sites/shop"));
    ContainerConfiguration shared = imageConfiguration(1);
    configure(shared, subject);
    ASSERT_EQ(shared.mounts.size(), 1);
    // The shared folder's local path is bound at the guest directory, with the mount's last field
    // left empty.
    EXPECT_EQ(shared.mounts[0],
              (ContainerMount{QStringLiteral("bind"),
                              QStringLiteral("/home/ada/Sites/shop"),
                              QStringLiteral("/var/www/html"),
                              {}}));
}

} // namespace

} // namespace tavolen::runtime
