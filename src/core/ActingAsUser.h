#pragma once

#include "core/Error.h"

#include <memory>
#include <optional>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace tavolen::core {

// Whom root acts for in that user's folders: the file-system user and group ids and the
// supplementary groups the kernel checks an access with. Only ever from the user database: a
// file's or folder's group says nothing of which groups its owner may act as.
struct UserIdentity
{
    uid_t user = 0;
    // The account's primary group.
    gid_t group = 0;
    // The supplementary groups: the primary group and the groups that list the user.
    std::vector<gid_t> groups;

    // The user as the user database knows them (getpwuid, getgrouplist). Throws UserRightsError
    // when the user has no account: nobody can say which groups they are in.
    [[nodiscard]] static std::shared_ptr<const UserIdentity> of(uid_t user);
};

// Taking or giving up another's rights failed; the thread keeps the rights it had.
class UserRightsError : public Error
{
public:
    explicit UserRightsError(const QString &reason);
};

// While it lives, the calling thread makes its file-system calls with the rights of a user: the
// user's file-system user and group ids and supplementary groups, and no effective capabilities
// (so neither CAP_DAC_OVERRIDE nor CAP_SYS_RESOURCE: permissions, quota and the blocks kept for
// root are checked as for the user). The permitted capabilities stay, so that the destructor can
// restore the thread as it was. Credentials are per thread in the kernel; the calls are made
// directly, as the C library would apply setgroups to every thread of the process.
//
// For synchronous blocks only: never held across a co_await (a coroutine may resume on another
// thread; the destructor ends the process rather than leave a thread with another's rights).
// Nests for the same user; acting for another user inside it is refused. Does nothing for no
// identity, for root's own identity, or when this process does not run as root.
class ActingAsUser
{
public:
    // Throws UserRightsError when the rights cannot be taken.
    explicit ActingAsUser(const UserIdentity *identity);
    explicit ActingAsUser(const std::shared_ptr<const UserIdentity> &identity)
        : ActingAsUser(identity.get())
    {}
    ~ActingAsUser();
    ActingAsUser(const ActingAsUser &) = delete;
    ActingAsUser &operator=(const ActingAsUser &) = delete;

    // The user the calling thread acts for now; none while it acts as itself.
    [[nodiscard]] static std::optional<uid_t> currentUser() noexcept;

private:
    bool m_switched = false;
    std::thread::id m_thread;
};

} // namespace tavolen::core
