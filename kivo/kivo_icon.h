// The application icon, drawn in code so that every size comes from one picture.
#pragma once

#include <QIcon>
#include <QImage>

namespace kivo {

// A key on a teal tile, as a square ARGB image of `size` pixels.
QImage DrawKivoIcon(int size);

// The icon in all its built sizes, from the program's resources.
QIcon KivoIcon();

} // namespace kivo
