#include "runtime/RootFileSystemOrigin.h"

#include "core/Error.h"
#include "core/Files.h"
#include "core/Json.h"

#include <QDir>

namespace tavolen::runtime {

core::JsonValue RootFileSystemOrigin::toJson() const
{
    return core::JsonObjectBuilder()
        .add(QStringLiteral("imageReference"), imageReference)
        .add(QStringLiteral("templateKey"), templateKey)
        .build();
}

RootFileSystemOrigin RootFileSystemOrigin::fromJson(const core::JsonDecoder &decoder)
{
    const core::JsonObjectReader object = decoder.object();
    return RootFileSystemOrigin{
        object.required(QStringLiteral("imageReference"), &core::JsonDecoder::string),
        object.required(QStringLiteral("templateKey"), &core::JsonDecoder::string),
    };
}

std::optional<RootFileSystemOrigin> RootFileSystemOrigin::read(const QString &containerDirectory)
{
    try {
        return core::decodeJson(core::readFile(QDir(containerDirectory).filePath(fileName)),
                                core::JsonStyle::StoredFile,
                                &RootFileSystemOrigin::fromJson);
    } catch (const core::Error &) {
        return std::nullopt;
    }
}

void RootFileSystemOrigin::write(const QString &containerDirectory) const
{
    core::writeFileAtomically(QDir(containerDirectory).filePath(fileName),
                              core::writeJson(toJson(), core::JsonStyle::StoredFile));
}

} // namespace tavolen::runtime
