#pragma once

#include "containers/LayerUnpacker.h"
#include "core/FileDescriptor.h"

#include <QString>
#include <QtGlobal>

#include <archive.h>
#include <archive_entry.h>

#include <limits>
#include <memory>
#include <optional>
#include <stop_token>

namespace tavolen::containers::detail {

// What unpacking a layer counts against its bounds (LayerUnpackOptions), in one place for the
// unpack and for measuring a layer, so that the two cannot count differently. Sums saturate.
class LayerCount
{
public:
    // Every entry counts a block, and files are counted in whole blocks.
    static constexpr quint64 block = 4096;

    [[nodiscard]] static quint64 sum(quint64 first, quint64 second) noexcept;

    // What an entry's header counts: the entry's block, what its headers took in the tar stream
    // beyond that block (a sparse map or a long name can take megabytes), and the names and
    // values of its extended attributes, each name once.
    [[nodiscard]] static quint64 ofHeader(archive_entry *entry, quint64 headerBytes);
};

// What a regular file that is written counts beyond its entry's block, as its data comes: its
// length in whole blocks, holes included, or the bytes its data took when more (the regions of
// a hostile sparse map may overlap).
class FileCount
{
public:
    // The file reaches `end`, and `more` bytes of its data were read. Returns what is owed beyond
    // what was counted before.
    quint64 extend(quint64 end, quint64 more = 0);

    // What was counted so far, the entry's block included.
    [[nodiscard]] quint64 counted() const noexcept { return m_counted; }
    // The bytes of data read so far.
    [[nodiscard]] quint64 data() const noexcept { return m_data; }
    // The file's length so far.
    [[nodiscard]] quint64 length() const noexcept { return m_length; }

private:
    quint64 m_length = 0;
    quint64 m_data = 0;
    quint64 m_counted = LayerCount::block;
};

// A layer could not be read on: the reason and what the LayerError says of it.
struct ReadFailure
{
    LayerError::Reason reason;
    QString detail;
};

// Reads the entries of a layer file with libarchive. The tar reader takes its bytes through a
// callback of this reader's, so that a stop is seen wherever libarchive reads and what one entry's
// headers take is bounded as it is read: libarchive reads a sparse map whole while it reads the
// header, a map of millions of regions in a few kilobytes of zstd included. Throws ReadFailure.
class LayerReader
{
public:
    enum class Input {
        Compressed, // a tar file, plain or gzip- or zstd-compressed (recognised by content)
        Plain,      // an uncompressed tar file, whose data is passed over by seeking
    };

    // What the headers of one entry (pax headers, long names, sparse maps) may take.
    static constexpr quint64 headerLimit = quint64{4} << 20;

    LayerReader(const QString &layerFile, Input input, std::stop_token stop);
    ~LayerReader();

    LayerReader(const LayerReader &) = delete;
    LayerReader &operator=(const LayerReader &) = delete;

    // The next entry, or null after the last one.
    archive_entry *next();

    // What the headers of the entry that next() returned took in the tar stream.
    [[nodiscard]] quint64 headerBytes() const noexcept { return m_headerBytes; }

    // The next block of the entry's data at `offset` in its file; false after the last one.
    bool readBlock(const void *&block, size_t &size, la_int64_t &offset);

    // Passes over the rest of the entry's data. Returns what all of its data took in the tar
    // stream, padding and data past a sparse map's regions included. When that is more than
    // `allowance`, it stops there and returns more than `allowance`; nothing more can be read.
    quint64 finishData(quint64 allowance = std::numeric_limits<quint64>::max());

    // Throws ReadFailure (Stopped) when a stop was requested.
    void stopWhenAsked() const;

private:
    enum class Phase { Open, Header, Data, Finishing };

    static la_ssize_t readCallback(archive *reader, void *self, const void **buffer);
    static la_int64_t skipCallback(archive *reader, void *self, la_int64_t request);
    la_ssize_t read(archive *reader, const void **buffer);
    la_int64_t skip(archive *reader, la_int64_t request);
    // Ends the reading from the callback for `failure`: libarchive sees an error.
    la_ssize_t refuse(archive *reader, ReadFailure failure);
    // Whether `bytes` more may be handed over in this phase; refuses them otherwise.
    bool mayHandOver(archive *reader, quint64 bytes);

    [[nodiscard]] quint64 position() const;
    // Throws why the last call of `reader` failed: this reader's own reason when it had one.
    [[noreturn]] void failReading(archive *reader) const;
    void failIfRefused() const;

    using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

    core::FileDescriptor m_file;
    std::stop_token m_stop;
    Reader m_outer{nullptr, &archive_read_free}; // decompresses a compressed layer
    Reader m_tar{nullptr, &archive_read_free};
    QByteArray m_buffer; // what a plain layer's last read gave
    const char *m_pending = nullptr;
    size_t m_pendingSize = 0; // what the decompressor gave that the tar reader has not had
    Phase m_phase = Phase::Open;
    quint64 m_handedOver = 0; // in this phase
    quint64 m_handOverLimit = std::numeric_limits<quint64>::max();
    quint64 m_headerBytes = 0;
    quint64 m_dataStart = 0;
    std::optional<ReadFailure> m_refusal;
    bool m_overAllowance = false;
};

} // namespace tavolen::containers::detail
