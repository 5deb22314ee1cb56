/*
 * Keeps the local image store: a references.json index in the store's folder maps each reference
 * text to its platform manifest descriptor, while manifests, configurations and layers live as
 * blobs in a ContentStore. pull fetches what is missing through a RegistryClient, writing layers
 * first and the configuration and manifest last, then records the reference and reloads the image.
 * find, get and lookup read the index and rebuild an Image from stored blobs through load. remove
 * drops an index entry and every blob that no remaining entry still names.
 */
#include "containers/ImageStore.h"

#include "containers/RegistryClient.h"
#include "core/Files.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>

namespace tavolen::containers {

// With an empty detail the message only says the image was not found; otherwise the detail follows
// a colon, as in "...: its layer <digest> is missing."
ImageNotFoundError::ImageNotFoundError(const core::ImageReference &reference, const QString &detail)
    : core::Error(detail.isEmpty()
                      ? QStringLiteral("The image %1 was not found in the local image store.")
                            .arg(reference.toString())
                      : QStringLiteral("The image %1 was not found in the local image store: %2")
                            .arg(reference.toString(), detail))
    , m_reference(reference.toString())
{}

namespace {

// Version of references.json itself, separate from the schemaVersion 2 of registry manifests;
// readIndex refuses any other value.
constexpr int indexSchemaVersion = 1;

QString damagedIndex()
{
    return QStringLiteral("It is not a valid image index; remove it to pull the images again.");
}

} // namespace

ImageStore::ImageStore(const QString &root, ContentStore content)
    : ImageStore(root, std::move(content), nullptr)
{}

// Opens the parent of the cleaned root and passes its last component as the folder name, so
// "/srv/store/images/" opens "/srv/store" with the name "images".
ImageStore::ImageStore(const QString &root,
                       ContentStore content,
                       std::shared_ptr<RegistryClient> registry)
    : ImageStore(core::FolderDescriptor::openParentOf(root),
                 QFileInfo(QDir::cleanPath(root)).fileName(),
                 std::move(content),
                 std::move(registry))
{}

// The folder descriptor from makeFolders serves every index read and write; m_root keeps the
// matching path for indexPath and error messages.
ImageStore::ImageStore(const core::FolderDescriptor &parent,
                       const QString &name,
                       ContentStore content,
                       std::shared_ptr<RegistryClient> registry)
    : m_root(parent.pathOf(name))
    , m_folder(parent.makeFolders(name))
    , m_content(std::move(content))
    , m_registry(std::move(registry))
{}

namespace {

const QString indexName = QStringLiteral("references.json");

} // namespace

QString ImageStore::indexPath() const
{
    return m_root + u'/' + indexName;
}

std::map<QString, Descriptor> ImageStore::readIndex() const
{
    const QString path = indexPath();
    const std::optional<QByteArray> bytes = m_folder.readFileIfPresent(indexName, maximumIndexSize);
    if (!bytes) {
        return {};
    }
    const QJsonDocument document = QJsonDocument::fromJson(*bytes);
    const QJsonObject root = document.object();
    const QJsonValue images = root.value(QLatin1String("images"));
    // A file that is not a JSON object, has another schemaVersion or lacks an "images" object is
    // reported as damaged with the same advice; an entry whose descriptor fails to read does the
    // same below.
    if (!document.isObject()
        || root.value(QLatin1String("schemaVersion")).toInt(-1) != indexSchemaVersion
        || !images.isObject()) {
        throw core::FileError(path, damagedIndex());
    }
    std::map<QString, Descriptor> entries;
    const QJsonObject imageObject = images.toObject();
    for (auto it = imageObject.begin(); it != imageObject.end(); ++it) {
        try {
            entries.emplace(
                it.key(),
                Descriptor::fromJson(it.value().toObject(), QStringLiteral("image index")));
        } catch (const ImageFormatError &) {
            throw core::FileError(path, damagedIndex());
        }
    }
    return entries;
}

void ImageStore::writeIndex(const std::map<QString, Descriptor> &entries) const
{
    QJsonObject images;
    for (const auto &[reference, manifest] : entries) {
        images.insert(reference, manifest.toJson());
    }
    const QJsonObject root{{QStringLiteral("schemaVersion"), indexSchemaVersion},
                           {QStringLiteral("images"), images}};
    // The whole index is rewritten on each change; QJsonObject keeps its keys sorted, so the file
    // lists references in order.
    m_folder.writeFile(indexName, QJsonDocument(root).toJson(QJsonDocument::Indented));
}

void ImageStore::record(const core::ImageReference &reference, const Descriptor &manifest) const
{
    // Read, change and write without waiting in between, so that pulls running side by side on
    // this thread never drop each other's entries.
    std::map<QString, Descriptor> entries = readIndex();
    // insert_or_assign replaces the descriptor of a reference pulled before, so a tag that now
    // names a new manifest points there.
    entries.insert_or_assign(reference.toString(), manifest);
    writeIndex(entries);
}

Image ImageStore::load(const core::ImageReference &reference,
                       const Descriptor &manifestDescriptor) const
{
    // Each absent blob becomes an ImageNotFoundError naming what is missing, which find turns into
    // an absent image while get passes it on.
    const auto missing = [&reference](const QString &what, const core::Digest &digest) {
        return ImageNotFoundError(
            reference, QStringLiteral("its %1 %2 is missing.").arg(what, digest.toString()));
    };
    if (!m_content.has(manifestDescriptor.digest)) {
        throw missing(QStringLiteral("manifest"), manifestDescriptor.digest);
    }
    const QString name = reference.toString();
    const ImageManifest manifest
        = ImageManifest::parse(m_content.read(manifestDescriptor.digest),
                               QStringLiteral("stored manifest of %1").arg(name));
    if (!m_content.has(manifest.config.digest)) {
        throw missing(QStringLiteral("configuration"), manifest.config.digest);
    }
    Image image{reference,
                manifestDescriptor,
                manifest.config,
                ImageConfiguration::parse(m_content.read(manifest.config.digest),
                                          QStringLiteral("stored configuration of %1").arg(name)),
                {}};
    for (const Descriptor &layer : manifest.layers) {
        // A layer blob whose stored size differs from the descriptor, say 900 bytes stored for a
        // size of 1000, counts as missing too.
        if (!m_content.has(layer.digest) || m_content.size(layer.digest) != layer.size) {
            throw missing(QStringLiteral("layer"), layer.digest);
        }
        image.layers.append(
            ImageLayer{layer,
                       m_content.path(layer.digest),
                       layerCompression(layer.mediaType).value_or(LayerCompression::Gzip)});
    }
    return image;
}

std::optional<Image> ImageStore::find(const core::ImageReference &reference) const
{
    const std::map<QString, Descriptor> entries = readIndex();
    const auto entry = entries.find(reference.toString());
    if (entry == entries.end()) {
        return std::nullopt;
    }
    // Only a missing blob makes the image absent; a damaged manifest, configuration or index still
    // throws.
    try {
        return load(reference, entry->second);
    } catch (const ImageNotFoundError &) {
        return std::nullopt;
    }
}

Image ImageStore::get(const core::ImageReference &reference) const
{
    const std::map<QString, Descriptor> entries = readIndex();
    const auto entry = entries.find(reference.toString());
    if (entry == entries.end()) {
        throw ImageNotFoundError(reference);
    }
    return load(reference, entry->second);
}

QCoro::Task<Image> ImageStore::pull(core::ImageReference reference,
                                    PullProgressHandler progress) const
{
    // A copy of the store, so that nothing below depends on this object outliving the pull.
    const ImageStore self = *this;
    // Only a digest reference is served from the store here; a tag reference always has its
    // manifest fetched from the registry again.
    if (reference.digest()) {
        if (std::optional<Image> stored = self.find(reference)) {
            co_return std::move(*stored);
        }
    }
    const std::shared_ptr<RegistryClient> registry
        = self.m_registry ? self.m_registry : std::make_shared<RegistryClient>();
    const ContentStore &content = self.m_content;
    const QString name = reference.toString();

    const FetchedManifest fetched = co_await registry->fetchManifest(reference);
    const Descriptor &config = fetched.manifest.config;
    const QString configSubject = QStringLiteral("configuration of %1").arg(name);
    QByteArray configBytes;
    // A configuration already stored is read locally instead of downloaded, and counts toward
    // neither the space check nor the final write.
    const bool configStored = content.has(config.digest);
    if (configStored) {
        configBytes = content.read(config.digest);
    } else {
        configBytes = co_await registry->fetchDocument(reference, config, configSubject);
    }
    const ImageConfiguration configuration = ImageConfiguration::parse(configBytes, configSubject);
    const ImagePlatform &platform = registry->options().platform;
    // An empty os or architecture is accepted; only a stated value that differs from the client's
    // platform refuses the pull, before any layer is fetched.
    const bool otherPlatform = (!configuration.os.isEmpty() && configuration.os != platform.os)
                               || (!configuration.architecture.isEmpty()
                                   && configuration.architecture != platform.architecture);
    if (otherPlatform) {
        throw RegistryError(
            RegistryError::Kind::NoMatchingPlatform,
            QStringLiteral("The image %1 is built for %2/%3, not for %4.")
                .arg(name, configuration.os, configuration.architecture, platform.toString()));
    }

    // All that is missing, before the first layer is fetched: a pull refused for want of space
    // stores nothing.
    quint64 missing = 0;
    // Sums layers that are absent or stored with another size, a negative size counting as 0. With
    // layers of 10 and 20 bytes and only the 10-byte one stored, 20 is counted, plus the
    // configuration and manifest when they are not stored.
    for (const Descriptor &blob : fetched.manifest.layers) {
        if (!(content.has(blob.digest) && content.size(blob.digest) == blob.size)) {
            missing += quint64(std::max<qint64>(blob.size, 0));
        }
    }
    if (!configStored) {
        missing += quint64(configBytes.size());
    }
    if (!content.has(fetched.descriptor.digest)) {
        missing += quint64(fetched.bytes.size());
    }
    content.requireRoom(missing, QStringLiteral("image %1").arg(name));

    PullProgress state;
    state.totalLayers = static_cast<int>(fetched.manifest.layers.size());
    for (const Descriptor &layer : fetched.manifest.layers) {
        // totalBytes includes layers already stored, and those add their full size to
        // completedBytes below, so progress reaches totalBytes even when nothing is downloaded.
        state.totalBytes += layer.size;
    }
    const auto report = [&progress, &state] {
        if (progress) {
            progress(state);
        }
    };
    report();
    for (const Descriptor &layer : fetched.manifest.layers) {
        const bool stored = content.has(layer.digest) && content.size(layer.digest) == layer.size;
        if (!stored) {
            // fetchBlob calls this with each increment of received bytes; state and report are
            // captured by reference and stay valid across the co_await because both live in this
            // coroutine's frame.
            const RegistryClient::ReceivedHandler received = [&state, &report](qint64 bytes) {
                state.completedBytes += bytes;
                report();
            };
            const QString subject
                = QStringLiteral("layer %1 of %2").arg(layer.digest.toString(), name);
            co_await registry->fetchBlob(reference, layer, content, subject, received);
        } else {
            state.completedBytes += layer.size;
        }
        ++state.completedLayers;
        report();
    }

    // The configuration and manifest go in last, so that a failed pull leaves no manifest behind.
    if (!configStored) {
        co_await content.write(config.digest, configBytes, configSubject);
    }
    if (!content.has(fetched.descriptor.digest)) {
        co_await content.write(
            fetched.descriptor.digest, fetched.bytes, QStringLiteral("manifest of %1").arg(name));
    }
    // The reference is recorded only after every blob is stored, then get reloads the image from
    // disk so the result matches what later lookups see.
    self.record(reference, fetched.descriptor);
    co_return self.get(reference);
}

QCoro::Task<Image>
ImageStore::lookup(core::ImageReference reference, bool pull, PullProgressHandler progress) const
{
    // Without pulling, a missing image throws ImageNotFoundError from get instead of reaching the
    // registry.
    if (!pull) {
        co_return get(reference);
    }
    const ImageStore self = *this;
    // With pulling allowed, a stored image is returned even for a tag reference, so the registry
    // is asked only when the image is absent or incomplete, unlike pull, which fetches tags again.
    if (std::optional<Image> stored = self.find(reference)) {
        co_return std::move(*stored);
    }
    Image pulled = co_await self.pull(reference, progress);
    co_return pulled;
}

QList<core::ImageReference> ImageStore::references() const
{
    QList<core::ImageReference> result;
    for (const auto &[text, manifest] : readIndex()) {
        try {
            // A stored key that no longer parses as a reference marks the whole index as damaged.
            result.append(core::ImageReference::parse(text));
        } catch (const core::InvalidImageReferenceError &) {
            throw core::FileError(indexPath(), damagedIndex());
        }
    }
    return result;
}

void ImageStore::remove(const core::ImageReference &reference) const
{
    std::map<QString, Descriptor> entries = readIndex();
    const auto entry = entries.find(reference.toString());
    if (entry == entries.end()) {
        throw ImageNotFoundError(reference);
    }
    // The blobs an entry names, as far as its manifest can still be read.
    const auto blobsOf = [this](const Descriptor &manifestDescriptor) {
        // The manifest's own digest is always included, so that blob is removed even when the
        // manifest can no longer be read.
        QSet<QString> digests{manifestDescriptor.digest.toString()};
        try {
            const ImageManifest manifest = ImageManifest::parse(
                m_content.read(manifestDescriptor.digest), QStringLiteral("stored manifest"));
            digests.insert(manifest.config.digest.toString());
            for (const Descriptor &layer : manifest.layers) {
                digests.insert(layer.digest.toString());
            }
        } catch (const core::Error &) {
            // A missing or damaged manifest: only the manifest itself is known.
        }
        return digests;
    };
    // The removed entry's blobs are gathered before the index is rewritten, and blobs are deleted
    // only after the new index is written.
    const QSet<QString> removed = blobsOf(entry->second);
    entries.erase(entry);
    writeIndex(entries);

    QSet<QString> kept;
    for (const auto &[text, manifest] : entries) {
        kept.unite(blobsOf(manifest));
    }
    // Blobs shared with another entry survive: if two references name the same layer, removing one
    // keeps it, and only digests no remaining manifest names are deleted.
    for (const QString &digest : removed) {
        if (!kept.contains(digest)) {
            m_content.remove(core::Digest::parse(digest));
        }
    }
}

} // namespace tavolen::containers
