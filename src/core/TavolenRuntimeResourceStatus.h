#pragma once

#include <QString>

namespace tavolen::core {

// The outcome of checking the installed runtime resources. Only `ready` carries a payload, the
// manifest's runtime version; the texts shown for a status belong to whoever reports it.
class TavolenRuntimeResourceStatus
{
public:
    enum class Case {
        Ready,
        NotInstalled,
        IncompatibleManifest,
        MissingKernel,
        MissingInitFileSystem
    };

    [[nodiscard]] static TavolenRuntimeResourceStatus ready(QString version);
    [[nodiscard]] static TavolenRuntimeResourceStatus notInstalled();
    [[nodiscard]] static TavolenRuntimeResourceStatus incompatibleManifest();
    [[nodiscard]] static TavolenRuntimeResourceStatus missingKernel();
    [[nodiscard]] static TavolenRuntimeResourceStatus missingInitFileSystem();

    [[nodiscard]] Case kind() const { return m_case; }
    [[nodiscard]] bool isReady() const { return m_case == Case::Ready; }
    // The ready version; empty for every other case.
    [[nodiscard]] const QString &version() const { return m_version; }

    friend bool operator==(const TavolenRuntimeResourceStatus &,
                           const TavolenRuntimeResourceStatus &)
        = default;

private:
    TavolenRuntimeResourceStatus(Case kind, QString version);

    Case m_case;
    QString m_version;
};

// The case's name, for logs and test output: "ready", "notInstalled", ...
[[nodiscard]] QString toText(TavolenRuntimeResourceStatus::Case kind);

} // namespace tavolen::core
