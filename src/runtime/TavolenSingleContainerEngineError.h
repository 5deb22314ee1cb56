#pragma once

#include "core/Error.h"

#include <QString>

namespace tavolen::runtime {

// The engine's own failures; everything else of the container library and the file system
// passes through unchanged. Compared by case and identifier.
class TavolenSingleContainerEngineError : public core::Error
{
public:
    enum class Case { AlreadyRunning, NotRunning, UnsupportedNetworkInterface };

    // "Container <id> is already running."
    [[nodiscard]] static TavolenSingleContainerEngineError alreadyRunning(const QString &id);
    // "Container <id> is not running."
    [[nodiscard]] static TavolenSingleContainerEngineError notRunning(const QString &id);
    // "The container network interface is unsupported."
    [[nodiscard]] static TavolenSingleContainerEngineError unsupportedNetworkInterface();

    [[nodiscard]] Case errorCase() const noexcept { return m_case; }
    // The container identifier; empty for unsupportedNetworkInterface.
    [[nodiscard]] const QString &identifier() const noexcept { return m_identifier; }

    friend bool operator==(const TavolenSingleContainerEngineError &a,
                           const TavolenSingleContainerEngineError &b)
    {
        return a.m_case == b.m_case && a.m_identifier == b.m_identifier;
    }

private:
    TavolenSingleContainerEngineError(Case errorCase, QString identifier, QString description);

    Case m_case;
    QString m_identifier;
};

} // namespace tavolen::runtime
