/*
 * Reads a layer's tar entries through libarchive. For compressed input an outer reader
 * decompresses the whole file as one raw entry, and the read callback feeds its bytes to the tar
 * reader; for plain input the callback reads the file itself, and skips are done by seeking. Each
 * phase sets a limit on the bytes handed to the tar reader, and mayHandOver refuses anything
 * beyond it. A failure raised inside a callback is kept in m_refusal and rethrown once libarchive
 * returns, so this reader's own reason wins over libarchive's message. Each entry is read in
 * order: next(), then readBlock() until false, or finishData().
 */
#include "containers/LayerReader.h"

#include "core/Files.h"

#include <QByteArray>
#include <QFile>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tavolen::containers::detail {

namespace {

// The value at which saturating sums stop.
constexpr quint64 most = std::numeric_limits<quint64>::max();
// What the tar reader is given at a time.
constexpr size_t chunk = size_t{1} << 16;

// Drops a trailing full stop, so that details from libraries fit into our sentences.
QString detailText(const char *text)
{
    QString detail = QString::fromUtf8(text);
    while (detail.endsWith(QLatin1Char('.'))) {
        detail.chop(1);
    }
    return detail;
}

ReadFailure stopped()
{
    return {LayerError::Reason::Stopped,
            QStringLiteral("its request was abandoned or the service is stopping")};
}

ReadFailure headersTooLarge()
{
    return {LayerError::Reason::Corrupt,
            QStringLiteral("the headers of an entry take more than %1 MiB, more than any image "
                           "needs")
                .arg(LayerReader::headerLimit >> 20)};
}

// Why the last call of `reader` failed, as libarchive says.
ReadFailure failureOf(archive *reader)
{
    const char *text = archive_error_string(reader);
    // libarchive gives no reason for some damage, a pax header cut short among them.
    if (text == nullptr || *text == '\0') {
        return {LayerError::Reason::Corrupt,
                QStringLiteral("its tar data break off or are garbled")};
    }
    // Only an EIO from a read of the file counts as unreadable; every other error is treated as
    // damage to the layer.
    return {archive_errno(reader) == EIO ? LayerError::Reason::Unreadable
                                         : LayerError::Reason::Corrupt,
            detailText(text)};
}

bool failed(int status)
{
    // Warnings count as success. EOF and RETRY count as failure, so callers check EOF first.
    return status != ARCHIVE_OK && status != ARCHIVE_WARN;
}

} // namespace

quint64 LayerCount::sum(quint64 first, quint64 second) noexcept
{
    // Comparing against most - second avoids the overflow: sum(most - 1, 5) gives most.
    return first > most - second ? most : first + second;
}

quint64 LayerCount::ofHeader(archive_entry *entry, quint64 headerBytes)
{
    // The entry's block already covers the first 4096 header bytes: headerBytes of 512 counts
    // 4096, and 10000 counts 4096 + 5904 = 10000.
    quint64 total = sum(block, headerBytes > block ? headerBytes - block : 0);
    // The reset returns the number of attributes, so 0 means there are none to add.
    if (archive_entry_xattr_reset(entry) == 0) {
        return total;
    }
    // libarchive's own pax form and the common one may both hold an attribute.
    QSet<QByteArray> names;
    const char *key = nullptr;
    const void *value = nullptr;
    size_t size = 0;
    while (archive_entry_xattr_next(entry, &key, &value, &size) == ARCHIVE_OK) {
        if (key == nullptr || names.contains(key)) {
            continue;
        }
        names.insert(key);
        total = sum(total, sum(std::strlen(key), size));
    }
    return total;
}

// Tracks the furthest end and the data read. What is owed is the larger of the length rounded up
// to whole blocks and the data read, and only the growth over m_counted is returned. The entry's
// block is counted in m_counted from the start. Example: extend(5000, 5000) owes 8192 against 4096
// counted and returns 4096; a later extend(8192, 3192) still owes 8192 and returns 0.
quint64 FileCount::extend(quint64 end, quint64 more)
{
    m_length = std::max(m_length, end);
    m_data = LayerCount::sum(m_data, more);
    constexpr quint64 block = LayerCount::block;
    const quint64 blocks = m_length / block + (m_length % block != 0 ? 1 : 0);
    // The block count is multiplied only when the product fits; otherwise it saturates.
    const quint64 owed = std::max(blocks > most / block ? most : blocks * block, m_data);
    if (owed <= m_counted) {
        return 0;
    }
    const quint64 added = owed - m_counted;
    m_counted = owed;
    return added;
}

