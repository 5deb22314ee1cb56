#pragma once

#include <QString>

namespace tavolen::ui {

// Byte counts as people read them, in the interface language: the file style counts 1000 bytes
// to a kilobyte, the memory style 1024. Kilobytes show no decimals, megabytes one and larger
// units two, trailing zeros dropped ("3.5 MB", "1 GB").
struct ByteCountFormat
{
    ByteCountFormat() = delete;

    enum class CountStyle { File, Memory };
    // Any unit from bytes up, or only megabytes and gigabytes (smaller counts in megabytes).
    enum class Units { Default, MegabytesAndGigabytes };

    [[nodiscard]] static QString
    format(qint64 bytes, CountStyle style = CountStyle::File, Units units = Units::Default);
};

} // namespace tavolen::ui
