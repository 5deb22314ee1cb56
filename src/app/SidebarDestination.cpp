/*
 * Converts sidebar destinations to and from their text through one table of pairs, and derives
 * title keys and symbol names from them. Text, parsing and the list of all cases all read that
 * table. A new destination therefore needs a pair there and a case in symbolName.
 */
#include "app/SidebarDestination.h"

#include "core/CaseTexts.h"

#include <array>

namespace tavolen::app {

namespace {

// The enumerator and its text side by side; toText, sidebarDestinationFromText and
// allSidebarDestinations all search this one table.
constexpr std::array destinationTexts{
    std::pair{SidebarDestination::Projects, u"projects"},
    std::pair{SidebarDestination::Environments, u"environments"},
    std::pair{SidebarDestination::Settings, u"settings"},
};

} // namespace

QString toText(SidebarDestination destination)
{
    return core::caseText(destinationTexts, destination);
}

std::optional<SidebarDestination> sidebarDestinationFromText(QStringView text)
{
    return core::caseFromText(destinationTexts, text);
}

QList<SidebarDestination> allSidebarDestinations()
{
    return core::allCases(destinationTexts);
}

QString titleKey(SidebarDestination destination)
{
    return QStringLiteral("sidebar.") + toText(destination);
}

QString symbolName(SidebarDestination destination)
{
    switch (destination) {
    case SidebarDestination::Projects:
        return QStringLiteral("folder");
    case SidebarDestination::Environments:
        return QStringLiteral("square.stack.3d.up");
    case SidebarDestination::Settings:
        return QStringLiteral("gearshape");
    }
    // Reached only with a value outside the enumeration, because each enumerator returns above.
    Q_UNREACHABLE();
}

} // namespace tavolen::app
