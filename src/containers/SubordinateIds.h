#pragma once

#include "core/Error.h"
#include "core/Files.h"

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <optional>
#include <sys/types.h>

namespace tavolen::containers {

// `count` host ids from `first`.
struct IdRange
{
    quint32 first = 0;
    quint32 count = 0;

    friend bool operator==(const IdRange &, const IdRange &) = default;
};

// How a user's containers see the host's ids: the container's root is the user (and the
// user's group), the container's ids 1 to 65535 are the first ids of the user's subordinate
// ranges. Ids of a file system that fall outside become the container's root.
struct IdMapping
{
    // The ids a container has: 0 to 65535.
    static constexpr quint32 containerIds = 65536;
    // The subordinate ids a user needs for them.
    static constexpr quint32 subordinateIds = containerIds - 1;

    quint32 user = 0;
    quint32 group = 0;
    quint32 firstSubordinateUser = 0;
    quint32 firstSubordinateGroup = 0;

    [[nodiscard]] quint32 hostUserId(quint32 containerId) const noexcept;
    [[nodiscard]] quint32 hostGroupId(quint32 containerId) const noexcept;

    friend bool operator==(const IdMapping &, const IdMapping &) = default;
};

// A subordinate id file that cannot serve a user.
class SubordinateIdError : public core::Error
{
public:
    enum class Reason {
        TooSmall,     // the user's ranges hold fewer ids than a container needs
        HoldsTheUser, // the user's only large enough range holds the user's own id
        Exhausted,    // no room is left for a new range
        NotRecorded,  // the range containers would run on is not the user's in the file
        Overlapping,  // another line of the file holds some of those ids
    };

    SubordinateIdError(Reason reason, QString file, const QString &description);

    [[nodiscard]] Reason reason() const noexcept { return m_reason; }
    [[nodiscard]] const QString &file() const noexcept { return m_file; }

private:
    Reason m_reason;
    QString m_file;
};

// A file of subordinate ids in the form of /etc/subuid and /etc/subgid: one "owner:first:count"
// a line, the owner a user's name or number. A user without a range gets one of `count` ids
// after every range the file holds (and never holding the user's own id), added as a new line
// with the file rewritten whole, under the system's lock; the other lines stay as they are.
class SubordinateIdFile
{
public:
    // Where new ranges begin at the earliest, and how many ids they hold.
    static constexpr quint32 firstSubordinateId = 100000;
    static constexpr quint32 rangeSize = 65536;

    explicit SubordinateIdFile(QString path);

    [[nodiscard]] const QString &path() const noexcept { return m_path; }

    // The first range of the user (named `userName`, numbered `userId`) holding at least
    // `needed` ids, added when the user has none, while `lock` holds the file.
    // Throws SubordinateIdError, core::FileError.
    [[nodiscard]] IdRange rangeFor(const core::AccountFilesLock &lock,
                                   const QString &userName,
                                   quint32 userId,
                                   quint32 needed) const;

    // The same over the file's content, without touching the file: the range, or none when
    // the user has no line. A range whose first `needed` ids hold the user's own id is not
    // taken (the container's root would have two ids). Throws SubordinateIdError (TooSmall,
    // HoldsTheUser).
    [[nodiscard]] static std::optional<IdRange> find(const QByteArray &content,
                                                     const QString &userName,
                                                     quint32 userId,
                                                     quint32 needed,
                                                     const QString &shownFile);
    // A new range of `count` ids after every range of `content`, not holding `userId`.
    // Throws SubordinateIdError (Exhausted).
    [[nodiscard]] static IdRange
    freeRange(const QByteArray &content, quint32 userId, quint32 count, const QString &shownFile);
    // Refuses unless a line of the user in `content` holds all of `range` and no other line
    // holds any of it. Throws SubordinateIdError (NotRecorded, Overlapping) naming the lines.
    static void checkRecorded(const QByteArray &content,
                              const QString &userName,
                              quint32 userId,
                              IdRange range,
                              const QString &shownFile);

private:
    QString m_path;
};

// The mapping of `user`'s containers (named `userName`; empty: none): the user's ranges in the
// subordinate user id file and in the subordinate group id file (which names users too), found
// by the user's name or number and added when missing, both under one hold of the system's
// lock; then checked as checkIdMapping() checks them. Throws as SubordinateIdFile::rangeFor
// and checkIdMapping().
[[nodiscard]] IdMapping idMappingFor(const QString &userName,
                                     uid_t user,
                                     gid_t group,
                                     const SubordinateIdFile &userIds,
                                     const SubordinateIdFile &groupIds);

// Reads both files again and refuses unless each records the subordinate ids of `mapping` for
// the user named `userName` alone (SubordinateIdFile::checkRecorded). Throws
// SubordinateIdError, core::FileError.
void checkIdMapping(const IdMapping &mapping,
                    const QString &userName,
                    const SubordinateIdFile &userIds,
                    const SubordinateIdFile &groupIds);

} // namespace tavolen::containers
