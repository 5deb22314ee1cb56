/*
 * Tests AddressLeases, which hands each container one IPv4 address from a subnet and keeps it
 * across calls and instances. The fixture keeps two temporary folders. One is a runtime root that
 * only holds container folders under images/containers. The other is a state folder holding the
 * lease table, network-leases.json, and one record per container under network-records. Tests read
 * those files back to check what was recorded, and delete or damage them to check that leases are
 * rebuilt. They also run several instances at once to check that no address is shared. The subnets
 * used are a /24 with 253 host addresses and a /29 with five.
 */
#include "containers/AddressLeases.h"

#include "containers/NetworkError.h"
#include "core/Files.h"

#include "support/PrintTo.h"
#include "support/TemporaryFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavolen::containers {

namespace {

// Parses dotted text into a QHostAddress for comparison with results.
QHostAddress ipv4(const char *text)
{
    return QHostAddress(QString::fromLatin1(text));
}

class AddressLeasesTest : public ::testing::Test
{
protected:
    // The user's runtime directory, which only holds the container folders.
    [[nodiscard]] QString root() const { return m_folder.path(); }
    // Root's state folder, which holds the leases.
    [[nodiscard]] QString state() const { return m_state.path(); }

    // A container's folder must exist under images/containers before acquire accepts it. The
    // identifier is returned so the call can be passed straight to acquire.
    QString makeContainer(const QString &id) const
    {
        const QString directory = root() + QStringLiteral("/images/containers/") + id;
        EXPECT_TRUE(QDir().mkpath(directory));
        return id;
    }

    // Reads the lease table from the state folder; invalid JSON yields an empty object.
    [[nodiscard]] QJsonObject table() const
    {
        return QJsonDocument::fromJson(m_state.read(QStringLiteral("network-leases.json")))
            .object();
    }

    // Reads the address field of one container's record in the state folder.
    [[nodiscard]] QString recorded(const QString &id) const
    {
        return QJsonDocument::fromJson(
                   m_state.read(QStringLiteral("network-records/%1.json").arg(id)))
            .object()
            .value(QStringLiteral("address"))
            .toString();
    }

