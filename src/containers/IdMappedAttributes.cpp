/*
 * Translates the ids inside POSIX ACL and file capability attribute values between container and
 * host numbering. toHost and toContainer return IdTranslation closures that hold their own copy of
 * the IdMapping. acl walks the ACL's fixed-size entries, passes only named user and group ids
 * through such a closure, and drops entries that have no counterpart. capability rewrites a
 * revision 1, 2 or 3 capability value as revision 3 with a new root id. Both return none for a
 * value whose layout does not fit, leaving the decision to the caller.
 */
#include "containers/IdMappedAttributes.h"

#include <QtEndian>

#include <cstddef>
#include <linux/capability.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>

namespace tavolen::containers {

// For example, {Group, 70000} gives "group 70000".
QString UnmappedId::text() const
{
    return QStringLiteral("%1 %2").arg(kind == IdKind::User ? QStringLiteral("user")
                                                            : QStringLiteral("group"),
                                       QString::number(id));
}

bool IdMappedAttributes::isAcl(QByteArrayView name) noexcept
{
    return name == accessAclName || name == defaultAclName;
}

IdTranslation IdMappedAttributes::toHost(const IdMapping &mapping)
{
    return [mapping](IdKind kind, quint32 id) -> std::optional<quint32> {
        // Ids at or beyond IdMapping::containerIds get none without consulting the mapping.
        if (id >= IdMapping::containerIds) {
            return std::nullopt;
        }
        return kind == IdKind::User ? mapping.hostUserId(id) : mapping.hostGroupId(id);
    };
}

IdTranslation IdMappedAttributes::toContainer(const IdMapping &mapping)
{
    // The mapping's own user or group becomes 0. Subordinate id first+k becomes k+1 for k below
    // subordinateIds, so with first 100000, 100000 maps to 1 and 100005 to 6. Testing `id >=
    // first` before subtracting keeps the unsigned difference from wrapping.
    return [mapping](IdKind kind, quint32 id) -> std::optional<quint32> {
        const bool user = kind == IdKind::User;
        if (id == (user ? mapping.user : mapping.group)) {
            return 0;
        }
        const quint32 first = user ? mapping.firstSubordinateUser : mapping.firstSubordinateGroup;
        if (id >= first && id - first < IdMapping::subordinateIds) {
            return id - first + 1;
        }
        return std::nullopt;
    };
}

std::optional<TranslatedAcl> IdMappedAttributes::acl(QByteArrayView value,
                                                     const IdTranslation &translate)
{
    constexpr auto headerSize = qsizetype(sizeof(posix_acl_xattr_header));
    constexpr auto entrySize = qsizetype(sizeof(posix_acl_xattr_entry));
    constexpr qsizetype idOffset = offsetof(posix_acl_xattr_entry, e_id);
    // The header is 4 bytes and each entry is 8 bytes. A 28-byte value holds three entries, while
    // 30 bytes leaves a partial entry and is rejected, as is a wrong version word.
    if (value.size() < headerSize || (value.size() - headerSize) % entrySize != 0
        || qFromLittleEndian<quint32>(value.data()) != POSIX_ACL_XATTR_VERSION) {
        return std::nullopt;
    }
    TranslatedAcl translated;
    // The header is copied unchanged, and entries are appended after it one by one.
    translated.value = QByteArray(value.data(), headerSize);
    for (qsizetype at = headerSize; at < value.size(); at += entrySize) {
        QByteArray entry(value.data() + at, entrySize);
        const auto tag = qFromLittleEndian<quint16>(entry.constData());
        // Only ACL_USER and ACL_GROUP entries carry a meaningful id. The owner, group owner, mask
        // and other entries are copied as they are.
        if (tag == ACL_USER || tag == ACL_GROUP) {
            const IdKind kind = tag == ACL_USER ? IdKind::User : IdKind::Group;
            const auto id = qFromLittleEndian<quint32>(entry.constData() + idOffset);
            const std::optional<quint32> other
                = id == quint32(ACL_UNDEFINED_ID) ? std::nullopt : translate(kind, id);
            // An entry with no translation is dropped rather than kept with its old id. It is
            // recorded with the id as written.
            if (!other) {
                translated.leftOut.push_back(UnmappedId{kind, id});
                continue;
            }
            // Overwrites only e_id, in little-endian, leaving the tag and permissions as they
            // were.
            qToLittleEndian(*other, entry.data() + idOffset);
        }
        translated.value += entry;
    }
    return translated;
}

std::optional<QByteArray>
IdMappedAttributes::capability(QByteArrayView value, quint32 root, quint32 newRoot)
{
    const auto word = [&value](qsizetype index) {
        return qFromLittleEndian<quint32>(value.data() + index * qsizetype(sizeof(quint32)));
    };
    // At least the magic word must be present before `word(0)` is read.
    if (value.size() < qsizetype(sizeof(quint32))) {
        return std::nullopt;
    }
    const quint32 magic = word(0);
    // Any bit set besides the revision and the effective flag makes the value malformed.
    if ((magic & ~(VFS_CAP_REVISION_MASK | VFS_CAP_FLAGS_EFFECTIVE)) != 0) {
        return std::nullopt;
    }
    // Revision 1 has one word per set, so two words in all. Revisions 2 and 3 have two words per
    // set, so four in all. The size checks require exactly 12, 20 or 24 bytes respectively.
    qsizetype sets = 0; // the permitted and inheritable words the value holds
    switch (magic & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        sets = VFS_CAP_U32_1 * 2;
        if (value.size() != XATTR_CAPS_SZ_1) {
            return std::nullopt;
        }
        break;
    case VFS_CAP_REVISION_2:
        sets = VFS_CAP_U32_2 * 2;
        if (value.size() != XATTR_CAPS_SZ_2) {
            return std::nullopt;
        }
        break;
    case VFS_CAP_REVISION_3:
        sets = VFS_CAP_U32_3 * 2;
        // In revision 3 the root id follows the sets, at word 5, which is bytes 20 to 23.
        if (value.size() != XATTR_CAPS_SZ_3 || word(1 + sets) != root) {
            return std::nullopt;
        }
        break;
    default:
        return std::nullopt;
    }
    // The output is always revision 3's size. It starts zero-filled, so a revision 1 value's
    // missing high words stay 0.
    QByteArray converted(XATTR_CAPS_SZ_3, '\0');
    const auto put = [&converted](qsizetype index, quint32 item) {
        qToLittleEndian(item, converted.data() + index * qsizetype(sizeof(quint32)));
    };
    // The effective flag is carried over, and the revision becomes 3 whatever it was.
    put(0, VFS_CAP_REVISION_3 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
    // The set words keep their positions. Revision 1's two words land in the low permitted and low
    // inheritable slots of the revision 3 layout.
    for (qsizetype index = 1; index <= sets; ++index) {
        put(index, word(index));
    }
    // Word 5 is the root id, which now names `newRoot`.
    put(1 + VFS_CAP_U32_3 * 2, newRoot);
    return converted;
}

} // namespace tavolen::containers
