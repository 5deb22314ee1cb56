/*
 * Reads this machine's architecture and kernel release through uname and decides whether the
 * runtime supports them. KernelVersion::parse reads the release text with readNumber. isSupported
 * compares the result with oldestKernel by the defaulted ordering, major number first.
 */
#include "runtime/RuntimeHostSystem.h"

#include <sys/utsname.h>

namespace tavolen::runtime {

namespace {

// Reads the decimal digits at `position`, moving past them; nothing when there are none or the
// number does not fit.
std::optional<qint64> readNumber(QStringView text, qsizetype &position)
{
    const qsizetype start = position;
    while (position < text.size() && text[position] >= u'0' && text[position] <= u'9') {
        ++position;
    }
    if (position == start) {
        return std::nullopt;
    }
    // toLongLong fails when the digits do not fit in qint64, for example twenty nines, and then
    // the number is absent.
    bool ok = false;
    const qint64 value = text.sliced(start, position - start).toLongLong(&ok);
    return ok ? std::optional(value) : std::nullopt;
}

} // namespace

std::optional<KernelVersion> KernelVersion::parse(QStringView release)
{
    qsizetype position = 0;
    const std::optional<qint64> majorVersion = readNumber(release, position);
    // A dot must follow the major number, so "6" or "6-rc1" gives nothing.
    if (!majorVersion || position >= release.size() || release[position] != u'.') {
        return std::nullopt;
    }
    ++position;
    const std::optional<qint64> minorVersion = readNumber(release, position);
    if (!minorVersion) {
        return std::nullopt;
    }
    std::optional<qint64> patchVersion;
    // When no digits follow the patch dot, as in "5.10.", or the patch is too large to fit, the
    // patch is absent and value_or makes it 0.
    if (position < release.size() && release[position] == u'.') {
        ++position;
        patchVersion = readNumber(release, position);
    }
    return KernelVersion{*majorVersion, *minorVersion, patchVersion.value_or(0)};
}

bool RuntimeHostSystem::isSupported() const
{
    const bool supportedArchitecture = architecture == u"x86_64" || architecture == u"aarch64";
    // A kernel version that could not be read is never supported. 5.10.0 passes and 5.9.200 does
    // not, because the minor number decides before the patch.
    return supportedArchitecture && kernelVersion && *kernelVersion >= oldestKernel;
}

RuntimeHostSystem RuntimeHostSystem::current()
{
    utsname system{};
    if (uname(&system) != 0) {
        // A failing uname gives an empty architecture and no kernel version, which isSupported
        // rejects.
        return {};
    }
    return RuntimeHostSystem{
        QString::fromLatin1(static_cast<const char *>(system.machine)),
        KernelVersion::parse(QString::fromLatin1(static_cast<const char *>(system.release))),
    };
}

} // namespace tavolen::runtime
