/*
 * Picks the subordinate id ranges a user's containers run on, from files of "owner:first:count"
 * lines, and maps container ids onto them. Every reader goes through parse(), which keeps only
 * well-formed lines. idMappingFor() holds one lock over both files while
 * SubordinateIdFile::rangeFor() runs on each: find() looks for a usable range of the user, and
 * when the user has no line, freeRange() places a new one after all existing ranges and the file
 * is rewritten with it appended. After the lock is let go, checkIdMapping() reads both files again
 * and checkRecorded() confirms the ranges are the user's alone.
 */
#include "containers/SubordinateIds.h"

#include <QList>
#include <QStringList>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace tavolen::containers {

namespace {

// The highest id is the kernel's "no id".
constexpr quint64 idLimit = std::numeric_limits<quint32>::max();

// text is the trimmed line, kept for naming it in error messages; owner is the first field as
// written, compared by isOwner().
struct Line
{
    QByteArray text;
    QByteArray owner;
    IdRange range;
};

// The first-character test refuses a sign, a space or an empty field before the conversion runs,
// so "+5" and " 5" are not ids.
std::optional<quint32> parseNumber(const QByteArray &text)
{
    if (text.isEmpty() || text.at(0) < '0' || text.at(0) > '9') {
        return std::nullopt;
    }
    bool ok = false;
    const qulonglong value = text.toULongLong(&ok);
    // idLimit itself is refused: "4294967294" parses, "4294967295" does not.
    if (!ok || value >= idLimit) {
        return std::nullopt;
    }
    return static_cast<quint32>(value);
}

// The lines that name a range; others (empty, malformed) are kept in the file but not read.
std::vector<Line> parse(const QByteArray &content)
{
    std::vector<Line> lines;
    // A trailing newline yields an empty last piece; it has one field and is skipped below.
    for (const QByteArray &line : content.split('\n')) {
        const QByteArray text = line.trimmed();
        const QList<QByteArray> fields = text.split(':');
        // Exactly three fields with a non-empty owner: "alice:100000:65536:x" and ":100000:65536"
        // are skipped.
        if (fields.size() != 3 || fields.at(0).isEmpty()) {
            continue;
        }
        const std::optional<quint32> first = parseNumber(fields.at(1));
        const std::optional<quint32> count = parseNumber(fields.at(2));
        // The sum is taken in 64 bits so it cannot wrap. A range may end exactly at idLimit: first
        // 4294901760 with count 65535 is kept, with count 65536 it is skipped.
        if (!first || !count || quint64{*first} + *count > idLimit) {
            continue;
        }
        lines.push_back(Line{text, fields.at(0), IdRange{*first, *count}});
    }
    return lines;
}

// Whether a line's owner is the user, by name or number.
bool isOwner(const QByteArray &owner, const QString &userName, quint32 userId)
{
    // The number is compared as written by QByteArray::number, so "01000" does not match user
    // 1000; with an empty name only the number can match.
    return owner == QByteArray::number(userId)
           || (!userName.isEmpty() && owner == userName.toUtf8());
}

} // namespace

// Container root and any id of 65536 or more go to the user; ids 1 to 65535 go to consecutive
// subordinate ids, e.g. with firstSubordinateUser 100000, container id 1 becomes 100000 and 65535
// becomes 165534.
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

