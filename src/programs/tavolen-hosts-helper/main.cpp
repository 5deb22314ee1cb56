// Keeps one marked line per project in the hosts file. The application runs it through pkexec
// (or directly when it already runs as root), so it trusts none of its arguments:
//
//   tavolen-hosts-helper add [--hosts-file PATH] PROJECT-ID ADDRESS DOMAIN
//   tavolen-hosts-helper remove [--hosts-file PATH] PROJECT-ID
//
// The project's line is "ADDRESS<tab>DOMAIN<tab># Tavolen:<project id in lower case>". An add
// replaces every line that carries the project's marker with that line, at the end; a remove
// drops them. Other lines keep their bytes and their order. The file is rewritten whole: a
// temporary file beside it with its owner and mode, synced, then renamed over it, all under an
// exclusive lock, so that a failure leaves the old file as it was and two helpers never lose
// each other's lines. When nothing would change the file is left alone.
//
// Exit status: 0 done (also when nothing had to change), 1 the file could not be changed,
// 2 arguments refused. The reason goes to standard error as one line.
#include "app/LocalDomainRule.h"
#include "core/FileDescriptor.h"
#include "core/SystemReason.h"
#include "platform/linux/HostsFileLine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::string_view defaultHostsFile = "/etc/hosts";
constexpr std::string_view usage
    = "Usage: tavolen-hosts-helper add [--hosts-file PATH] PROJECT-ID ADDRESS DOMAIN\n"
      "       tavolen-hosts-helper remove [--hosts-file PATH] PROJECT-ID";
constexpr int exitFileFailure = 1;
constexpr int exitRefused = 2;

// Ends the program with `status` and `message` on standard error.
struct Failure
{
    int status;
    std::string message;
};

[[noreturn]] void refuse(std::string message)
{
    throw Failure{exitRefused, std::move(message)};
}

[[noreturn]] void fail(const std::string &what, const std::string &path, int error)
{
    throw Failure{exitFileFailure,
                  "Could not " + what + " " + path + ": " + tavolen::core::systemReasonText(error)
                      + "."};
}

using tavolen::core::FileDescriptor;

struct Request
{
    std::string hostsFile{defaultHostsFile};
    std::string marker;
    // The project's line without its line feed; absent for a removal.
    std::optional<std::string> line;
};

Request parse(const std::vector<std::string> &arguments)
{
    if (arguments.empty()) {
        refuse(std::string(usage));
    }
    const std::string &command = arguments.front();
    if (command != "add" && command != "remove") {
        refuse(std::string(usage));
    }
    Request request;
    std::vector<std::string> operands;
    for (std::size_t index = 1; index < arguments.size(); ++index) {
        const std::string &argument = arguments[index];
        if (argument == "--hosts-file" && operands.empty() && index + 1 < arguments.size()) {
            request.hostsFile = arguments[++index];
        } else if (argument.starts_with("-")) {
            refuse(std::string(usage));
        } else {
            operands.push_back(argument);
        }
    }
    if (operands.size() != (command == "add" ? 3U : 1U)) {
        refuse(std::string(usage));
    }
    if (request.hostsFile.empty() || request.hostsFile.front() != '/') {
        refuse("The hosts file must be given as an absolute path.");
    }
    // Through pkexec the caller is not trusted with the choice of a file that root rewrites.
    if (request.hostsFile != defaultHostsFile && std::getenv("PKEXEC_UID") != nullptr) {
        refuse("Only " + std::string(defaultHostsFile)
               + " can be changed with administrator rights.");
    }
    auto marker = tavolen::platform::hostsFileMarker(operands[0]);
    if (!marker) {
        refuse("The project identifier is not a UUID.");
    }
    request.marker = std::move(*marker);
    if (command == "add") {
        const std::string &address = operands[1];
        const std::string &domain = operands[2];
        if (!tavolen::platform::isHostsFileAddress(address)) {
            refuse("The address is not an IPv4 address.");
        }
        if (!tavolen::app::isNormalLocalDomain(domain)) {
            refuse("The domain is not a valid local domain.");
        }
        request.line = tavolen::platform::hostsFileLine(address, domain, request.marker);
    }
    return request;
}

