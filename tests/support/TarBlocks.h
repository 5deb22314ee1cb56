#pragma once

#include <QByteArray>

#include <utility>
#include <vector>

namespace tavolen::testing {

// Tar blocks written by hand, for layers that no archive writer would make.

// An octal field of `width` bytes, its terminating NUL included.
inline QByteArray tarOctal(qint64 value, int width)
{
    return QByteArray::number(value, 8).rightJustified(width - 1, '0');
}

// `data` padded to whole 512-byte blocks.
inline QByteArray tarPadded(QByteArray data)
{
    data += QByteArray((512 - data.size() % 512) % 512, '\0');
    return data;
}

// A ustar header of `kind` for `name` (shorter than 100 bytes) announcing `size` bytes of data,
// with `fields` (at their offsets) written over it before its checksum.
inline QByteArray tarHeader(const QByteArray &name,
                            char kind,
                            qint64 size,
                            const std::vector<std::pair<int, QByteArray>> &fields = {})
{
    QByteArray header(512, '\0');
    const auto field = [&header](int offset, const QByteArray &value) {
        header.replace(offset, value.size(), value);
    };
    field(0, name);
    field(100, tarOctal(0644, 8));
    field(108, tarOctal(0, 8));
    field(116, tarOctal(0, 8));
    field(124, tarOctal(size, 12));
    field(136, tarOctal(1'600'000'000, 12));
    header[156] = kind;
    field(257,
          QByteArray("ustar\0"
                     "00",
                     8));
    for (const auto &[offset, value] : fields) {
        field(offset, value);
    }
    field(148, QByteArray(8, ' '));
    int sum = 0;
    for (const char byte : header) {
        sum += static_cast<unsigned char>(byte);
    }
    field(148, QByteArray::number(sum, 8).rightJustified(6, '0') + QByteArray("\0 ", 2));
    return header;
}

} // namespace tavolen::testing
