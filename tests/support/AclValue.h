#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtEndian>

#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <ostream>
#include <sys/xattr.h>
#include <vector>

namespace tavolen::testing {

// One entry of a POSIX ACL as its extended attribute holds it.
struct AclEntry
{
    quint16 tag;
    quint16 permissions;
    quint32 id = quint32(ACL_UNDEFINED_ID);

    friend bool operator==(const AclEntry &, const AclEntry &) = default;
    friend void PrintTo(const AclEntry &entry, std::ostream *out)
    {
        *out << "{tag " << entry.tag << ", " << entry.permissions << ", id " << entry.id << "}";
    }
};

// A POSIX ACL's extended attribute: a little-endian header, then one item per entry.
inline QByteArray aclValue(const std::vector<AclEntry> &entries,
                           quint32 version = POSIX_ACL_XATTR_VERSION)
{
    QByteArray value(sizeof(posix_acl_xattr_header), '\0');
    qToLittleEndian(version, value.data());
    for (const AclEntry &entry : entries) {
        QByteArray item(sizeof(posix_acl_xattr_entry), '\0');
        qToLittleEndian(entry.tag, item.data());
        qToLittleEndian(entry.permissions, item.data() + 2);
        qToLittleEndian(entry.id, item.data() + 4);
        value += item;
    }
    return value;
}

// The ACL `name` of the file at `path`, not following a link; empty when it has none.
inline std::vector<AclEntry> aclOf(const QString &path, const char *name)
{
    QByteArray value(4096, '\0');
    const ssize_t size = ::lgetxattr(
        QFile::encodeName(path).constData(), name, value.data(), size_t(value.size()));
    std::vector<AclEntry> entries;
    for (auto at = ssize_t(sizeof(posix_acl_xattr_header));
         at + ssize_t(sizeof(posix_acl_xattr_entry)) <= size;
         at += ssize_t(sizeof(posix_acl_xattr_entry))) {
        entries.push_back(AclEntry{qFromLittleEndian<quint16>(value.constData() + at),
                                   qFromLittleEndian<quint16>(value.constData() + at + 2),
                                   qFromLittleEndian<quint32>(value.constData() + at + 4)});
    }
    return entries;
}

} // namespace tavolen::testing
