#pragma once

#include <sys/types.h>

namespace tavolen::core {

// How a program is started as a user, besides the program and its arguments: the work of the
// tavolen-run-as-user program, which the runtime service starts with root's ids and which turns
// itself into the user's process in a process of its own. A process of the user's may stop it
// from its change of ids on: it then holds only itself.
struct UserProgramStart
{
    uid_t user = 0;
    gid_t group = 0;
    // The process whose end ends the program: still this process's parent once the death signal
    // is set, or the program never starts.
    pid_t parent = 0;
    // A descriptor of the mount namespace to go to, closed there; -1: stay.
    int mountNamespace = -1;
    // For tests: the process stops itself right after its change of ids, as any process of the
    // user's may stop it there.
    bool stopAfterChangeOfIds = false;
};

// Becomes the user in this process and executes `arguments[0]` (a path) with `arguments` and
// this process's environment. Goes to the mount namespace, and to a session and session keyring
// of its own; becomes the user and their group with no other group, no capability and no way to
// gain privileges, not dumpable until the exec (their other programs could attach to it);
// starts in "/", lets no descriptor above standard error through the exec, dies with `parent`,
// and starts the program with the system's default limits (the first process's, none above this
// process's own), signals, umask and priorities. A step that fails ends the process with status
// 127 and the step's name and errno's name on standard error.
[[noreturn]] void startAsUser(const UserProgramStart &start, char *const arguments[]);

} // namespace tavolen::core
