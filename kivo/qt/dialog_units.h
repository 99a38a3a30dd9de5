// Dialog-unit geometry: the dialogs are laid out from their templates, whose
// positions and sizes are given in dialog units of the dialog's font.
#pragma once

#include <QFont>
#include <QRect>

namespace kivo {

// The templates ask for a 9-point dialog font; here it is the platform's
// default sans-serif at that size.
QFont DialogFont();

class DialogUnits {
public:
    // Base units as Windows derives them: the average width of the 52 Latin
    // letters (rounded) and the font's full height.
    explicit DialogUnits(const QFont& font);

    int baseWidth() const { return base_width_; }
    int baseHeight() const { return base_height_; }

    // x and widths count quarters of the base width, y and heights eighths of
    // the base height; results are rounded to the nearest pixel.
    int toPixelsX(int units) const;
    int toPixelsY(int units) const;
    QRect toPixels(int x, int y, int width, int height) const;
    QSize toPixels(int width, int height) const;

private:
    int base_width_;
    int base_height_;
};

} // namespace kivo