    const Ipv4Subnet m_subnet = *Ipv4Subnet::parse(u"10.213.0.0/24");
    const Ipv4Subnet m_small = *Ipv4Subnet::parse(u"10.213.7.0/29"); // hosts .2 to .6

private:
    testing::TemporaryFolder m_folder;
    testing::TemporaryFolder m_state;
};

TEST_F(AddressLeasesTest, KeepsAnAddressPerContainerAndRecordsIt)
{
    AddressLeases leases(state(), root(), m_subnet);
    const QString web = makeContainer(QStringLiteral("tavolen-a"));
    const QString database = makeContainer(QStringLiteral("tavolen-a-database"));

    // Addresses start at .2 and rise in order of first acquisition; acquiring again returns the
    // same address.
    EXPECT_EQ(leases.acquire(web), ipv4("10.213.0.2"));
    EXPECT_EQ(leases.acquire(database), ipv4("10.213.0.3"));
    EXPECT_EQ(leases.acquire(web), ipv4("10.213.0.2"));

    EXPECT_EQ(recorded(web), QStringLiteral("10.213.0.2"));
    EXPECT_EQ(recorded(database), QStringLiteral("10.213.0.3"));
    EXPECT_EQ(table().value(QStringLiteral("subnet")).toString(), QStringLiteral("10.213.0.0/24"));
    EXPECT_EQ(leases.leaseOf(database), ipv4("10.213.0.3"));
    EXPECT_EQ(leases.leases().size(), 2);
    // recordedSubnet is static and reads the subnet straight from the state folder.
    EXPECT_EQ(AddressLeases::recordedSubnet(state()), m_subnet);
}

TEST_F(AddressLeasesTest, ReleaseForgetsTheLeaseAndAReleasedAddressComesLast)
{
    AddressLeases leases(state(), root(), m_small);
    for (const char *id : {"one", "two", "three"}) {
        leases.acquire(makeContainer(QString::fromLatin1(id)));
    }
    leases.release(QStringLiteral("one"));
    // Releasing an identifier that was never leased is expected to do nothing rather than throw.
    leases.release(QStringLiteral("never-leased"));
    EXPECT_EQ(leases.leaseOf(QStringLiteral("one")), std::nullopt);
    // Release also deletes the container's record file.
    EXPECT_FALSE(QFileInfo::exists(leases.recordPath(QStringLiteral("one"))));

    // .2 was released, but .5 and .6 are handed out before it comes round again.
    EXPECT_EQ(leases.acquire(makeContainer(QStringLiteral("four"))), ipv4("10.213.7.5"));
    EXPECT_EQ(leases.acquire(makeContainer(QStringLiteral("five"))), ipv4("10.213.7.6"));
    // Only after .6, the top of the range, does the search wrap to .2. Allocation continues round
    // the range from where it left off rather than taking the lowest free address.
    EXPECT_EQ(leases.acquire(makeContainer(QStringLiteral("six"))), ipv4("10.213.7.2"));
    // Every address is leased again: the released container has none to come back to.
    EXPECT_THROW(leases.acquire(QStringLiteral("one")), NetworkError);
}

TEST_F(AddressLeasesTest, HandsOutEveryHostAddressOnceThenFails)
{
    AddressLeases leases(state(), root(), m_subnet);
    QSet<QString> given;
    // 253 acquisitions fill every host address of the /24: .0, .1 and .255 are excluded, leaving
    // .2 to .254.
    for (int index = 0; index < 253; ++index) {
        const QHostAddress address
            = leases.acquire(makeContainer(QStringLiteral("container-%1").arg(index)));
        EXPECT_TRUE(m_subnet.isContainerAddress(address)) << address.toString().toStdString();
        given.insert(address.toString());
    }
    EXPECT_EQ(given.size(), 253);
    EXPECT_FALSE(given.contains(QStringLiteral("10.213.0.0")));
    EXPECT_FALSE(given.contains(QStringLiteral("10.213.0.1")));
    EXPECT_FALSE(given.contains(QStringLiteral("10.213.0.255")));
    try {
        leases.acquire(makeContainer(QStringLiteral("one-too-many")));
        FAIL() << "no error";
    } catch (const NetworkError &error) {
        EXPECT_EQ(error.errorCase(), NetworkError::Case::AddressesExhausted);
        EXPECT_EQ(error.description(),
                  QStringLiteral("No free container address is left in the network "
                                 "10.213.0.0/24."));
    }
    // container-7 was the eighth acquisition from .2, so it held .9. Releasing it frees exactly
    // that address for the next acquire.
    leases.release(QStringLiteral("container-7"));
    EXPECT_EQ(leases.acquire(QStringLiteral("one-too-many")), ipv4("10.213.0.9"));
}

TEST_F(AddressLeasesTest, LeasesSurviveANewInstance)
{
    {
        AddressLeases leases(state(), root(), m_subnet);
        leases.acquire(makeContainer(QStringLiteral("a")));
        leases.acquire(makeContainer(QStringLiteral("b")));
    }
    // A new instance reads the table from the state folder: b keeps .3 and the next new container
    // continues at .4.
    AddressLeases reopened(state(), root(), m_subnet);
    EXPECT_EQ(reopened.acquire(QStringLiteral("b")), ipv4("10.213.0.3"));
    EXPECT_EQ(reopened.acquire(makeContainer(QStringLiteral("c"))), ipv4("10.213.0.4"));
}

TEST_F(AddressLeasesTest, LostTableIsRebuiltFromTheContainerRecords)
{
    AddressLeases leases(state(), root(), m_subnet);
    leases.acquire(makeContainer(QStringLiteral("a")));
    leases.acquire(makeContainer(QStringLiteral("b")));
    // With the table gone, the next acquire rebuilds it from the per-container records, so c gets
    // .4 and a and b keep .2 and .3.
    ASSERT_TRUE(QFile::remove(leases.tablePath()));

    EXPECT_EQ(leases.acquire(makeContainer(QStringLiteral("c"))), ipv4("10.213.0.4"));
    EXPECT_EQ(leases.acquire(QStringLiteral("a")), ipv4("10.213.0.2"));
    EXPECT_EQ(leases.leaseOf(QStringLiteral("b")), ipv4("10.213.0.3"));
}

TEST_F(AddressLeasesTest, CorruptTableIsKeptAsideAndRebuilt)
{
    AddressLeases leases(state(), root(), m_subnet);
    leases.acquire(makeContainer(QStringLiteral("a")));
    // Truncated JSON makes the table unreadable. The expectations show the table is renamed with a
    // .corrupt suffix and rebuilt.
    core::writeFileAtomically(leases.tablePath(), "{\"leases\": [tru");
    // A damaged record of another container only loses that hint.
    core::writeFileAtomically(leases.recordPath(makeContainer(QStringLiteral("b"))), "\x01");

    // c gets .3 because a's record still holds .2, while b's damaged record gives no hint. So b is
    // later treated as new and given .4.
    EXPECT_EQ(leases.acquire(makeContainer(QStringLiteral("c"))), ipv4("10.213.0.3"));
    EXPECT_EQ(core::readFile(leases.tablePath() + QStringLiteral(".corrupt")),
              QByteArray("{\"leases\": [tru"));
    EXPECT_EQ(leases.leaseOf(QStringLiteral("a")), ipv4("10.213.0.2"));
    EXPECT_EQ(leases.acquire(QStringLiteral("b")), ipv4("10.213.0.4"));
}

TEST_F(AddressLeasesTest, MalformedAndDuplicateEntriesAreDropped)
{
    makeContainer(QStringLiteral("a"));
    makeContainer(QStringLiteral("b"));
    makeContainer(QStringLiteral("c"));
    makeContainer(QStringLiteral("e"));
    // Only a's entry is expected to survive. b repeats a's address, .1 is not a container address,
    // e's address lies outside the subnet, ../escape is not a valid identifier, and d's value is
    // not an address.
    core::writeFileAtomically(state() + QStringLiteral("/network-leases.json"),
                              R"({"subnet": "10.213.0.0/24", "next": 9, "leases": {
                                   "a": "10.213.0.5", "b": "10.213.0.5", "c": "10.213.0.1",
                                   "e": "10.99.0.7", "../escape": "10.213.0.6", "d": "bogus"}})");
    AddressLeases leases(state(), root(), m_subnet);
    const QMap<QString, QHostAddress> expected{{QStringLiteral("a"), ipv4("10.213.0.5")}};
    EXPECT_EQ(leases.leases(), expected);
    // The stored next value of 9 is kept, so the dropped containers are given .9, .10 and .11 in
    // turn.
    EXPECT_EQ(leases.acquire(QStringLiteral("b")), ipv4("10.213.0.9"));
    EXPECT_EQ(leases.acquire(QStringLiteral("c")), ipv4("10.213.0.10"));
    EXPECT_EQ(leases.acquire(QStringLiteral("e")), ipv4("10.213.0.11"));
}

