/*
 * Table-driven tests of IdMappedAttributes. acl carries a POSIX ACL extended attribute value
 * across the id mapping `ids` in one direction, drops each named entry it cannot map and lists it
 * in leftOut, and returns nothing for a malformed value. capability rewrites a file capability
 * value so that it is rooted at a new id, and returns nothing when the value is malformed or
 * rooted elsewhere. Each row builds its input and its expected value with the helpers here.
 */
#include "containers/IdMappedAttributes.h"

#include "support/AclValue.h"
#include "support/CaseName.h"
#include "support/PrintTo.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <ostream>

// A namespace of its own: the layer tests beside it in a unity build have cases of these names.
namespace tavolen::containers::attribute_tests {
namespace {

// As the rows show, container user 0 is host user 1000 and container group 0 is host group 1001,
// and any other id n goes to 100000 + n - 1 for users or 200000 + n - 1 for groups. So user 5
// becomes 100004 and group 5 becomes 200004, while container user 65536 and host user 100000 +
// 65535 have no counterpart.
const IdMapping ids{1000, 1001, 100000, 200000};

struct AclItem
{
    quint16 tag;
    // Owner, mask and other entries name no id and keep ACL_UNDEFINED_ID.
    quint32 id = quint32(ACL_UNDEFINED_ID);
};

// Every entry grants reading alone.
QByteArray aclValue(const std::vector<AclItem> &items, quint32 version = POSIX_ACL_XATTR_VERSION)
{
    std::vector<testing::AclEntry> entries;
    entries.reserve(items.size());
    for (const AclItem &item : items) {
        // Every entry gets the same permission, so the rows differ only in tags and ids.
        entries.push_back({item.tag, quint16(ACL_READ), item.id});
    }
    // A version other than POSIX_ACL_XATTR_VERSION gives the AnotherVersion row.
    return testing::aclValue(entries, version);
}

// An ACL taken one way through the mapping, and what comes of it.
struct AclCase
{
    const char *name;
    bool toHost;
    QByteArray given;
    std::optional<QByteArray> expected; // none: malformed
    // Named entries dropped from the value, in input order, each with its kind and id.
    std::vector<UnmappedId> leftOut;
};

// gtest prints a case by its name alone.
void PrintTo(const AclCase &acl, std::ostream *out)
{
    *out << acl.name;
}

class AclTranslation : public ::testing::TestWithParam<AclCase>
{};

TEST_P(AclTranslation, TakesNamedIdsAcrossAndLeavesOutTheRest)
{
    const AclCase &acl = GetParam();
    const std::optional<TranslatedAcl> translated = IdMappedAttributes::acl(
        acl.given,
        acl.toHost ? IdMappedAttributes::toHost(ids) : IdMappedAttributes::toContainer(ids));
    // Presence is asserted first, so the value checks below run only when both sides agree the
    // input was well formed.
    ASSERT_EQ(translated.has_value(), acl.expected.has_value());
    if (translated) {
        EXPECT_EQ(translated->value, *acl.expected);
        EXPECT_EQ(translated->leftOut, acl.leftOut);
    }
}

// Owner, mask and other entries pass unchanged in both directions. An undefined id on a named
// group is dropped like an unmapped one. Host group 1000 has no container id because only the user
// side maps 1000 to root. A wrong version, or a value one byte short, is malformed.
INSTANTIATE_TEST_SUITE_P(
    Containers,
    AclTranslation,
    ::testing::Values(
        AclCase{
            "ToTheHost",
            true,
            aclValue({{ACL_USER_OBJ}, {ACL_USER, 0}, {ACL_USER, 5}, {ACL_GROUP, 5}, {ACL_MASK}}),
            aclValue({{ACL_USER_OBJ},
                      {ACL_USER, 1000},
                      {ACL_USER, 100004},
                      {ACL_GROUP, 200004},
                      {ACL_MASK}}),
            {}},
        AclCase{"OutsideTheContainersIdsToTheHost",
                true,
                aclValue({{ACL_USER, 65536}, {ACL_GROUP, quint32(ACL_UNDEFINED_ID)}, {ACL_OTHER}}),
                aclValue({{ACL_OTHER}}),
                {{IdKind::User, 65536}, {IdKind::Group, quint32(ACL_UNDEFINED_ID)}}},
        AclCase{"ToTheContainer",
                false,
                aclValue(
                    {{ACL_USER, 1000}, {ACL_USER, 100004}, {ACL_GROUP, 1001}, {ACL_GROUP, 200004}}),
                aclValue({{ACL_USER, 0}, {ACL_USER, 5}, {ACL_GROUP, 0}, {ACL_GROUP, 5}}),
                {}},
        // A user's id is no group's, and the subordinate ranges end with the container's ids.
        AclCase{"NoneOfTheContainersToTheContainer",
                false,
                aclValue({{ACL_GROUP, 1000}, {ACL_USER, 42}, {ACL_USER, 100000 + 65535}}),
                aclValue({}),
                {{IdKind::Group, 1000}, {IdKind::User, 42}, {IdKind::User, 100000 + 65535}}},
        AclCase{"AnotherVersion", true, aclValue({{ACL_USER_OBJ}}, 1), std::nullopt, {}},
        AclCase{"CutShort", true, aclValue({{ACL_USER_OBJ}}).chopped(1), std::nullopt, {}}),
    testing::CaseName());

// Builds a little-endian capability value of the kernel's revision 2 or 3 size: the magic and
// flags at offset 0, the low permitted word at offset 4, and for revision 3 the root id at offset
// 20. All other bytes are zero.
QByteArray capabilityValue(quint32 magic, quint32 permitted, std::optional<quint32> root)
{
    QByteArray value(root ? XATTR_CAPS_SZ_3 : XATTR_CAPS_SZ_2, '\0');
    qToLittleEndian(magic, value.data());
    qToLittleEndian(permitted, value.data() + 4);
    if (root) {
        qToLittleEndian(*root, value.data() + 20);
    }
    return value;
}

struct CapabilityCase
{
    const char *name;
    QByteArray given;
    // The id the value is expected to be rooted at now. A revision 2 value carries no root id and
    // is taken as rooted at this id.
    quint32 root;
    // The id the translated value is rooted at, always written as revision 3.
    quint32 newRoot;
    std::optional<QByteArray> expected;
};

void PrintTo(const CapabilityCase &capability, std::ostream *out)
{
    *out << capability.name;
}

class CapabilityTranslation : public ::testing::TestWithParam<CapabilityCase>
{};

TEST_P(CapabilityTranslation, IsNamespacedAtTheNewRoot)
{
    const CapabilityCase &capability = GetParam();
    // A null result means the value is refused.
    EXPECT_EQ(IdMappedAttributes::capability(capability.given, capability.root, capability.newRoot),
              capability.expected);
}

// The only permitted capability bit in every row.
constexpr quint32 raw = 1U << CAP_NET_RAW;
// The effective flag rides in the magic word and must survive translation.
constexpr quint32 effective = VFS_CAP_FLAGS_EFFECTIVE;

// A revision 2 value becomes revision 3 with the new root, and a revision 3 value gets its root
// replaced. A value rooted at 100004 when 1000 is expected is refused, as are an unknown flag bit
// 2 in the magic and a value cut four bytes short.
INSTANTIATE_TEST_SUITE_P(
    Containers,
    CapabilityTranslation,
    ::testing::Values(
        CapabilityCase{"Revision2ToTheHost",
                       capabilityValue(VFS_CAP_REVISION_2 | effective, raw, std::nullopt),
                       0,
                       1000,
                       capabilityValue(VFS_CAP_REVISION_3 | effective, raw, 1000)},
        CapabilityCase{"Revision3ToTheHost",
                       capabilityValue(VFS_CAP_REVISION_3, raw, 0),
                       0,
                       1000,
                       capabilityValue(VFS_CAP_REVISION_3, raw, 1000)},
        CapabilityCase{"Revision3ToTheContainer",
                       capabilityValue(VFS_CAP_REVISION_3 | effective, raw, 1000),
                       1000,
                       0,
                       capabilityValue(VFS_CAP_REVISION_3 | effective, raw, 0)},
        CapabilityCase{"RootedAtAnotherId",
                       capabilityValue(VFS_CAP_REVISION_3, raw, 100004),
                       1000,
                       0,
                       std::nullopt},
        CapabilityCase{
            "UnknownFlags", capabilityValue(VFS_CAP_REVISION_3 | 2, raw, 0), 0, 1000, std::nullopt},
        CapabilityCase{"CutShort",
                       capabilityValue(VFS_CAP_REVISION_3, raw, 0).chopped(4),
                       0,
                       1000,
                       std::nullopt}),
    testing::CaseName());

} // namespace
} // namespace tavolen::containers::attribute_tests
