// Writes the file system of an ext4 image to standard output as a tar stream. The runtime
// service runs it as the image's user for an image that it will not mount.
//
//   tavolen-image-export [--ids USER:GROUP:FIRST-SUBORDINATE-USER:FIRST-SUBORDINATE-GROUP] IMAGE
#include "containers/Ext4ImageExport.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <exception>
#include <optional>
#include <unistd.h>

namespace {

using tavolen::containers::IdMapping;

// "1000:1000:100000:100000"; none when it is not four numbers.
std::optional<IdMapping> parseIds(const QString &text)
{
    const QStringList parts = text.split(u':');
    if (parts.size() != 4) {
        return std::nullopt;
    }
    quint32 numbers[4] = {};
    for (qsizetype index = 0; index < 4; ++index) {
        bool ok = false;
        numbers[index] = parts.at(index).toUInt(&ok);
        if (!ok) {
            return std::nullopt;
        }
    }
    return IdMapping{numbers[0], numbers[1], numbers[2], numbers[3]};
}

int usage()
{
    std::fputs("usage: tavolen-image-export [--ids USER:GROUP:FIRST-SUBUID:FIRST-SUBGID] IMAGE\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList arguments;
    for (int index = 1; index < argc; ++index) {
        arguments.append(QString::fromLocal8Bit(argv[index]));
    }
    std::optional<IdMapping> ids;
    if (arguments.size() == 3 && arguments.first() == QStringLiteral("--ids")) {
        ids = parseIds(arguments.at(1));
        if (!ids) {
            return usage();
        }
        arguments = arguments.mid(2);
    }
    if (arguments.size() != 1) {
        return usage();
    }
    try {
        tavolen::containers::Ext4ImageExport::write(arguments.first(), STDOUT_FILENO, ids);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
