#pragma once

#include "containers/LayerUnpacker.h"

#include "support/TarBlocks.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <utility>
#include <vector>

namespace tavolen::testing {

// Writes an image layer (a tar file, plain or compressed) entry by entry with libarchive,
// storing names exactly as given, hostile ones included.
class LayerBuilder
{
public:
    enum class Compression { None, Gzip, Zstd };

    struct Entry
    {
        QByteArray path;
        mode_t type = AE_IFREG;
        mode_t permissions = 0644;
        QByteArray content;    // regular files, and hard links that carry data
        QByteArray linkTarget; // symbolic and hard links
        bool hardLink = false;
        la_int64_t uid = 0;
        la_int64_t gid = 0;
        time_t mtime = 1'600'000'000;
        dev_t device = 0;                                          // device nodes
        std::vector<std::pair<QByteArray, QByteArray>> attributes; // extended attributes
        // A sparse file of this length: `content` is the data of its regions, in order. Regions
        // that overlap (which libarchive's writer refuses), or whose lengths add up to other than
        // the length of `content`, are written by hand, at most 4.
        std::vector<std::pair<la_int64_t, la_int64_t>> regions; // (offset, length)
        la_int64_t sparseLength = 0;
        // Records of a pax header written before the entry by hand (comments, say).
        std::vector<std::pair<QByteArray, QByteArray>> paxRecords;
    };

    static Entry file(QByteArray path, QByteArray content, mode_t permissions = 0644)
    {
        Entry entry;
        entry.path = std::move(path);
        entry.content = std::move(content);
        entry.permissions = permissions;
        return entry;
    }
    static Entry folder(QByteArray path, mode_t permissions = 0755)
    {
        Entry entry;
        entry.path = std::move(path);
        entry.type = AE_IFDIR;
        entry.permissions = permissions;
        return entry;
    }
    static Entry symlink(QByteArray path, QByteArray target)
    {
        Entry entry;
        entry.path = std::move(path);
        entry.type = AE_IFLNK;
        entry.permissions = 0777;
        entry.linkTarget = std::move(target);
        return entry;
    }
    // A hard link may carry data (and a mode) for the file it links to.
    static Entry
    hardLink(QByteArray path, QByteArray target, QByteArray content = {}, mode_t permissions = 0644)
    {
        Entry entry;
        entry.path = std::move(path);
        entry.linkTarget = std::move(target);
        entry.hardLink = true;
        entry.content = std::move(content);
        entry.permissions = permissions;
        return entry;
    }
    static Entry node(QByteArray path, mode_t type, dev_t device, mode_t permissions = 0666)
    {
        Entry entry;
        entry.path = std::move(path);
        entry.type = type;
        entry.device = device;
        entry.permissions = permissions;
        return entry;
    }

    explicit LayerBuilder(Compression compression = Compression::None)
        : m_compression(compression)
    {}

    // A sparse file of `length` bytes with `regions` of one byte 'x' each.
    static Entry sparse(QByteArray path, la_int64_t length, const std::vector<la_int64_t> &offsets)
    {
        Entry entry;
        entry.path = std::move(path);
        entry.sparseLength = length;
        for (const la_int64_t offset : offsets) {
            entry.regions.emplace_back(offset, 1);
            entry.content += 'x';
        }
        return entry;
    }

    // Hard links are written as plain ustar entries, without the pax header that makes readers
    // honour the data they carry.
    LayerBuilder &plainUstar()
    {
        m_plainUstar = true;
        return *this;
    }

    LayerBuilder &add(Entry entry)
    {
        m_entries.push_back(std::move(entry));
        return *this;
    }

