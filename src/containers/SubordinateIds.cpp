#include "containers/SubordinateIds.h"

#include "core/FileDescriptor.h"
#include "core/Files.h"

#include <QFile>
#include <QList>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavolen::containers {

namespace {

// The highest id is the kernel's "no id".
constexpr quint64 idLimit = std::numeric_limits<quint32>::max();
constexpr qint64 largestFile = qint64{16} * 1024 * 1024;

struct Line
{
    QByteArray owner;
    IdRange range;
};

std::optional<quint32> parseNumber(const QByteArray &text)
{
    if (text.isEmpty() || text.at(0) < '0' || text.at(0) > '9') {
        return std::nullopt;
    }
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    if (!ok || value >= idLimit) {
        return std::nullopt;
    }
    return static_cast<quint32>(value);
}

// The lines that name a range; others (empty, malformed) are kept in the file but not read.
std::vector<Line> parse(const QByteArray &content)
{
    std::vector<Line> lines;
    for (const QByteArray &text : content.split('\n')) {
        const QList<QByteArray> fields = text.trimmed().split(':');
        if (fields.size() != 3 || fields.at(0).isEmpty()) {
            continue;
        }
        const std::optional<quint32> first = parseNumber(fields.at(1));
        const std::optional<quint32> count = parseNumber(fields.at(2));
        if (!first || !count || quint64{*first} + *count > idLimit) {
            continue;
        }
        lines.push_back(Line{fields.at(0), IdRange{*first, *count}});
    }
    return lines;
}

// Reads the file through `file`, bounded, from its start.
QByteArray readAll(int file, const QString &path)
{
    QByteArray content;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(file, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw core::FileError(path, core::systemReason(errno));
        }
        if (count == 0) {
            return content;
        }
        content.append(buffer, count);
        if (content.size() > largestFile) {
            throw core::FileError(path, QStringLiteral("The file is too large."));
        }
    }
}

} // namespace

quint32 IdMapping::hostUserId(quint32 containerId) const noexcept
{
    return containerId == 0 || containerId >= containerIds ? user
                                                           : firstSubordinateUser + containerId - 1;
}

quint32 IdMapping::hostGroupId(quint32 containerId) const noexcept
{
    return containerId == 0 || containerId >= containerIds
               ? group
               : firstSubordinateGroup + containerId - 1;
}

SubordinateIdError::SubordinateIdError(Reason reason, QString file, const QString &description)
    : Error(description)
    , m_reason(reason)
    , m_file(std::move(file))
{}

SubordinateIdFile::SubordinateIdFile(QString path)
    : m_path(std::move(path))
{}

std::optional<IdRange> SubordinateIdFile::find(const QByteArray &content,
                                               const QString &userName,
                                               quint32 userId,
                                               quint32 needed,
                                               const QString &shownFile)
{
    const QByteArray name = userName.toUtf8();
    const QByteArray number = QByteArray::number(userId);
    std::optional<quint32> largest;
    bool holdsTheUser = false;
    for (const Line &line : parse(content)) {
        if (line.owner != number && (name.isEmpty() || line.owner != name)) {
            continue;
        }
        if (line.range.count >= needed) {
            if (userId >= line.range.first && userId - line.range.first < needed) {
                holdsTheUser = true;
                continue;
            }
            return line.range;
        }
        largest = std::max(largest.value_or(0), line.range.count);
    }
    const QString shownUser = userName.isEmpty() ? QString::number(userId) : userName;
    if (holdsTheUser) {
        throw SubordinateIdError(
            SubordinateIdError::Reason::HoldsTheUser,
            shownFile,
            QStringLiteral("The subordinate ids of user %1 in %2 hold the user's own id %3, which "
                           "a container's other ids cannot share. Give the user a range without "
                           "it there.")
                .arg(shownUser, shownFile)
                .arg(userId));
    }
    if (largest) {
        throw SubordinateIdError(
            SubordinateIdError::Reason::TooSmall,
            shownFile,
            QStringLiteral("The subordinate ids of user %1 in %2 are too few: its largest range "
                           "holds %3 ids, and containers need %4. Give the user a range of at "
                           "least %4 ids there.")
                .arg(shownUser, shownFile)
                .arg(*largest)
                .arg(needed));
    }
    return std::nullopt;
}

IdRange SubordinateIdFile::freeRange(const QByteArray &content,
                                     quint32 userId,
                                     quint32 count,
                                     const QString &shownFile)
{
    quint64 first = firstSubordinateId;
    for (const Line &line : parse(content)) {
        first = std::max(first, quint64{line.range.first} + line.range.count);
    }
    if (userId >= first && userId < first + count) {
        first = quint64{userId} + 1;
    }
    if (first + count > idLimit) {
        throw SubordinateIdError(
            SubordinateIdError::Reason::Exhausted,
            shownFile,
            QStringLiteral("%1 leaves no room for another range of %2 subordinate ids.")
                .arg(shownFile)
                .arg(count));
    }
    return IdRange{static_cast<quint32>(first), count};
}

IdRange SubordinateIdFile::rangeFor(const QString &userName, quint32 userId, quint32 needed) const
{
    const core::FileDescriptor file = core::openLocked(m_path);
    QByteArray content = readAll(file.get(), m_path);
    if (const std::optional<IdRange> found = find(content, userName, userId, needed, m_path)) {
        return *found;
    }
    const IdRange added = freeRange(content, userId, std::max(needed, rangeSize), m_path);
    if (!content.isEmpty() && !content.endsWith('\n')) {
        content.append('\n');
    }
    content.append((userName.isEmpty() ? QByteArray::number(userId) : userName.toUtf8()) + ':'
                   + QByteArray::number(added.first) + ':' + QByteArray::number(added.count)
                   + '\n');
    // Replaced whole while the lock is held: a writer waiting for it reads the new file.
    core::writeFileAtomically(m_path, content);
    return added;
}

IdMapping idMappingFor(uid_t user,
                       gid_t group,
                       const SubordinateIdFile &userIds,
                       const SubordinateIdFile &groupIds)
{
    const std::optional<core::UserAccount> account = core::userAccount(user);
    const QString name = account ? QString::fromLocal8Bit(account->name) : QString();
    IdMapping mapping;
    mapping.user = user;
    mapping.group = group;
    mapping.firstSubordinateUser = userIds.rangeFor(name, user, IdMapping::subordinateIds).first;
    mapping.firstSubordinateGroup = groupIds.rangeFor(name, user, IdMapping::subordinateIds).first;
    return mapping;
}

} // namespace tavolen::containers
