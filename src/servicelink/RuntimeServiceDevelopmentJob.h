#pragma once

#include "core/Json.h"
#include "core/JsonCoding.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace tavolen::servicelink {

// The job file of the development road, a JSON object in the stored-file style:
//   {"Label": "<label>", "ProgramArguments": ["<program>", "<argument>", ...]}
// The first of the program arguments is the program's absolute path, the rest its arguments.
struct RuntimeServiceDevelopmentJob
{
    QString label;
    QStringList programArguments;

    friend bool operator==(const RuntimeServiceDevelopmentJob &,
                           const RuntimeServiceDevelopmentJob &)
        = default;

    [[nodiscard]] core::JsonValue toJson() const;
    // Throws core::JsonDecodeError, also for an empty argument list.
    [[nodiscard]] static RuntimeServiceDevelopmentJob fromJson(const core::JsonDecoder &decoder);

    [[nodiscard]] QByteArray encode() const;
    // Throws core::JsonDecodeError or core::JsonSyntaxError.
    [[nodiscard]] static RuntimeServiceDevelopmentJob decode(const QByteArray &bytes);
};

} // namespace tavolen::servicelink