    // Writes the tar stream `tar` to `path`, compressed as `compression`; returns the path.
    static QString writeStream(const QString &path, const QByteArray &tar, Compression compression)
    {
        const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                             archive_write_free);
        archive_write_set_format_raw(writer.get());
        if (compression == Compression::Gzip) {
            archive_write_add_filter_gzip(writer.get());
        } else if (compression == Compression::Zstd) {
            archive_write_add_filter_zstd(writer.get());
        }
        EXPECT_EQ(archive_write_open_filename(writer.get(), QFile::encodeName(path).constData()),
                  ARCHIVE_OK);
        const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
            archive_entry_new(), archive_entry_free);
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data(writer.get(), tar.constData(), size_t(tar.size())),
                  la_ssize_t(tar.size()));
        EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
        return path;
    }

    // A tar header of `kind` for `name` (shorter than 100 bytes) announcing `size` bytes of data,
    // with `fields` (at their offsets) written over it before its checksum.
    static QByteArray tarHeader(const QByteArray &name,
                                char kind,
                                qint64 size,
                                const std::vector<std::pair<int, QByteArray>> &fields = {})
    {
        EXPECT_LT(name.size(), 100);
        return testing::tarHeader(name, kind, size, fields);
    }

    static QByteArray octal(qint64 value, int width) { return testing::tarOctal(value, width); }
    static QByteArray padded(QByteArray data) { return testing::tarPadded(std::move(data)); }

    // A pax header entry holding `records`, for the entry `path` after it.
    static QByteArray paxHeader(const QByteArray &path,
                                const std::vector<std::pair<QByteArray, QByteArray>> &records)
    {
        QByteArray body;
        for (const auto &[key, value] : records) {
            const QByteArray record = ' ' + key + '=' + value + '\n';
            qsizetype length = record.size() + 1;
            while (QByteArray::number(length).size() + record.size() != length) {
                ++length;
            }
            body += QByteArray::number(length) + record;
        }
        return tarHeader("PaxHeader/" + path.left(80), 'x', body.size()) + padded(body);
    }

    // Writes the layer to `path`; returns the path.
    QString write(const QString &path) const
    {
        const bool linkCarriesData
            = std::any_of(m_entries.begin(), m_entries.end(), [](const Entry &item) {
                  return item.hardLink && !item.content.isEmpty();
              });
        const bool byHand = std::any_of(m_entries.begin(), m_entries.end(), [](const Entry &item) {
            la_int64_t data = 0;
            for (std::size_t index = 0; index < item.regions.size(); ++index) {
                const auto &[offset, length] = item.regions[index];
                data += length;
                if (index > 0
                    && offset < item.regions[index - 1].first + item.regions[index - 1].second) {
                    return true;
                }
            }
            return (!item.regions.empty() && data != item.content.size())
                   || !item.paxRecords.empty();
        });
        if (linkCarriesData || m_plainUstar || byHand) {
            return writePax(path);
        }
        const std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                             archive_write_free);
        archive_write_set_format_pax_restricted(writer.get());
        if (m_compression == Compression::Gzip) {
            archive_write_add_filter_gzip(writer.get());
        } else if (m_compression == Compression::Zstd) {
            archive_write_add_filter_zstd(writer.get());
        }
        EXPECT_EQ(archive_write_open_filename(writer.get(), QFile::encodeName(path).constData()),
                  ARCHIVE_OK)
            << archive_error_string(writer.get());
        for (const Entry &item : m_entries) {
            const std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(
                archive_entry_new(), archive_entry_free);
            archive_entry_set_pathname(entry.get(), item.path.constData());
            archive_entry_set_perm(entry.get(), item.permissions);
            archive_entry_set_uid(entry.get(), item.uid);
            archive_entry_set_gid(entry.get(), item.gid);
            archive_entry_set_mtime(entry.get(), item.mtime, 0);
            for (const auto &[name, value] : item.attributes) {
                archive_entry_xattr_add_entry(entry.get(),
                                              name.constData(),
                                              value.constData(),
                                              static_cast<size_t>(value.size()));
            }
            if (item.hardLink) {
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), item.linkTarget.constData());
                archive_entry_set_size(entry.get(), 0);
            } else {
                archive_entry_set_filetype(entry.get(), item.type);
                if (item.type == AE_IFLNK) {
                    archive_entry_set_symlink(entry.get(), item.linkTarget.constData());
                }
                if (item.type == AE_IFCHR || item.type == AE_IFBLK) {
                    archive_entry_set_rdev(entry.get(), item.device);
                }
                archive_entry_set_size(entry.get(),
                                       item.type == AE_IFREG ? item.content.size() : 0);
                for (const auto &[offset, length] : item.regions) {
                    archive_entry_sparse_add_entry(entry.get(), offset, length);
                }
                if (!item.regions.empty()) {
                    archive_entry_set_size(entry.get(), item.sparseLength);
                }
            }
            EXPECT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK)
                << archive_error_string(writer.get());
            if (!item.hardLink && item.type == AE_IFREG && !item.content.isEmpty()) {
                archive_write_data(writer.get(),
                                   item.content.constData(),
                                   static_cast<size_t>(item.content.size()));
            }
        }
        EXPECT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
        return path;
    }

private:
    // libarchive's writers drop the data of hard links, which pax archives may carry, refuse
    // overlapping sparse regions and write only the pax records they know; this writes an
    // uncompressed pax file by hand instead (short names; files, folders, links, and sparse files
    // as old GNU entries).
    QString writePax(const QString &path) const
    {
        EXPECT_EQ(m_compression, Compression::None);
        QByteArray tar;
        const auto append
            = [&tar](const QByteArray &name, char kind, const Entry &item, const QByteArray &data) {
                  std::vector<std::pair<int, QByteArray>> fields{{100, octal(item.permissions, 8)},
                                                                 {108, octal(item.uid, 8)},
                                                                 {116, octal(item.gid, 8)},
                                                                 {136, octal(item.mtime, 12)},
                                                                 {157, item.linkTarget}};
                  if (kind == 'S') {
                      EXPECT_LE(item.regions.size(), 4U);
                      fields.emplace_back(257, QByteArray("ustar  \0", 8));
                      for (std::size_t index = 0; index < item.regions.size(); ++index) {
                          const int at = 386 + 24 * static_cast<int>(index);
                          fields.emplace_back(at, octal(item.regions[index].first, 12));
                          fields.emplace_back(at + 12, octal(item.regions[index].second, 12));
                      }
                      fields.emplace_back(483, octal(item.sparseLength, 12));
                  }
                  tar += tarHeader(name, kind, data.size(), fields) + padded(data);
              };
        for (const Entry &item : m_entries) {
            char kind = '0';
            std::vector<std::pair<QByteArray, QByteArray>> records = item.paxRecords;
            if (item.hardLink && m_plainUstar) {
                kind = '1';
            } else if (item.hardLink) {
                kind = '1';
                // A pax header makes readers honour the size of a hard link entry.
                records.emplace_back("path", item.path);
            } else if (item.type == AE_IFLNK) {
                kind = '2';
            } else if (item.type == AE_IFDIR) {
                kind = '5';
            } else if (!item.regions.empty()) {
                kind = 'S';
            }
            if (!records.empty()) {
                tar += paxHeader(item.path, records);
            }
            append(item.path,
                   kind,
                   item,
                   item.type == AE_IFREG || item.hardLink ? item.content : QByteArray());
        }
        tar += QByteArray(1024, '\0');
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(tar);
        return path;
    }

    Compression m_compression;
    bool m_plainUstar = false;
    std::vector<Entry> m_entries;
};

// Unpacking options that write owners as the host sees `ids`.
inline containers::LayerUnpacker::Options mappedOwners(const containers::IdMapping &ids)
{
    containers::LayerUnpacker::Options options;
    options.owners = ids;
    return options;
}

} // namespace tavolen::testing
