/*
 * Turns each error case and its payload into readable text for core::Error. Case and payload are
 * also stored, so callers can branch on the case or compare errors.
 */
#include "runtime/TavolenProjectContainerSpecificationError.h"

namespace tavolen::runtime {

namespace {

// The payload fills the "%1" of the chosen template, e.g. case UnusablePHPVersion with payload
// "8.3 beta" names "8.3 beta" in the message.
QString describe(TavolenProjectContainerSpecificationError::Case errorCase, const QString &payload)
{
    using Case = TavolenProjectContainerSpecificationError::Case;
    switch (errorCase) {
    case Case::EnvironmentNotFound:
        return QStringLiteral("Environment %1 could not be found.").arg(payload);
    case Case::UnsupportedEnvironment:
        return QStringLiteral("Environment %1 is not supported by Tavolen Runtime yet.")
            .arg(payload);
    case Case::UnusablePHPVersion:
        return QStringLiteral("PHP version %1 cannot be used: a container image tag holds only "
                              "letters, digits, \"_\", \".\" and \"-\", and starts with a "
                              "letter, digit or \"_\".")
            .arg(payload);
    }
    // Every enumerator returns inside the switch; this marks the end as unreachable.
    Q_UNREACHABLE();
}

} // namespace

// The base initializer runs before the members, so describe() still sees the payload before it is
// moved into m_payload.
TavolenProjectContainerSpecificationError::TavolenProjectContainerSpecificationError(
    Case errorCase, QString payload)
    : core::Error(describe(errorCase, payload))
    , m_case(errorCase)
    , m_payload(std::move(payload))
{}

} // namespace tavolen::runtime
