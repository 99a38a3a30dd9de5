/*
 * Turns dialog units into pixels: the constructor measures a font once, and the conversions scale
 * by the two stored base units, rounding each value on its own.
 */
#include "dialog_units.h"

#include <QFontMetrics>

namespace kivo {
namespace {

// a * b / c rounded half away from zero, for non-negative operands.
int MulDiv(int a, int b, int c)
{
    // The long long product cannot overflow here, and c / 2 does the rounding: 25 units at base
    // width 7 give (175 + 2) / 4 = 44.
    return static_cast<int>((static_cast<long long>(a) * b + c / 2) / c);
}

} // namespace

QFont DialogFont()
{
    QFont font(QStringLiteral("Sans Serif"), 9);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

DialogUnits::DialogUnits(const QFont& font)
{
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // Halves the doubled average, rounding up: 390 pixels give 390 / 26 = 15, then 16 / 2 = 8.
    base_width_ = (letters / 26 + 1) / 2;
    base_height_ = metrics.height();
}

int DialogUnits::toPixelsX(int units) const { return MulDiv(units, base_width_, 4); }

int DialogUnits::toPixelsY(int units) const { return MulDiv(units, base_height_, 8); }

QRect DialogUnits::toPixels(int x, int y, int width, int height) const
{
    return {toPixelsX(x), toPixelsY(y), toPixelsX(width), toPixelsY(height)};
}

QSize DialogUnits::toPixels(int width, int height) const
{
    return {toPixelsX(width), toPixelsY(height)};
}

} // namespace kivo
