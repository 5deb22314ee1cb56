/*
 * Hands out container IPv4 host numbers and keeps them in a JSON table, with one record file per
 * container as a backup. Each public call takes one process-wide mutex and loads the table,
 * rebuilding it from the records when it is missing or corrupt. It changes the table in memory and
 * saves only when the Table's changed flag is set. acquire tries the existing lease, then the
 * record's address if nobody holds it, then reclaims leases of vanished containers and scans
 * round-robin from the cursor. Leases are kept as host numbers within the subnet and become
 * addresses only when saved or returned.
 */
#include "containers/AddressLeases.h"

#include "containers/ContainerNetworkNames.h"
#include "containers/NetworkError.h"
#include "core/Error.h"
#include "core/Files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

#include <sys/stat.h>

namespace tavolen::containers {

namespace {

// One lock for every instance: two objects over one table must not interleave their
// read-modify-write.
QMutex &leaseLock()
{
    // A function-local static is created once, on first use, and that initialisation is
    // thread-safe in C++.
    static QMutex lock;
    return lock;
}

const QString tableName = QStringLiteral("network-leases.json");
const QString recordFolder = QStringLiteral("network-records");
const QString corruptSuffix = QStringLiteral(".corrupt");
// Far more than any table or record of real containers takes.
constexpr qint64 largestTable = qint64{4} * 1024 * 1024;
// A record holds a single address string, so a few kilobytes bound it.
constexpr qint64 largestRecord = 4096;

// Relative to the runtime directory descriptor, which hasContainerDirectory queries.
QString containerFolder(const QString &containerId)
{
    return QStringLiteral("images/containers/") + containerId;
}

// The identifier becomes part of a file name. acquire and release validate it first, and
// rebuildFromRecords checks it with isValidContainerId before reading.
QString recordOf(const QString &containerId)
{
    return recordFolder + u'/' + containerId + QStringLiteral(".json");
}

// Turns the throwing validator into a test, so loops over file names and table keys can skip bad
// entries instead of aborting.
bool isValidContainerId(const QString &containerId)
{
    try {
        ContainerNetworkNames::validateContainerId(containerId);
        return true;
    } catch (const NetworkError &) {
        return false;
    }
}

// Yields nothing on any parse error and on a document whose top level is not an object, such as an
// array.
std::optional<QJsonObject> parseObject(const QByteArray &bytes)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

} // namespace

AddressLeases::AddressLeases(const QString &stateFolder,
                             const QString &runtimeDirectory,
                             Ipv4Subnet subnet)
    : AddressLeases(core::FolderDescriptor::open(stateFolder),
                    core::FolderDescriptor::open(runtimeDirectory),
                    subnet)
{}

AddressLeases::AddressLeases(core::FolderDescriptor stateFolder,
                             core::FolderDescriptor runtimeDirectory,
                             Ipv4Subnet subnet)
    : m_stateFolder(std::move(stateFolder))
    , m_runtimeDirectory(std::move(runtimeDirectory))
    , m_subnet(subnet)
{
    // At /30 the host part runs 0 to 3, so lastHost is 2 and exactly one container fits. At /31
    // lastHost would be 0, below firstHost, and the host count in acquire would wrap around.
    if (m_subnet.prefixLength() < 8 || m_subnet.prefixLength() > 30) {
        throw NetworkError(NetworkError::Case::InvalidConfiguration,
                           QStringLiteral("The container network %1 is not between /8 and /30.")
                               .arg(m_subnet.toString()));
    }
}

QString AddressLeases::tablePath() const
{
    return m_stateFolder.pathOf(tableName);
}

bool AddressLeases::hasContainerDirectory(const QString &containerId) const
{
    try {
        const std::optional<struct stat> info
            = m_runtimeDirectory.status(containerFolder(containerId));
        // A missing entry, something that is not a folder, or a status error all count as no
        // directory.
        return info && S_ISDIR(info->st_mode);
    } catch (const core::FileError &) {
        return false;
    }
}

QString AddressLeases::recordPath(const QString &containerId) const
{
    return m_stateFolder.pathOf(recordOf(containerId));
}

quint32 AddressLeases::lastHost() const noexcept
{
    // ~mask is the all-ones host part, the broadcast; one less is the last usable host. For a /24,
    // ~mask is 255, so lastHost is 254.
    return ~m_subnet.mask() - 1;
}

std::optional<quint32> AddressLeases::hostNumber(quint32 address,
                                                 const std::optional<Ipv4Subnet> &network) const
{
    // A table written for another subnet passes that subnet here. firstHost and lastHost below
    // still come from the current subnet, so a host number that does not fit the current network
    // is rejected.
    const Ipv4Subnet &in = network ? *network : m_subnet;
    if (!in.isContainerAddress(QHostAddress(address))) {
        return std::nullopt;
    }
    const quint32 host = address & ~in.mask();
    if (host < firstHost() || host > lastHost()) {
        return std::nullopt;
    }
    return host;
}

QHostAddress AddressLeases::acquire(const QString &containerId)
{
    ContainerNetworkNames::validateContainerId(containerId);
    const QMutexLocker locker(&leaseLock());
    // Checked before anything is loaded, so no lease or record is created for a container that
    // does not exist.
    if (!hasContainerDirectory(containerId)) {
        throw NetworkError(NetworkError::Case::ContainerDirectoryMissing,
                           QStringLiteral("The folder of container %1 does not exist, so it "
                                          "cannot be given a network address.")
                               .arg(containerId));
    }
    // With repair set, loading may move a corrupt table aside before rebuilding it.
    Table table = load(true);
    std::optional<quint32> host;
    // An existing lease wins even when the record names another address; the record is rewritten
    // to match further down.
    if (const auto leased = table.leases.constFind(containerId); leased != table.leases.cend()) {
        host = *leased;
    }
    if (!host) {
        // A record without a lease: the table was lost or rebuilt without it. Keep the
        // container's address when nobody else took it meanwhile.
        const QSet<quint32> used(table.leases.cbegin(), table.leases.cend());
        const auto recorded = readRecord(containerId);
        // Checked against the current subnet only, so a record left over from another network
        // yields no hint.
        const auto recordedHost = recorded ? hostNumber(*recorded) : std::nullopt;
        if (recordedHost && !used.contains(*recordedHost)) {
            host = recordedHost;
        }
    }
    if (!host) {
        // Leases of containers whose directory has gone are reclaimed only on this path, when a
        // new address is actually needed.
        for (auto lease = table.leases.begin(); lease != table.leases.end();) {
            if (hasContainerDirectory(lease.key())) {
                ++lease;
            } else {
                lease = table.leases.erase(lease);
                table.changed = true;
            }
        }
        const QSet<quint32> used(table.leases.cbegin(), table.leases.cend());
        // The number of usable hosts: for a /24, 254 - 2 + 1 = 253.
        const quint32 count = lastHost() - firstHost() + 1;
        quint32 candidate = table.next;
        // Each host number is tried at most once. Example in a /24 with next at 254: 254 is tried,
        // then 255 is out of range and wraps to 2, and so on up to 253.
        for (quint32 tried = 0; tried < count && !host; ++tried) {
            if (candidate < firstHost() || candidate > lastHost()) {
                candidate = firstHost();
            }
            if (!used.contains(candidate)) {
                host = candidate;
            }
            ++candidate;
        }
        if (!host) {
            throw NetworkError(NetworkError::Case::AddressesExhausted,
                               QStringLiteral("No free container address is left in the "
                                              "network %1.")
                                   .arg(m_subnet.toString()));
        }
        // The cursor moves just past the host given out and wraps after lastHost. Example in a
        // /24: host 254 sets next to 2.
        table.next = *host + 1 > lastHost() ? firstHost() : *host + 1;
    }
    // value() gives 0 for a missing key, and a host is never below 2, so a new lease always takes
    // this branch.
    if (table.leases.value(containerId) != *host) {
        table.leases.insert(containerId, *host);
        table.changed = true;
    }
    // Also true when load rebuilt, translated or cleaned the table, so those repairs reach the
    // disk here.
    if (table.changed) {
        save(table);
    }
    const QHostAddress address = m_subnet.address(*host);
    // The record is compared as a full address, so a record from another subnet is rewritten even
    // when its host number matches. An unchanged record is not written again.
    if (readRecord(containerId) != address.toIPv4Address()) {
        writeRecord(containerId, *host);
    }
    return address;
}

void AddressLeases::release(const QString &containerId)
{
    ContainerNetworkNames::validateContainerId(containerId);
    const QMutexLocker locker(&leaseLock());
    Table table = load(true);
    // remove() returns how many entries went; zero leaves the table as loaded.
    if (table.leases.remove(containerId) > 0) {
        table.changed = true;
    }
    if (table.changed) {
        save(table);
    }
    // The record goes even when the table held no lease for the container.
    m_stateFolder.remove(recordOf(containerId));
}

std::optional<QHostAddress> AddressLeases::leaseOf(const QString &containerId) const
{
    const QMutexLocker locker(&leaseLock());
    // Without repair a corrupt table stays on disk; any rebuilt or translated version is returned
    // but not saved.
    const Table table = load(false);
    const auto leased = table.leases.constFind(containerId);
    if (leased == table.leases.cend()) {
        return std::nullopt;
    }
    return m_subnet.address(*leased);
}

QMap<QString, QHostAddress> AddressLeases::leases() const
{
    const QMutexLocker locker(&leaseLock());
    const Table table = load(false);
    QMap<QString, QHostAddress> result;
    for (auto lease = table.leases.cbegin(); lease != table.leases.cend(); ++lease) {
        // Host numbers become addresses in the current subnet, whatever subnet the file was
        // written for.
        result.insert(lease.key(), m_subnet.address(lease.value()));
    }
    return result;
}

std::optional<Ipv4Subnet> AddressLeases::recordedSubnet(const QString &stateFolder)
{
    // Any error opening the folder is reported as no recorded subnet.
    try {
        return recordedSubnet(core::FolderDescriptor::open(stateFolder));
    } catch (const core::Error &) {
        return std::nullopt;
    }
}

std::optional<Ipv4Subnet> AddressLeases::recordedSubnet(const core::FolderDescriptor &stateFolder)
{
    try {
        const std::optional<QByteArray> bytes
            = stateFolder.readFileIfPresent(tableName, largestTable);
        const auto object = bytes ? parseObject(*bytes) : std::nullopt;
        if (!object) {
            return std::nullopt;
        }
        // Whatever Ipv4Subnet::parse makes of the value is returned; read and parse errors above
        // give nothing.
        return Ipv4Subnet::parse(object->value(QStringLiteral("subnet")).toString());
    } catch (const core::Error &) {
        return std::nullopt;
    }
}

// repair allows moving an unparsable table aside. Only acquire and release pass true, and only
// they go on to save.
AddressLeases::Table AddressLeases::load(bool repair) const
{
    // An unreadable table (permissions, a folder or a FIFO in its place) is an error, never a
    // reason to write over it.
    const std::optional<QByteArray> bytes
        = m_stateFolder.readFileIfPresent(tableName, largestTable);
    // No file at all: rebuilt from the records and marked changed, so the next save writes it.
    if (!bytes) {
        Table table = rebuildFromRecords();
        table.changed = true;
        return table;
    }
    const auto object = parseObject(*bytes);
    // Without a leases object the whole table counts as corrupt, not just one entry.
    if (!object || !object->value(QStringLiteral("leases")).isObject()) {
        if (repair) {
            m_stateFolder.rename(tableName, tableName + corruptSuffix);
        }
        Table table = rebuildFromRecords();
        table.changed = true;
        return table;
    }

    Table table;
    const auto recorded = Ipv4Subnet::parse(object->value(QStringLiteral("subnet")).toString());
    // A table for another subnet is marked changed, so its leases are saved again, translated into
    // the current subnet.
    table.changed = recorded != m_subnet;
    // A missing or non-integer value reads as -1. Any value outside firstHost to lastHost puts the
    // cursor back at firstHost.
    const qint64 next = object->value(QStringLiteral("next")).toInteger(-1);
    table.next
        = next >= firstHost() && next <= lastHost() ? static_cast<quint32>(next) : firstHost();
    QSet<quint32> used;
    const QJsonObject leases = object->value(QStringLiteral("leases")).toObject();
    // QJsonObject iterates its keys in sorted order, so of two identifiers with one host, the one
    // sorting first keeps it.
    for (auto lease = leases.constBegin(); lease != leases.constEnd(); ++lease) {
        const auto address = parseIpv4Address(lease.value().toString());
        const auto host = address ? hostNumber(*address, recorded) : std::nullopt;
        // Each dropped entry marks the table changed, so the cleaned version replaces the file on
        // the next save.
        if (!isValidContainerId(lease.key()) || !host || used.contains(*host)) {
            table.changed = true;
            continue;
        }
        used.insert(*host);
        table.leases.insert(lease.key(), *host);
    }
    return table;
}

AddressLeases::Table AddressLeases::rebuildFromRecords() const
{
    Table table;
    QSet<quint32> used;
    QStringList identifiers;
    // With no record folder, the table starts empty.
    if (const std::optional<core::FolderDescriptor> records
        = m_stateFolder.folderIfPresent(recordFolder)) {
        const QString suffix = QStringLiteral(".json");
        for (const QByteArray &name : records->entryNames()) {
            const QString decoded = QFile::decodeName(name);
            if (decoded.endsWith(suffix)) {
                identifiers.append(decoded.chopped(suffix.size()));
            }
        }
    }
    // Sorted, so the first identifier in order wins a shared host, just as when a table is loaded.
    identifiers.sort();
    quint32 highest = 0;
    for (const QString &containerId : std::as_const(identifiers)) {
        // Records of deleted containers, or with unusable names, give no lease.
        if (!isValidContainerId(containerId) || !hasContainerDirectory(containerId)) {
            continue;
        }
        const auto recorded = readRecord(containerId);
        const auto host = recorded ? hostNumber(*recorded) : std::nullopt;
        if (host && !used.contains(*host)) {
            used.insert(*host);
            table.leases.insert(containerId, *host);
            highest = std::max(highest, *host);
        }
    }
    // The cursor resumes after the highest recovered host. Example in a /24 with hosts 5 and 9:
    // next is 10. When nothing was recovered (highest 0) or the highest is lastHost, it starts at
    // firstHost.
    table.next = highest >= firstHost() && highest < lastHost() ? highest + 1 : firstHost();
    return table;
}

std::optional<quint32> AddressLeases::readRecord(const QString &containerId) const
{
    try {
        const std::optional<QByteArray> bytes
            = m_stateFolder.readFileIfPresent(recordOf(containerId), largestRecord);
        const auto object = bytes ? parseObject(*bytes) : std::nullopt;
        // A record without a readable address string yields nothing.
        return object ? parseIpv4Address(object->value(QStringLiteral("address")).toString())
                      : std::nullopt;
    } catch (const core::Error &) {
        // An unreadable record only loses a hint: the table decides.
        return std::nullopt;
    }
}

void AddressLeases::writeRecord(const QString &containerId, quint32 host) const
{
    QJsonObject record;
    record.insert(QStringLiteral("address"), m_subnet.address(host).toString());
    (void)m_stateFolder.makeFolders(recordFolder, 0700);
    m_stateFolder.writeFile(recordOf(containerId),
                            QJsonDocument(record).toJson(QJsonDocument::Indented));
}

// Writes the three keys load reads back: the current subnet, the cursor and each lease as a full
// address.
void AddressLeases::save(const Table &table) const
{
    QJsonObject leases;
    for (auto lease = table.leases.cbegin(); lease != table.leases.cend(); ++lease) {
        leases.insert(lease.key(), m_subnet.address(lease.value()).toString());
    }
    QJsonObject document;
    document.insert(QStringLiteral("subnet"), m_subnet.toString());
    document.insert(QStringLiteral("next"), static_cast<qint64>(table.next));
    document.insert(QStringLiteral("leases"), leases);
    m_stateFolder.writeFile(tableName, QJsonDocument(document).toJson(QJsonDocument::Indented));
}

} // namespace tavolen::containers
