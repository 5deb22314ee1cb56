/*
 * Adjusts the configuration that the container library built from the image so that it matches one
 * container specification. Each interface's MAC address comes from a 64-bit FNV-1a hash of the
 * container identifier and the interface's index, so the address depends on nothing but those two
 * values. Image environment entries are matched by name through environmentEntryName, and the
 * specification's variables replace the matching entries.
 */
#include "runtime/TavolenContainerConfiguration.h"

namespace tavolen::runtime {

namespace {

// These are the 64-bit FNV-1a offset basis and prime; changing either changes every container's
// MAC addresses.
constexpr std::uint64_t fnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnvPrime = 0x100000001b3ULL;

} // namespace

QString MACAddress::text() const
{
    QStringList pieces;
    for (const std::uint8_t byte : bytes) {
        // Width 2 with fill "0" pads one-digit bytes, so 5 becomes "05" and 171 becomes "ab".
        pieces.append(QStringLiteral("%1").arg(byte, 2, 16, QLatin1Char('0')));
    }
    return pieces.join(u':');
}

MACAddress stableMACAddress(QStringView containerID, qint64 interfaceIndex)
{
    const QByteArray text = containerID.toUtf8() + ':' + QByteArray::number(interfaceIndex);
    std::uint64_t hash = fnvOffsetBasis;
    for (const char character : text) {
        hash ^= static_cast<std::uint8_t>(character);
        hash *= fnvPrime; // wraps modulo 2^64
    }

    MACAddress address;
    for (std::size_t index = 0; index < address.bytes.size(); ++index) {
        // Index 0 takes bits 40 to 47 of the hash and index 5 takes bits 0 to 7, so the address is
        // the hash's low 48 bits, most significant byte first.
        const auto shift = 8 * (address.bytes.size() - 1 - index);
        address.bytes.at(index) = static_cast<std::uint8_t>((hash >> shift) & 0xffU);
    }
    // Clear the group bit and set the locally administered bit.
    address.bytes[0] = static_cast<std::uint8_t>((address.bytes[0] & 0xfcU) | 0x02U);
    return address;
}

QStringView environmentEntryName(QStringView entry)
{
    qsizetype start = 0;
    // Leading "=" characters are skipped, so "==A=b" names A: start stops at 2 and the next "=" is
    // at 3, which gives one character. A lone "=" gives the empty name.
    while (start < entry.size() && entry[start] == u'=') {
        ++start;
    }
    qsizetype end = entry.indexOf(u'=', start);
    if (end < 0) {
        end = entry.size();
    }
    return entry.sliced(start, end - start);
}

void configure(ContainerConfiguration &configuration,
               const TavolenContainerSpecification &specification)
{
    configuration.cpus = specification.cpus;
    configuration.memoryInBytes = specification.memoryInBytes;
    configuration.hostname = specification.id;
    configuration.runsUnderInit = true;

    // The index passed in is the interface's position, so reordering the interfaces changes which
    // address each one gets.
    for (qsizetype index = 0; index < configuration.interfaces.size(); ++index) {
        configuration.interfaces[index].macAddress
            = stableMACAddress(specification.id, index).text();
    }

    if (specification.arguments) {
        configuration.arguments = *specification.arguments;
    }

    if (!specification.environment.isEmpty()) {
        // Image entries are dropped by name before the new entries are appended, so no variable
        // appears twice. For example, an image entry "PATH=/bin" is removed when the specification
        // sets PATH.
        configuration.environment.removeIf([&specification](const QString &entry) {
            return specification.environment.contains(environmentEntryName(entry).toString());
        });
        // QMap keeps its keys in ascending order.
        for (auto variable = specification.environment.cbegin();
             variable != specification.environment.cend();
             ++variable) {
            configuration.environment.append(variable.key() + u'=' + variable.value());
        }
    }

    if (specification.sharedDirectory) {
        configuration.mounts.append(ContainerMount{
            QStringLiteral("bind"),
            specification.sharedDirectory->toLocalFile(),
            specification.guestDirectory,
            {},
        });
    }
}

} // namespace tavolen::runtime
