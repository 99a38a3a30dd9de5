// The application icon, drawn in code so that every size comes from one picture.
#pragma once

#include <QIcon>
#include <QImage>

namespace kivo {

// A key on a teal tile, as a square ARGB image of `size` pixels.
QImage DrawKivoIcon(int size);

// `picture` with at most 16 (bits 4) or 256 (bits 8) colours: every pixel
// either fully transparent (0,0,0,0) or opaque in the nearest colour of a
// fixed palette, as icon images of those depths hold them.
QImage ReduceColours(const QImage& picture, int bits);

// The icon in all its built sizes, from the program's resources.
QIcon KivoIcon();

} // namespace kivo
