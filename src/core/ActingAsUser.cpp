/*
 * Lets a thread of a process running as root act with a user's file-system ids and supplementary
 * groups, its effective capabilities cleared. ActingAsUser is a scoped guard: the outermost one on
 * a thread saves the prior ids, groups and capabilities in a thread_local ThreadRights and
 * switches, and its destructor restores them, while nested guards for the same user only count
 * depth. The changes go through direct system calls, which on Linux touch only the calling
 * thread's credentials. UserIdentity::of() gathers the ids a guard switches to, and a failed
 * restore ends the process.
 */
#include "core/ActingAsUser.h"

#include "core/Files.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tavolen::core {

namespace {

using Capabilities = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

// The rights the thread had before it began to act for a user, and for whom it acts.
struct ThreadRights
{
    // Number of live guards that switched on this thread; 0 means the thread acts for nobody.
    int depth = 0;
    uid_t user = 0;
    gid_t group = 0;
    // The saved fields are written only by the outermost guard and read back by restore().
    uid_t savedFsUser = 0;
    gid_t savedFsGroup = 0;
    std::vector<gid_t> savedGroups;
    Capabilities savedCapabilities{};
};

thread_local ThreadRights threadRights;

// The calling thread's capabilities: pid 0 in the header names the calling thread.
bool getCapabilities(Capabilities &capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, capabilities.data()) == 0;
}

bool setCapabilities(const Capabilities &capabilities)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, capabilities.data()) == 0;
}

bool setGroups(const std::vector<gid_t> &groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

// setfsuid and setfsgid return the previous id whatever happens; an id of -1 only asks.
uid_t fsUser()
{
    return static_cast<uid_t>(::syscall(SYS_setfsuid, -1));
}

gid_t fsGroup()
{
    return static_cast<gid_t>(::syscall(SYS_setfsgid, -1));
}

bool setIds(uid_t user, gid_t group)
{
    ::syscall(SYS_setfsgid, group);
    ::syscall(SYS_setfsuid, user);
    // Success is judged by reading both ids back, since the calls report only the previous id.
    return fsGroup() == group && fsUser() == user;
}

std::optional<std::vector<gid_t>> currentGroups()
{
    // A size of 0 only asks for the count; the second call must return the same count, so a change
    // in between counts as failure.
    const long count = ::syscall(SYS_getgroups, 0, nullptr);
    if (count < 0) {
        return std::nullopt;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::syscall(SYS_getgroups, count, groups.data()) != count) {
        return std::nullopt;
    }
    return groups;
}

// Puts the thread back as it was, effective capabilities first: they allow the rest.
bool restore(const ThreadRights &rights)
{
    // Each step runs even after an earlier one fails, and the result is true only when all
    // succeeded.
    bool restored = setCapabilities(rights.savedCapabilities);
    restored = setGroups(rights.savedGroups) && restored;
    restored = setIds(rights.savedFsUser, rights.savedFsGroup) && restored;
    // Taking back a file-system user id of 0 raises capabilities of its own accord.
    return setCapabilities(rights.savedCapabilities) && restored;
}

} // namespace

std::shared_ptr<const UserIdentity> UserIdentity::of(uid_t user)
{
    const std::optional<UserAccount> account = userAccount(user);
    if (!account) {
        throw UserRightsError(
            QStringLiteral("user %1 has no account in the user database.").arg(user));
    }
    auto identity = std::make_shared<UserIdentity>();
    identity->user = user;
    identity->group = account->group;
    // Starts with room for 32 groups; on failure getgrouplist reports the count it needs, so a
    // user in 40 groups succeeds on the second try. After four failed attempts the list is just
    // the primary group.
    int count = 32;
    for (int attempt = 0; attempt < 4; ++attempt) {
        std::vector<gid_t> listed(static_cast<std::size_t>(count));
        int wanted = count;
        if (::getgrouplist(account->name.constData(), identity->group, listed.data(), &wanted)
            >= 0) {
            listed.resize(static_cast<std::size_t>(wanted));
            identity->groups = std::move(listed);
            return identity;
        }
        count = wanted > count ? wanted : count * 2;
    }
    identity->groups = {identity->group};
    return identity;
}

