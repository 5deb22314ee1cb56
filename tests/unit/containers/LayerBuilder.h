#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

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
        QByteArray content;    // regular files
        QByteArray linkTarget; // symbolic and hard links
        bool hardLink = false;
        la_int64_t uid = 0;
        la_int64_t gid = 0;
        time_t mtime = 1'600'000'000;
        dev_t device = 0;                                          // device nodes
        std::vector<std::pair<QByteArray, QByteArray>> attributes; // extended attributes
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
    static Entry hardLink(QByteArray path, QByteArray target)
    {
        Entry entry;
        entry.path = std::move(path);
        entry.linkTarget = std::move(target);
        entry.hardLink = true;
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

    LayerBuilder &add(Entry entry)
    {
        m_entries.push_back(std::move(entry));
        return *this;
    }

    // Writes the layer to `path`; returns the path.
    QString write(const QString &path) const
    {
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
    Compression m_compression;
    std::vector<Entry> m_entries;
};

} // namespace tavolen::testing
