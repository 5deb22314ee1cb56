// Starts a program as a user, in a process of its own. The runtime service starts it with root's
// ids, so that no process of the user's ever holds a thread of the service's: this process drops
// to the user and then executes the program.
//
//   tavolen-run-as-user [--mount-namespace FD] [--stop-after-change-of-ids]
//                       PARENT USER GROUP PROGRAM [ARGUMENT...]
//
// PARENT is the process whose end ends the program, USER and GROUP the ids to run as, FD an
// inherited descriptor of the mount namespace to go to, and PROGRAM a path.
#include "core/UserProgramStart.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>
#include <system_error>

namespace {

// A whole decimal number that fits `Number`; none otherwise.
template<typename Number>
std::optional<Number> number(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int usage()
{
    std::fputs("usage: tavolen-run-as-user [--mount-namespace FD] [--stop-after-change-of-ids] "
               "PARENT USER GROUP PROGRAM [ARGUMENT...]\n",
               stderr);
    return 127;
}

} // namespace

int main(int argc, char **argv)
{
    tavolen::core::UserProgramStart start;
    int next = 1;
    for (; next < argc; ++next) {
        const std::string_view argument(argv[next]);
        if (argument == "--mount-namespace" && next + 1 < argc) {
            const std::optional<int> descriptor = number<int>(argv[++next]);
            if (!descriptor || *descriptor < 0) {
                return usage();
            }
            start.mountNamespace = *descriptor;
        } else if (argument == "--stop-after-change-of-ids") {
            start.stopAfterChangeOfIds = true;
        } else {
            break;
        }
    }
    if (argc - next < 4) {
        return usage();
    }
    const std::optional<pid_t> parent = number<pid_t>(argv[next]);
    const std::optional<uid_t> user = number<uid_t>(argv[next + 1]);
    const std::optional<gid_t> group = number<gid_t>(argv[next + 2]);
    if (!parent || *parent <= 0 || !user || !group) {
        return usage();
    }
    start.parent = *parent;
    start.user = *user;
    start.group = *group;
    tavolen::core::startAsUser(start, argv + next + 3);
}