LayerReader::LayerReader(const QString &layerFile, Input input, std::stop_token stop)
    : m_file(::open(QFile::encodeName(layerFile).constData(), O_RDONLY | O_CLOEXEC))
    , m_stop(std::move(stop))
{
    if (!m_file.valid()) {
        throw ReadFailure{LayerError::Reason::Unreadable, core::systemReason(errno)};
    }
    if (input == Input::Compressed) {
        // The compressed stream is read as one "raw" entry whose data is the tar stream.
        m_outer.reset(archive_read_new());
        if (!m_outer) {
            throw ReadFailure{LayerError::Reason::Unreadable, QStringLiteral("out of memory")};
        }
        archive_read_support_filter_gzip(m_outer.get());
        archive_read_support_filter_zstd(m_outer.get());
        archive_read_support_format_raw(m_outer.get());
        archive_entry *whole = nullptr;
        // Reading the raw entry's header is what detects gzip, zstd or no compression.
        if (archive_read_open_fd(m_outer.get(), m_file.get(), chunk) != ARCHIVE_OK
            || failed(archive_read_next_header(m_outer.get(), &whole))) {
            throw failureOf(m_outer.get());
        }
    } else {
        m_buffer.resize(qsizetype(chunk));
    }
    m_tar.reset(archive_read_new());
    if (!m_tar) {
        throw ReadFailure{LayerError::Reason::Unreadable, QStringLiteral("out of memory")};
    }
    archive_read_support_format_tar(m_tar.get());
    const int opened
        = archive_read_open2(m_tar.get(),
                             this,
                             nullptr,
                             &LayerReader::readCallback,
                             input == Input::Plain ? &LayerReader::skipCallback : nullptr,
                             nullptr);
    if (opened != ARCHIVE_OK) {
        // failReading throws the refusal first when the open failed in a callback, such as on a
        // stop.
        failReading(m_tar.get());
    }
}

LayerReader::~LayerReader() = default;

archive_entry *LayerReader::next()
{
    stopWhenAsked();
    const quint64 start = position();
    // While the header is read, the bytes handed over are counted from zero against headerLimit;
    // afterwards the limit is lifted for the data.
    m_phase = Phase::Header;
    m_handedOver = 0;
    m_handOverLimit = headerLimit;
    archive_entry *entry = nullptr;
    const int status = archive_read_next_header(m_tar.get(), &entry);
    m_phase = Phase::Data;
    m_handOverLimit = most;
    // A refusal takes precedence over the status: a stop or an over-long header is thrown as such.
    failIfRefused();
    if (status == ARCHIVE_EOF) {
        return nullptr;
    }
    // ARCHIVE_RETRY is a damaged header, not an entry.
    if (failed(status)) {
        failReading(m_tar.get());
    }
    m_dataStart = position();
    m_headerBytes = m_dataStart - start;
    // The hand-over count also includes bytes read ahead. This second check uses positions, before
    // and after the header, to measure what the header itself took.
    if (m_headerBytes > headerLimit) {
        throw headersTooLarge();
    }
    return entry;
}

bool LayerReader::readBlock(const void *&block, size_t &size, la_int64_t &offset)
{
    const int status = archive_read_data_block(m_tar.get(), &block, &size, &offset);
    failIfRefused();
    if (status == ARCHIVE_EOF) {
        return false;
    }
    if (failed(status)) {
        failReading(m_tar.get());
    }
    if (offset < 0) {
        throw ReadFailure{LayerError::Reason::Corrupt,
                          QStringLiteral("its tar data break off or are garbled")};
    }
    return true;
}

quint64 LayerReader::finishData(quint64 allowance)
{
    // When the data read so far already exceed the allowance, nothing is skipped, and the amount
    // taken is returned as it is.
    const quint64 taken = position() - m_dataStart;
    if (taken > allowance) {
        return taken;
    }
    m_phase = Phase::Finishing;
    m_handedOver = 0;
    // While skipping, only what is left of the allowance may be handed over.
    m_handOverLimit = allowance - taken;
    const int status = archive_read_data_skip(m_tar.get());
    m_phase = Phase::Data;
    m_handOverLimit = most;
    if (m_overAllowance) {
        // The true amount is unknown once the skip was cut off, so allowance + 1 reports only that
        // the allowance was exceeded. libarchive has seen a fatal error, and the reader cannot go
        // on.
        return allowance + 1;
    }
    failIfRefused();
    if (failed(status)) {
        failReading(m_tar.get());
    }
    return position() - m_dataStart;
}

