#pragma once

#include "core/OwnMountNamespace.h"

#include <cstdio>
#include <sys/mount.h>
#include <unistd.h>

namespace tavolen::testing {

// For the mains of the test programs, before any thread starts: a test process that runs as root
// mounts in a mount namespace of its own, as the service does, so that no mount namespace made
// elsewhere meanwhile (another test's, a browser's sandbox, a tool's on the machine) copies what
// a test mounts and keeps its loop device attached after the test unmounts it.
//
// Towards the programs a test starts, the namespace is shared as the host's is: a mount a child
// makes without a namespace of its own, or in one still shared with this, shows in this process's
// table, so a test still sees a service that would leak its mounts to the host. Where the kernel
// refuses, the process goes on where it is and says so: tests that mount then fail on their own.
inline void keepMountsInThisProcess()
{
    try {
        core::enterOwnMountNamespace();
    } catch (const core::OwnMountNamespaceError &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return;
    }
    if (::geteuid() == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_SHARED, nullptr) != 0) {
        std::perror("This test's mount namespace cannot be shared with the programs it starts");
    }
}

} // namespace tavolen::testing