// Lines are tried in file order and the first one of the user that is large enough wins. Errors
// are thrown only when no line qualifies, HoldsTheUser before TooSmall; nothing is returned only
// when no parsed line belongs to the user.
std::optional<IdRange> SubordinateIdFile::find(const QByteArray &content,
                                               const QString &userName,
                                               quint32 userId,
                                               quint32 needed,
                                               const QString &shownFile)
{
    std::optional<quint32> largest;
    bool holdsTheUser = false;
    for (const Line &line : parse(content)) {
        if (!isOwner(line.owner, userName, userId)) {
            continue;
        }
        if (line.range.count >= needed) {
            // Only the first `needed` ids count: user 1000 with range 900:65536 is caught (1000 -
            // 900 = 100), while range 0:500 counted here would have been too small already.
            if (userId >= line.range.first && userId - line.range.first < needed) {
                holdsTheUser = true;
                continue;
            }
            return line.range;
        }
        // Ranges skipped for holding the user do not count toward largest, so it reports only the
        // too-small ones.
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
    // Starts after the highest end of any parsed line, whoever owns it, but never below
    // firstSubordinateId: lines ending at 165536 and 231072 give 231072.
    quint64 first = firstSubordinateId;
    for (const Line &line : parse(content)) {
        first = std::max(first, quint64{line.range.first} + line.range.count);
    }
    // Moves the start just past the user's own id when the candidate would hold it: user 200000,
    // start 165536, count 65536 gives 200001.
    if (userId >= first && userId < first + count) {
        first = quint64{userId} + 1;
    }
    // The same end limit parse() accepts, so the appended line is read back by later calls.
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

void SubordinateIdFile::checkRecorded(const QByteArray &content,
                                      const QString &userName,
                                      quint32 userId,
                                      IdRange range,
                                      const QString &shownFile)
{
    // end is one past the last id, in 64 bits.
    const quint64 end = quint64{range.first} + range.count;
    bool recorded = false;
    QStringList own;
    QStringList others;
    for (const Line &line : parse(content)) {
        const quint64 lineEnd = quint64{line.range.first} + line.range.count;
        if (isOwner(line.owner, userName, userId)) {
            own.append(QString::fromUtf8(line.text));
            recorded = recorded || (line.range.first <= range.first && end <= lineEnd);
        } else if (line.range.first < end && range.first < lineEnd) {
            others.append(QString::fromUtf8(line.text));
        }
    }
    const QString shownUser = userName.isEmpty() ? QString::number(userId) : userName;
    // Shown inclusive: first 100000 with count 65535 gives "100000 to 165534".
    const QString ids = QStringLiteral("%1 to %2").arg(range.first).arg(end - 1);
    // A missing record is reported before overlaps with others.
    if (!recorded) {
        throw SubordinateIdError(
            SubordinateIdError::Reason::NotRecorded,
            shownFile,
            QStringLiteral("%1 records no range of user %2 that holds the subordinate ids %3 its "
                           "containers use (the user's lines there: %4). Containers start only "
                           "on ids recorded for their user.")
                .arg(shownFile,
                     shownUser,
                     ids,
                     own.isEmpty() ? QStringLiteral("none") : own.join(QStringLiteral(", "))));
    }
    if (!others.isEmpty()) {
        throw SubordinateIdError(
            SubordinateIdError::Reason::Overlapping,
            shownFile,
            QStringLiteral("The subordinate ids %1 of user %2 in %3 are given to others there "
                           "too: %4. Containers start only on ids that are their user's alone.")
                .arg(ids, shownUser, shownFile, others.join(QStringLiteral(", "))));
    }
}

IdRange SubordinateIdFile::rangeFor(const core::AccountFilesLock &lock,
                                    const QString &userName,
                                    quint32 userId,
                                    quint32 needed) const
{
    QByteArray content = core::AccountFilesLock::read(m_path);
    if (const std::optional<IdRange> found = find(content, userName, userId, needed, m_path)) {
        return *found;
    }
    // A new range holds at least rangeSize ids, so a need of 65535 still records 65536.
    const IdRange added = freeRange(content, userId, std::max(needed, rangeSize), m_path);
    // Without the newline the new line would join the last line and neither would parse.
    if (!content.isEmpty() && !content.endsWith('\n')) {
        content.append('\n');
    }
    // Written by name when one is known, otherwise by number, so isOwner() finds it on the next
    // read.
    content.append((userName.isEmpty() ? QByteArray::number(userId) : userName.toUtf8()) + ':'
                   + QByteArray::number(added.first) + ':' + QByteArray::number(added.count)
                   + '\n');
    lock.replace(m_path, content);
    return added;
}

IdMapping idMappingFor(const QString &userName,
                       uid_t user,
                       gid_t group,
                       const SubordinateIdFile &userIds,
                       const SubordinateIdFile &groupIds)
{
    IdMapping mapping;
    mapping.user = user;
    mapping.group = group;
    {
        // Both files stay locked across both calls, and the lock ends at the closing brace, before
        // the check below.
        const core::AccountFilesLock lock({userIds.path(), groupIds.path()});
        mapping.firstSubordinateUser
            = userIds.rangeFor(lock, userName, user, IdMapping::subordinateIds).first;
        // The group file is searched by the user's name and user id, not the group id.
        mapping.firstSubordinateGroup
            = groupIds.rangeFor(lock, userName, user, IdMapping::subordinateIds).first;
    }
    // Runs on freshly read files after the lock is released, so it checks what was actually
    // written.
    checkIdMapping(mapping, userName, userIds, groupIds);
    return mapping;
}

void checkIdMapping(const IdMapping &mapping,
                    const QString &userName,
                    const SubordinateIdFile &userIds,
                    const SubordinateIdFile &groupIds)
{
    // Each range is checked over subordinateIds (65535) ids, not over the full size a new range
    // was given.
    const std::pair<const SubordinateIdFile *, quint32> files[] = {
        {&userIds, mapping.firstSubordinateUser},
        {&groupIds, mapping.firstSubordinateGroup},
    };
    for (const auto &[file, first] : files) {
        SubordinateIdFile::checkRecorded(core::AccountFilesLock::read(file->path()),
                                         userName,
                                         mapping.user,
                                         IdRange{first, IdMapping::subordinateIds},
                                         file->path());
    }
}

} // namespace tavolen::containers