void LayerReader::stopWhenAsked() const
{
    if (m_stop.stop_requested()) {
        throw stopped();
    }
}

la_ssize_t LayerReader::readCallback(archive *reader, void *self, const void **buffer)
{
    // `self` is the `this` given to archive_read_open2.
    return static_cast<LayerReader *>(self)->read(reader, buffer);
}

la_int64_t LayerReader::skipCallback(archive *reader, void *self, la_int64_t request)
{
    return static_cast<LayerReader *>(self)->skip(reader, request);
}

la_ssize_t LayerReader::read(archive *reader, const void **buffer)
{
    if (m_stop.stop_requested()) {
        return refuse(reader, stopped());
    }
    if (!m_outer) {
        ssize_t got = 0;
        do {
            got = ::read(m_file.get(), m_buffer.data(), chunk);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            return refuse(reader, {LayerError::Reason::Unreadable, core::systemReason(errno)});
        }
        // At end of file `got` is 0, and returning it tells libarchive that the stream has ended.
        if (!mayHandOver(reader, quint64(got))) {
            return ARCHIVE_FATAL;
        }
        *buffer = m_buffer.constData();
        return got;
    }
    // Empty blocks from the decompressor are passed over. A large block is handed out in pieces of
    // at most `chunk` bytes, taken from m_pending.
    while (m_pendingSize == 0) {
        const void *block = nullptr;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(m_outer.get(), &block, &m_pendingSize, &offset);
        if (status == ARCHIVE_EOF) {
            return 0;
        }
        if (failed(status)) {
            // archive_read_data_block may have written to m_pendingSize before it failed.
            m_pendingSize = 0;
            return refuse(reader, failureOf(m_outer.get()));
        }
        m_pending = static_cast<const char *>(block);
    }
    const size_t given = std::min(m_pendingSize, chunk);
    if (!mayHandOver(reader, given)) {
        return ARCHIVE_FATAL;
    }
    *buffer = m_pending;
    m_pending += given;
    m_pendingSize -= given;
    return la_ssize_t(given);
}

la_int64_t LayerReader::skip(archive *reader, la_int64_t request)
{
    if (m_stop.stop_requested()) {
        return refuse(reader, stopped());
    }
    struct stat info
    {};
    const off_t at = ::lseek(m_file.get(), 0, SEEK_CUR);
    if (at < 0 || ::fstat(m_file.get(), &info) != 0) {
        // Returning 0 tells libarchive that nothing was skipped, so it reads the bytes instead.
        return 0; // read instead
    }
    // Never past the end: what lies there is read, and found missing.
    const la_int64_t skipped = std::clamp<la_int64_t>(info.st_size - at, 0, request);
    if (skipped == 0 || !mayHandOver(reader, quint64(skipped))) {
        return skipped == 0 ? 0 : ARCHIVE_FATAL;
    }
    if (::lseek(m_file.get(), skipped, SEEK_CUR) < 0) {
        return refuse(reader, {LayerError::Reason::Unreadable, core::systemReason(errno)});
    }
    return skipped;
}

la_ssize_t LayerReader::refuse(archive *reader, ReadFailure failure)
{
    // The detail is passed as an argument to "%s" so that it is never used as a format. The
    // failure itself is kept for failIfRefused to throw.
    archive_set_error(reader, EINVAL, "%s", failure.detail.toUtf8().constData());
    m_refusal = std::move(failure);
    return ARCHIVE_FATAL;
}

bool LayerReader::mayHandOver(archive *reader, quint64 bytes)
{
    m_handedOver = LayerCount::sum(m_handedOver, bytes);
    if (m_handedOver <= m_handOverLimit) {
        return true;
    }
    // The limit is finite only while a header is read or while finishData skips. In the header
    // phase the reader refuses with its own reason. In the finishing phase it only marks the
    // overrun, so finishData returns instead of throwing.
    if (m_phase == Phase::Header) {
        refuse(reader, headersTooLarge());
    } else {
        m_overAllowance = true;
        archive_set_error(reader, EFBIG, "the entry's data take more than may be written");
    }
    return false;
}

quint64 LayerReader::position() const
{
    // archive_filter_bytes can be negative, for instance before any read, and is then taken as 0.
    return quint64(std::max<la_int64_t>(0, archive_filter_bytes(m_tar.get(), 0)));
}

void LayerReader::failReading(archive *reader) const
{
    failIfRefused();
    throw failureOf(reader);
}

void LayerReader::failIfRefused() const
{
    if (m_refusal) {
        throw *m_refusal;
    }
}

} // namespace tavolen::containers::detail
