#pragma once

#include "containers/ContentStore.h"
#include "containers/Image.h"
#include "core/Error.h"
#include "core/ImageReference.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tavolen::containers {

class RegistryClient;

// An image that the local store does not hold, or holds only in part.
class ImageNotFoundError : public core::Error
{
public:
    ImageNotFoundError(const core::ImageReference &reference, const QString &detail = {});

    [[nodiscard]] const QString &reference() const noexcept { return m_reference; }

private:
    QString m_reference;
};

// How far a pull has come, counted in layer bytes; layers already stored count as done.
struct PullProgress
{
    qint64 completedBytes = 0;
    qint64 totalBytes = 0;
    int completedLayers = 0;
    int totalLayers = 0;

    friend bool operator==(const PullProgress &, const PullProgress &) = default;
};

using PullProgressHandler = std::function<void(const PullProgress &)>;

// The local images: an index from image references to platform manifests, kept in one file
// <root>/references.json (written whole and atomically; the folder <root>/containers/, where
// container directories live, is never touched), over a content store that holds the manifests,
// configurations and layers. The store is a value: copies name the same folders. Files it
// creates belong to the owner of the folder that holds <root>.
class ImageStore
{
public:
    // Opens the store, creating <root> when missing; pulls use a registry client of their own.
    // Throws core::FileError.
    ImageStore(const QString &root, ContentStore content);
    // As above, pulling through `registry` (its platform and limits).
    ImageStore(const QString &root, ContentStore content, std::shared_ptr<RegistryClient> registry);
    // The store `name` in the folder `parent`, reached only through that folder.
    ImageStore(const core::FolderDescriptor &parent,
               const QString &name,
               ContentStore content,
               std::shared_ptr<RegistryClient> registry = nullptr);

    [[nodiscard]] const QString &root() const noexcept { return m_root; }
    [[nodiscard]] const ContentStore &contentStore() const noexcept { return m_content; }
    [[nodiscard]] QString indexPath() const;

    // The image recorded for the reference, local only; every blob must be present with its
    // size. Throws ImageNotFoundError, ImageFormatError, core::FileError.
    [[nodiscard]] Image get(const core::ImageReference &reference) const;

    // Fetches the reference's manifest for this machine's platform from the registry, downloads
    // the configuration and the layers the content store lacks, then records the reference.
    // Nothing is recorded unless every blob was verified; blobs already stored are not fetched
    // again, and a reference by digest that is complete locally costs no request at all. Nothing
    // is fetched when the blobs missing would leave less free than the content store keeps.
    // Throws RegistryError, core::DigestMismatchError, ImageFormatError, core::NoSpaceError,
    // core::FileError.
    QCoro::Task<Image> pull(core::ImageReference reference,
                            PullProgressHandler progress = {}) const;

    // The image lookup of the engine: with `pull` off the same as get(); with it on, an image
    // that is not complete locally is pulled. Throws what get() and pull() throw.
    QCoro::Task<Image>
    lookup(core::ImageReference reference, bool pull, PullProgressHandler progress = {}) const;

    // The recorded references, sorted. Throws core::FileError for a damaged index.
    [[nodiscard]] QList<core::ImageReference> references() const;

    // Forgets the reference and deletes the blobs of its image that no other recorded image
    // uses. Throws ImageNotFoundError when it is not recorded, core::FileError.
    void remove(const core::ImageReference &reference) const;

private:
    [[nodiscard]] std::optional<Image> find(const core::ImageReference &reference) const;
    [[nodiscard]] Image load(const core::ImageReference &reference,
                             const Descriptor &manifest) const;
    [[nodiscard]] std::map<QString, Descriptor> readIndex() const;
    void writeIndex(const std::map<QString, Descriptor> &entries) const;
    void record(const core::ImageReference &reference, const Descriptor &manifest) const;

    // The largest index the store reads.
    static constexpr qint64 maximumIndexSize = qint64{16} * 1024 * 1024;

    QString m_root;
    core::FolderDescriptor m_folder;
    ContentStore m_content;
    std::shared_ptr<RegistryClient> m_registry;
};

} // namespace tavolen::containers