TEST_F(AddressLeasesTest, ANewSubnetKeepsEachHostNumber)
{
    {
        AddressLeases leases(state(), root(), m_subnet);
        leases.acquire(makeContainer(QStringLiteral("a")));
        leases.acquire(makeContainer(QStringLiteral("b")));
    }
    const Ipv4Subnet moved = *Ipv4Subnet::parse(u"172.29.0.0/24");
    AddressLeases leases(state(), root(), moved);
    EXPECT_EQ(leases.acquire(QStringLiteral("b")), ipv4("172.29.0.3"));
    EXPECT_EQ(recorded(QStringLiteral("b")), QStringLiteral("172.29.0.3"));
    EXPECT_EQ(leases.leaseOf(QStringLiteral("a")), ipv4("172.29.0.2"));
    EXPECT_EQ(AddressLeases::recordedSubnet(state()), moved);
}

TEST_F(AddressLeasesTest, LeasesOfVanishedContainersAreReclaimedWhenNeeded)
{
    AddressLeases leases(state(), root(), m_small);
    for (int index = 0; index < 5; ++index) {
        leases.acquire(makeContainer(QStringLiteral("c%1").arg(index)));
    }
    // c0 to c4 hold .2 to .6, filling the /29. Removing c1's folder makes its lease reclaimable,
    // so late can only get c1's .3, and c1 loses its lease.
    ASSERT_TRUE(QDir(root() + QStringLiteral("/images/containers/c1")).removeRecursively());
    EXPECT_EQ(leases.acquire(makeContainer(QStringLiteral("late"))), ipv4("10.213.7.3"));
    EXPECT_EQ(leases.leaseOf(QStringLiteral("c1")), std::nullopt);
}

