/*
 * Converts the development job file to and from JSON in the stored-file style. toJson and fromJson
 * handle the object, and encode and decode wrap them with the byte-level writer and parser, so
 * encode followed by decode gives back an equal job.
 */
#include "servicelink/RuntimeServiceDevelopmentJob.h"

namespace tavolen::servicelink {

core::JsonValue RuntimeServiceDevelopmentJob::toJson() const
{
    // The keys here must match the ones fromJson requires, or a written job file would no longer
    // decode.
    return core::JsonObjectBuilder()
        .add(QStringLiteral("Label"), label)
        .add(QStringLiteral("ProgramArguments"), core::jsonStrings(programArguments))
        .build();
}

RuntimeServiceDevelopmentJob
RuntimeServiceDevelopmentJob::fromJson(const core::JsonDecoder &decoder)
{
    const core::JsonObjectReader object = decoder.object();
    // A missing key or a value of the wrong type makes the decoder throw core::JsonDecodeError
    // before the job is built.
    RuntimeServiceDevelopmentJob job{
        object.required(QStringLiteral("Label"), &core::JsonDecoder::string),
        object.required(QStringLiteral("ProgramArguments"), &core::JsonDecoder::stringList),
    };
    // The list can be valid JSON and still be empty, so this check reports DataCorrupted at the
    // ProgramArguments key.
    if (job.programArguments.isEmpty()) {
        object.required(QStringLiteral("ProgramArguments"))
            .fail(core::JsonDecodeError::Kind::DataCorrupted,
                  QStringLiteral("The job names no program."));
    }
    return job;
}

QByteArray RuntimeServiceDevelopmentJob::encode() const
{
    // decode must use the same style so the two round-trip.
    return core::writeJson(toJson(), core::JsonStyle::StoredFile);
}

RuntimeServiceDevelopmentJob RuntimeServiceDevelopmentJob::decode(const QByteArray &bytes)
{
    return core::decodeJson(
        bytes, core::JsonStyle::StoredFile, &RuntimeServiceDevelopmentJob::fromJson);
}

} // namespace tavolen::servicelink
