/*
 * Checks a domain one label at a time: each piece between dots must pass isLabel, and there must
 * be at least two pieces.
 */
#include "app/LocalDomainRule.h"

namespace tavolen::app {

namespace {

constexpr std::string_view::size_type maximumDomainLength = 253;
constexpr std::string_view::size_type maximumLabelLength = 63;

bool isLabelCharacter(char character) noexcept
{
    return (character >= 'a' && character <= 'z') || (character >= '0' && character <= '9')
           || character == '-';
}

bool isLabel(std::string_view label) noexcept
{
    if (label.empty() || label.size() > maximumLabelLength || label.front() == '-'
        || label.back() == '-') {
        return false;
    }
    for (const char character : label) {
        if (!isLabelCharacter(character)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isNormalLocalDomain(std::string_view domain) noexcept
{
    if (domain.empty() || domain.size() > maximumDomainLength) {
        return false;
    }
    std::string_view::size_type labels = 0;
    while (true) {
        // An empty piece from a leading, trailing or doubled dot fails isLabel. Example: "a..test"
        // splits into "a", "" and "test", and is rejected at the second piece.
        const auto dot = domain.find('.');
        if (!isLabel(domain.substr(0, dot))) {
            return false;
        }
        ++labels;
        // With no dot left, substr took the rest as the last label, and the loop ends.
        if (dot == std::string_view::npos) {
            break;
        }
        domain.remove_prefix(dot + 1);
    }
    return labels >= 2;
}

} // namespace tavolen::app