UserRightsError::UserRightsError(const QString &reason)
    : Error(QStringLiteral("The service cannot act with the user's rights: %1").arg(reason))
{}

ActingAsUser::ActingAsUser(const UserIdentity *identity)
    : m_thread(std::this_thread::get_id())
{
    // No switch when there is no identity, the identity is root, or the process is not effectively
    // root; such a guard leaves m_switched false and its destructor does nothing.
    if (identity == nullptr || identity->user == 0 || ::geteuid() != 0) {
        // Asking for root inside a user's guard would otherwise quietly keep the user's rights.
        if (threadRights.depth > 0 && identity != nullptr && identity->user == 0) {
            throw UserRightsError(QStringLiteral("root's rights were asked for while acting "
                                                 "for user %1.")
                                      .arg(threadRights.user));
        }
        return;
    }
    ThreadRights &rights = threadRights;
    // Nesting is allowed only for the same user and group, and only increments depth.
    if (rights.depth > 0) {
        if (rights.user != identity->user || rights.group != identity->group) {
            throw UserRightsError(QStringLiteral("user %1's rights were asked for while acting "
                                                 "for user %2.")
                                      .arg(identity->user)
                                      .arg(rights.user));
        }
        ++rights.depth;
        m_switched = true;
        return;
    }
    const std::optional<std::vector<gid_t>> groups = currentGroups();
    if (!groups || !getCapabilities(rights.savedCapabilities)) {
        throw UserRightsError(systemReason(errno));
    }
    rights.savedGroups = *groups;
    rights.savedFsUser = fsUser();
    rights.savedFsGroup = fsGroup();
    // Only effective capabilities are cleared; the permitted ones stay so restore() can raise them
    // again.
    Capabilities lowered = rights.savedCapabilities;
    for (__user_cap_data_struct &part : lowered) {
        part.effective = 0;
    }
    int error = 0;
    if (!setGroups(identity->groups) || !setIds(identity->user, identity->group)) {
        // setIds() can fail without setting errno, hence EPERM as a fallback.
        error = errno != 0 ? errno : EPERM;
    } else if (!setCapabilities(lowered)) {
        error = errno;
    }
    if (error != 0) {
        // A thread that can neither switch nor get back its own rights is left in mixed state, so
        // the process aborts.
        if (!restore(rights)) {
            std::fputs("tavolen: a thread's own rights could not be restored\n", stderr);
            std::abort();
        }
        throw UserRightsError(systemReason(error));
    }
    // Recorded only after a full switch, so depth stays 0 when the constructor throws.
    rights.user = identity->user;
    rights.group = identity->group;
    rights.depth = 1;
    m_switched = true;
}

ActingAsUser::~ActingAsUser()
{
    if (!m_switched) {
        return;
    }
    // A guard that ends on another thread would leave one thread with the user's rights and
    // take them from another: nothing can be trusted after that.
    if (m_thread != std::this_thread::get_id()) {
        std::fputs("tavolen: the user's rights were given up on another thread\n", stderr);
        std::abort();
    }
    ThreadRights &rights = threadRights;
    // Inner guards only count down; the last one out restores.
    if (--rights.depth > 0) {
        return;
    }
    if (!restore(rights)) {
        std::fputs("tavolen: a thread's own rights could not be restored\n", stderr);
        std::abort();
    }
}

std::optional<uid_t> ActingAsUser::currentUser() noexcept
{
    // Also empty while only non-switching guards are alive.
    if (threadRights.depth == 0) {
        return std::nullopt;
    }
    return threadRights.user;
}

} // namespace tavolen::core
