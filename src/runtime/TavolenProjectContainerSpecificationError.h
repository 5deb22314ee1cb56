#pragma once

#include "core/Error.h"

#include <QString>

namespace tavolen::runtime {

// Why a project's application container could not be described. Equal when case and payload are.
class TavolenProjectContainerSpecificationError : public core::Error
{
public:
    enum class Case {
        // No environment definition has the project's environment identifier (the payload).
        EnvironmentNotFound,
        // The runtime cannot run the definition (the payload is its identifier).
        UnsupportedEnvironment,
        // The PHP version (the payload) cannot be part of an image tag or a template key.
        UnusablePHPVersion,
    };

    TavolenProjectContainerSpecificationError(Case errorCase, QString payload);

    [[nodiscard]] Case errorCase() const noexcept { return m_case; }
    [[nodiscard]] const QString &payload() const noexcept { return m_payload; }

    friend bool operator==(const TavolenProjectContainerSpecificationError &left,
                           const TavolenProjectContainerSpecificationError &right) noexcept
    {
        return left.m_case == right.m_case && left.m_payload == right.m_payload;
    }

private:
    Case m_case;
    QString m_payload;
};

} // namespace tavolen::runtime
