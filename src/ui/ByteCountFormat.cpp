/*
 * Turns a byte count into translated text. Counts below one unit of the base are written in bytes,
 * and zero gets its own text. Larger values are divided by 1000 or 1024 until they fit below the
 * base or reach the largest allowed unit. The value is then rounded to that unit's decimals in the
 * current locale and trailing zeros are trimmed.
 */
#include "ui/ByteCountFormat.h"

#include <QLocale>

#include <array>
#include <cmath>

namespace tavolen::ui {

namespace {

QString number(double value, int decimals)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    // Rounding here, before toString, makes the trimming below see the same digits that will be
    // shown.
    const double factor = std::pow(10.0, decimals);
    const double rounded = std::round(value * factor) / factor;
    QString text = locale.toString(rounded, 'f', decimals);
    if (decimals > 0) {
        const QString point = locale.decimalPoint();
        // Trailing zeros are stripped only when there are decimals, so "100" stays intact while
        // "2.50" becomes "2.5" and "3.0" becomes "3".
        while (text.endsWith(u'0')) {
            text.chop(1);
        }
        if (text.endsWith(point)) {
            text.chop(point.size());
        }
    }
    return text;
}

QString unitText(int unit, const QString &value)
{
    switch (unit) {
    case 1:
        return qtTrId("format.bytes.kilobytes").arg(value);
    case 2:
        return qtTrId("format.bytes.megabytes").arg(value);
    case 3:
        return qtTrId("format.bytes.gigabytes").arg(value);
    // Unit 4 and anything past it are shown in terabytes.
    default:
        return qtTrId("format.bytes.terabytes").arg(value);
    }
}

} // namespace

QString ByteCountFormat::format(qint64 bytes, CountStyle style, Units units)
{
    const double base = style == CountStyle::File ? 1000.0 : 1024.0;
    const bool negative = bytes < 0;
    double value = std::abs(double(bytes));
    const QString sign = negative ? QLocale().negativeSign() : QString();

    if (units == Units::Default) {
        // Bytes and the zero text exist only in the default units; the megabyte style writes zero
        // as "0" megabytes.
        if (bytes == 0) {
            return qtTrId("format.bytes.zero");
        }
        if (value < base) {
            return sign + qtTrId("format.bytes.bytes", int(value));
        }
    }
    int unit = 0;
    const int smallest = units == Units::Default ? 1 : 2;
    const int largest = units == Units::Default ? 4 : 3;
    // The loop always reaches the smallest unit, even for small values: with the megabyte style,
    // 500 bytes becomes 0.0005 MB, which is shown as "0".
    while (unit < smallest || (unit < largest && value >= base)) {
        value /= base;
        ++unit;
    }
    // A value that rounds up to the next unit is shown in that unit ("1 MB", not "1000 KB").
    constexpr std::array decimalsOfUnit{0, 0, 1, 2, 2};
    // For example, 999,999 bytes in the file style gives 999.999 KB, which rounds to 1000 at 0
    // decimals; it moves to 0.999999 MB, which number() shows as "1".
    if (unit < largest
        && std::round(value * std::pow(10.0, decimalsOfUnit[unit]))
                   / std::pow(10.0, decimalsOfUnit[unit])
               >= base) {
        value /= base;
        ++unit;
    }
    return sign + unitText(unit, number(value, decimalsOfUnit[unit]));
}

} // namespace tavolen::ui
