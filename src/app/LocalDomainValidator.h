#pragma once

#include <QString>

#include <optional>

namespace tavolen::app {

// Proposes a local domain for a new project from its name, and decides whether a domain the user
// typed is acceptable.
class LocalDomainValidator
{
public:
    // A ".test" domain made from the name: transliterated to Latin, folded to lower-case ASCII,
    // every other character turned into one "-", at most 63 characters before ".test";
    // "project.test" when nothing is left.
    [[nodiscard]] static QString suggestedDomain(const QString &name);

    // The domain trimmed, in lower case and without one trailing "."; absent when it is not at
    // most 253 characters in two or more labels of 1 to 63 ASCII letters, digits or "-" that
    // neither start nor end with "-".
    [[nodiscard]] static std::optional<QString> normalizedDomain(const QString &text);
};

} // namespace tavolen::app
