#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <dirent.h>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <sys/stat.h>

namespace tavolen::core {

// Walking a tree by descriptor, for root's work in folders a user can change: depth first
// without recursion, never following a link, never entering another file system, with at most a
// few descriptors open however deep the tree is.

// Called for every entry below a folder (folders before what they hold) with the folder the
// entry is in, its name and its status; a folder on the same file system is entered when it
// returns true.
using TreeVisitor = std::function<bool(int folder, const char *name, const struct stat &status)>;

// Visits every entry below the folder open as `top`. An entry that vanishes meanwhile is
// skipped; a folder that moves meanwhile ends the walk there. Returns why it could not begin,
// or none.
[[nodiscard]] std::optional<QString> visitTree(int top, const TreeVisitor &visit);

// Removes the entry `name` of the folder open as `parent`: a file or link is unlinked, a folder
// with everything below it, walked level by level with at most a few descriptors open however
// deep it is, never following a link and never entering another file system. A stop requested
// through `stop` ends it between two entries, with what is left in place. Returns why it could
// not, or none.
[[nodiscard]] std::optional<QString>
removeTree(int parent, const QByteArray &name, const std::stop_token &stop = {});
// The same, going on past what the calling thread's rights may not remove (refused with EACCES
// or EPERM): that stays, and its path (below `parent`, starting with `name`) goes to `left`; a
// folder whose entries may not be removed is named itself, not each entry.
[[nodiscard]] std::optional<QString> removeTreeAllowed(int parent,
                                                       const QByteArray &name,
                                                       QStringList &left,
                                                       const std::stop_token &stop = {});

struct ListingCloser
{
    void operator()(DIR *listing) const;
};
// A folder's listing, closed with its own descriptor.
using Listing = std::unique_ptr<DIR, ListingCloser>;
// A listing of the folder open as `folder` from its start, on a descriptor of its own; empty,
// with errno set, when it cannot be made.
[[nodiscard]] Listing listingOf(int folder);

} // namespace tavolen::core
