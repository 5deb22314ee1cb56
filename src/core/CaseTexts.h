#pragma once

#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace tavolen::core {

// Helpers over a constexpr table of {case, u"text"} pairs, for enums with text values.

template<typename Table, typename Case>
[[nodiscard]] QString caseText(const Table &table, Case value)
{
    for (const auto &[item, text] : table) {
        if (item == value) {
            return QString::fromUtf16(text);
        }
    }
    Q_UNREACHABLE();
}

// Exact, case-sensitive match; nothing for any other text.
template<typename Table>
[[nodiscard]] auto caseFromText(const Table &table, QStringView text)
    -> std::optional<typename Table::value_type::first_type>
{
    for (const auto &[item, caseText] : table) {
        if (text == QStringView(caseText)) {
            return item;
        }
    }
    return std::nullopt;
}

// Every case, in table order.
template<typename Table>
[[nodiscard]] auto allCases(const Table &table)
{
    QList<typename Table::value_type::first_type> cases;
    cases.reserve(qsizetype(table.size()));
    for (const auto &entry : table) {
        cases.append(entry.first);
    }
    return cases;
}

} // namespace tavolen::core
