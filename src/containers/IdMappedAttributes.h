#pragma once

#include "containers/SubordinateIds.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace tavolen::containers {

// Whether an id names a user or a group.
enum class IdKind { User, Group };

// Takes an id of one side (the container's or the host's) to the other's; none when it has no
// counterpart there.
using IdTranslation = std::function<std::optional<quint32>(IdKind kind, quint32 id)>;

// An id that an ACL named and that was left out, as it was written.
struct UnmappedId
{
    IdKind kind = IdKind::User;
    quint32 id = 0;

    // "user 70000", "group 70000".
    [[nodiscard]] QString text() const;

    friend bool operator==(const UnmappedId &, const UnmappedId &) = default;
};

// A POSIX ACL attribute's value with its ids translated, and the entries left out.
struct TranslatedAcl
{
    QByteArray value;
    std::vector<UnmappedId> leftOut;
};

// The extended attributes that carry ids (a file's POSIX ACLs and its file capability), taken
// between the container's ids and the host's: the unpacker writes a layer's as the host sees the
// container's, the export reads an image's back as the container's.
class IdMappedAttributes
{
public:
    static constexpr QByteArrayView accessAclName = "system.posix_acl_access";
    static constexpr QByteArrayView defaultAclName = "system.posix_acl_default";
    static constexpr QByteArrayView capabilityName = "security.capability";

    // Whether `name` is one of the two ACL attributes.
    [[nodiscard]] static bool isAcl(QByteArrayView name) noexcept;

    // The container's ids 0 to 65535 as the host sees them through `mapping`; other ids have none.
    [[nodiscard]] static IdTranslation toHost(const IdMapping &mapping);
    // The host's ids that are the container's through `mapping` (the user or the user's group,
    // and the first 65535 subordinate ids) as the container sees them; other ids have none.
    [[nodiscard]] static IdTranslation toContainer(const IdMapping &mapping);

    // A POSIX ACL as its extended attribute holds it (a version word, then entries of a tag,
    // permissions and an id; little-endian) with the ids of its named users and groups taken
    // through `translate`. An entry whose id has no translation (or is the undefined id) is left
    // out and named in the result. None for a malformed value.
    [[nodiscard]] static std::optional<TranslatedAcl> acl(QByteArrayView value,
                                                          const IdTranslation &translate);

    // A file capability's value in the namespaced form, as the kernel writes it when the root of
    // a user namespace sets it: revision 3 (struct vfs_ns_cap_data, little-endian words) rooted
    // at `newRoot`, so that it takes effect only in that namespace. A revision 1 or 2 value is
    // converted; a revision 3 value must be rooted at `root` and is rebased. None for a malformed
    // value or one rooted at another id.
    [[nodiscard]] static std::optional<QByteArray>
    capability(QByteArrayView value, quint32 root, quint32 newRoot);
};

} // namespace tavolen::containers
