#pragma once

#include "containers/Ipv4Subnet.h"
#include "core/FolderDescriptor.h"

#include <QHostAddress>
#include <QMap>
#include <QString>

#include <optional>

namespace tavolen::containers {

// The IPv4 addresses of containers on the bridge network. A container keeps its address across
// stop and start, and across restarts of the service, until release() at its deletion.
//
// The lease table, <runtime directory>/network-leases.json, is the authority: no two containers
// share an address in it. Each container's address is also recorded in its own directory
// (<runtime directory>/images/containers/<id>/network.json), so that a lost table can be
// rebuilt. Addresses are handed out round-robin from a cursor, so a released address is the
// last one to be given again (hosts keep a deleted container's MAC in their ARP caches for a
// while); the network's base, its .1 (the bridge) and its broadcast address are never given.
//
// A missing table is rebuilt from the container records. A table that is not JSON or lacks its
// lease object is moved aside to network-leases.json.corrupt and rebuilt the same way; single
// malformed or duplicate entries, and addresses outside the table's network or on its bridge,
// are dropped (first identifier in order wins). When the subnet differs from the table's, each
// lease keeps its host number in the new subnet. A lease whose
// container directory has gone is reclaimed when a new address is needed. Files are reached
// through the folders' descriptors (never through a link), read with a size bound and written
// atomically.
//
// All instances in one process serialise their work on one lock; the object may be used from
// any thread.
class AddressLeases
{
public:
    // Both folders must exist; `subnet` is the bridge's network (prefix 8 to 30).
    AddressLeases(core::FolderDescriptor stateFolder,
                  core::FolderDescriptor runtimeDirectory,
                  Ipv4Subnet subnet);
    // The same, opening the folders at those paths.
    AddressLeases(const QString &stateFolder, const QString &runtimeDirectory, Ipv4Subnet subnet);

    [[nodiscard]] const Ipv4Subnet &subnet() const noexcept { return m_subnet; }
    [[nodiscard]] QString tablePath() const;
    [[nodiscard]] QString recordPath(const QString &containerId) const;

    // The container's address: its lease, else the address its record names when that is
    // free, else a new one. Its directory must exist (NetworkError ContainerDirectoryMissing).
    // Throws NetworkError (AddressesExhausted) when every address is leased, and FileError
    // when the table cannot be read or written.
    QHostAddress acquire(const QString &containerId);

    // Forgets the container's lease and record; nothing happens when it has none.
    void release(const QString &containerId);

    // The leases as the table holds them now; reads without changing anything on disk.
    [[nodiscard]] std::optional<QHostAddress> leaseOf(const QString &containerId) const;
    [[nodiscard]] QMap<QString, QHostAddress> leases() const;

    // The subnet the table in `stateFolder` was last written for, if it is readable, so that the
    // bridge can keep its network across restarts of the computer.
    [[nodiscard]] static std::optional<Ipv4Subnet>
    recordedSubnet(const core::FolderDescriptor &stateFolder);
    [[nodiscard]] static std::optional<Ipv4Subnet> recordedSubnet(const QString &stateFolder);

private:
    struct Table
    {
        QMap<QString, quint32> leases; // container identifier -> host number
        quint32 next = 2;
        bool changed = false; // differs from the file: rebuilt, translated or cleaned
    };

    [[nodiscard]] Table load(bool repair) const;
    [[nodiscard]] Table rebuildFromRecords() const;
    void save(const Table &table) const;
    void writeRecord(const QString &containerId, quint32 host) const;
    // The address in the container's record, as written.
    [[nodiscard]] std::optional<quint32> readRecord(const QString &containerId) const;
    [[nodiscard]] bool hasContainerDirectory(const QString &containerId) const;
    // The host number of `address` in `network` (the current subnet when none), if it is a
    // container's address there: inside, and neither the base, the bridge nor the broadcast.
    [[nodiscard]] std::optional<quint32>
    hostNumber(quint32 address, const std::optional<Ipv4Subnet> &network = std::nullopt) const;
    [[nodiscard]] quint32 firstHost() const noexcept { return 2; }
    [[nodiscard]] quint32 lastHost() const noexcept;

    core::FolderDescriptor m_stateFolder;
    core::FolderDescriptor m_runtimeDirectory;
    Ipv4Subnet m_subnet;
};

} // namespace tavolen::containers