struct HostsFile
{
    std::string bytes;
    // Owner and mode to keep; absent when there is no file yet.
    std::optional<struct stat> status;
};

HostsFile readHostsFile(const std::string &path)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return {};
        }
        fail("read", path, errno);
    }
    HostsFile hosts;
    struct stat status = {};
    if (::fstat(file.get(), &status) != 0) {
        fail("read", path, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw Failure{exitFileFailure, path + " is not a regular file."};
    }
    hosts.status = status;
    std::array<char, 65536> buffer{};
    while (true) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            fail("read", path, errno);
        }
        if (count == 0) {
            break;
        }
        hosts.bytes.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return hosts;
}

// The file's new bytes; absent when the file already says what was asked.
std::optional<std::string> rewritten(const std::string &bytes, const Request &request)
{
    std::string kept;
    kept.reserve(bytes.size() + (request.line ? request.line->size() + 1 : 0));
    std::size_t projectLines = 0;
    bool currentLinePresent = false;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t feed = bytes.find('\n', start);
        const std::size_t end = feed == std::string::npos ? bytes.size() : feed + 1;
        std::string_view line(bytes.data() + start, end - start);
        start = end;
        if (line.find(request.marker) == std::string_view::npos) {
            kept.append(line);
            continue;
        }
        ++projectLines;
        line = line.substr(0, line.find_last_not_of("\r\n") + 1);
        currentLinePresent = currentLinePresent || (request.line && line == *request.line);
    }
    const bool unchanged
        = request.line ? projectLines == 1 && currentLinePresent : projectLines == 0;
    if (unchanged) {
        return std::nullopt;
    }
    if (request.line) {
        if (!kept.empty() && kept.back() != '\n') {
            kept += '\n';
        }
        kept += *request.line;
        kept += '\n';
    }
    return kept;
}

// Writes all of `bytes`; 0 or the system's error.
int writeAll(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = ::write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno != EINTR) {
            return errno;
        }
        if (count > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
    }
    return 0;
}

// Gives the new file the old one's owner and mode, fills and syncs it; 0 or the system's error.
int fillTemporaryFile(FileDescriptor &file, const HostsFile &old, const std::string &bytes)
{
    constexpr mode_t newFileMode = 0644;
    const mode_t mode = old.status ? old.status->st_mode & 07777 : newFileMode;
    if (old.status && ::fchown(file.get(), old.status->st_uid, old.status->st_gid) != 0) {
        return errno;
    }
    if (::fchmod(file.get(), mode) != 0) {
        return errno;
    }
    if (const int error = writeAll(file.get(), bytes); error != 0) {
        return error;
    }
    if (::fsync(file.get()) != 0) {
        return errno;
    }
    return file.close();
}

// Writes `bytes` to a new file beside `path` with the old file's owner and mode, syncs it and
// renames it over `path`, then syncs the folder. On failure the temporary file is removed and
// `path` is untouched.
void replaceFile(const std::string &path, const HostsFile &old, const std::string &bytes)
{
    const std::size_t slash = path.find_last_of('/');
    std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    FileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        fail("write", path, errno);
    }
    int error = fillTemporaryFile(file, old, bytes);
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temporary.c_str());
        fail("write", path, error);
    }
    // The rename is done; a folder that cannot be synced does not undo it.
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    const FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) {
        ::fsync(directory.get());
    }
}

void run(const Request &request)
{
    const std::size_t slash = request.hostsFile.find_last_of('/');
    const std::string lockPath = request.hostsFile.substr(0, slash + 1) + "."
                                 + request.hostsFile.substr(slash + 1) + ".tavolen-lock";
    constexpr mode_t lockMode = 0600;
    const FileDescriptor lock(
        ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, lockMode));
    if (!lock.valid()) {
        fail("lock", lockPath, errno);
    }
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            fail("lock", lockPath, errno);
        }
    }
    const HostsFile hosts = readHostsFile(request.hostsFile);
    if (const auto bytes = rewritten(hosts.bytes, request)) {
        replaceFile(request.hostsFile, hosts, *bytes);
    }
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
        run(parse(arguments));
        return EXIT_SUCCESS;
    } catch (const Failure &failure) {
        std::fprintf(stderr, "%s\n", failure.message.c_str());
        return failure.status;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return exitFileFailure;
    }
}