TEST_F(AddressLeasesTest, RefusesContainersWithoutDirectoryOrWithABadIdentifier)
{
    AddressLeases leases(state(), root(), m_subnet);
    try {
        leases.acquire(QStringLiteral("missing"));
        FAIL() << "no error";
    } catch (const NetworkError &error) {
        EXPECT_EQ(error.errorCase(), NetworkError::Case::ContainerDirectoryMissing);
    }
    // Identifiers containing a slash are refused by both acquire and release.
    EXPECT_THROW(leases.acquire(QStringLiteral("../../etc")), NetworkError);
    EXPECT_THROW(leases.release(QStringLiteral("a/b")), NetworkError);
    // No refused call writes the lease table.
    EXPECT_FALSE(QFileInfo::exists(leases.tablePath()));
}

TEST_F(AddressLeasesTest, ConcurrentAcquisitionNeverSharesAnAddress)
{
    // 8 threads with 12 containers each need 96 addresses, well within the 253 of the /24.
    constexpr int threads = 8;
    constexpr int perThread = 12;
    for (int thread = 0; thread < threads; ++thread) {
        for (int index = 0; index < perThread; ++index) {
            makeContainer(QStringLiteral("t%1-%2").arg(thread).arg(index));
        }
    }
    std::vector<QList<QHostAddress>> results(threads);
    std::vector<std::thread> workers;
    workers.reserve(threads);
    for (int thread = 0; thread < threads; ++thread) {
        workers.emplace_back([this, thread, &results] {
            // One instance per thread, as two owners of the same runtime directory would have.
            AddressLeases leases(state(), root(), m_subnet);
            for (int index = 0; index < perThread; ++index) {
                results[static_cast<std::size_t>(thread)].append(
                    leases.acquire(QStringLiteral("t%1-%2").arg(thread).arg(index)));
            }
        });
    }
    for (std::thread &worker : workers) {
        worker.join();
    }
    QSet<QString> distinct;
    for (const QList<QHostAddress> &addresses : results) {
        for (const QHostAddress &address : addresses) {
            distinct.insert(address.toString());
        }
    }
    EXPECT_EQ(distinct.size(), threads * perThread);
    // A fresh instance sees all 96 leases, so no thread's write of the table lost another's.
    EXPECT_EQ(AddressLeases(state(), root(), m_subnet).leases().size(), threads * perThread);
}

// What a user writes into their runtime directory (an earlier version kept the leases there)
// neither chooses an address nor is written by root.
TEST_F(AddressLeasesTest, NothingInTheRuntimeDirectoryDecidesAnAddress)
{
    const QString id = makeContainer(QStringLiteral("a"));
    const QByteArray userTable = R"({"subnet": "10.255.255.0/24", "next": 2,
                                     "leases": {"a": "10.255.255.53"}})";
    const QByteArray userRecord = R"({"address": "10.213.0.77"})";
    core::writeFileAtomically(root() + QStringLiteral("/network-leases.json"), userTable);
    core::writeFileAtomically(root() + QStringLiteral("/images/containers/a/network.json"),
                              userRecord);

    // Leases come only from the state folder, so a gets the first address, .2, despite the table
    // and record written under the root.
    AddressLeases leases(state(), root(), m_subnet);
    EXPECT_EQ(leases.acquire(id), ipv4("10.213.0.2"));
    EXPECT_EQ(AddressLeases::recordedSubnet(state()), m_subnet);
    leases.release(id);
    // Neither acquire nor release changed the files under the root.
    EXPECT_EQ(core::readFile(root() + QStringLiteral("/network-leases.json")), userTable);
    EXPECT_EQ(core::readFile(root() + QStringLiteral("/images/containers/a/network.json")),
              userRecord);
}

} // namespace

} // namespace tavolen::containers
