#pragma once

#include <QString>
#include <QStringView>

#include <compare>
#include <optional>

namespace tavolen::runtime {

// A Linux kernel's version, as the first numbers of its release text.
struct KernelVersion
{
    qint64 majorVersion = 0;
    qint64 minorVersion = 0;
    qint64 patchVersion = 0;

    friend auto operator<=>(const KernelVersion &, const KernelVersion &) = default;

    // "6.1.0-18-amd64" is 6.1.0 and "5.10" is 5.10.0: the leading "major.minor" and an optional
    // ".patch", each decimal digits, with anything after them ignored. Nothing without a major
    // and a minor number.
    [[nodiscard]] static std::optional<KernelVersion> parse(QStringView release);
};

// The machine the runtime would run on: what decides whether it can run containers at all.
struct RuntimeHostSystem
{
    // The oldest kernel the runtime runs on.
    static constexpr KernelVersion oldestKernel{5, 10, 0};

    // As uname reports it: "x86_64" or "aarch64" are the ones this build runs on.
    QString architecture;
    // Absent when the kernel's release text could not be read.
    std::optional<KernelVersion> kernelVersion;

    friend bool operator==(const RuntimeHostSystem &, const RuntimeHostSystem &) = default;

    // A supported architecture and a kernel of at least `oldestKernel`.
    [[nodiscard]] bool isSupported() const;

    // This machine, from uname(2).
    [[nodiscard]] static RuntimeHostSystem current();
};

} // namespace tavolen::runtime
