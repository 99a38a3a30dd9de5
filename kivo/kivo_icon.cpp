/*
 * Draws the key icon at a requested size, maps a picture onto a small fixed palette, and assembles
 * the application icon from PNG resources. The three functions share no state and do not call one
 * another; KivoIcon loads finished images instead of drawing them.
 */
#include "kivo_icon.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <iterator>

namespace kivo {

QImage DrawKivoIcon(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has uninitialised pixels; clearing them keeps the area outside the rounded tile
    // transparent.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;

    // Tile: rounded square with a top-down gradient; a small margin keeps the
    // edge crisp at 16 pixels.
    const qreal margin = std::max<qreal>(0.5, s * 0.03);
    // At size 16 the 0.5 floor beats 0.48 and the tile is 15 pixels wide; at 256 the margin is
    // 7.68.
    const QRectF tile(margin, margin, s - 2 * margin, s - 2 * margin);
    QLinearGradient tile_fill(tile.topLeft(), tile.bottomLeft());
    tile_fill.setColorAt(0.0, QColor(0x2a, 0x9d, 0x8f));
    tile_fill.setColorAt(1.0, QColor(0x1d, 0x5c, 0x63));
    p.setPen(Qt::NoPen);
    p.setBrush(tile_fill);
    p.drawRoundedRect(tile, s * 0.2, s * 0.2);

    // Small sizes get heavier strokes so the key stays readable.
    const qreal stroke = std::max<qreal>(1.6, s * 0.085);
    const QColor ink(0xfb, 0xf8, 0xef);

    // Key: ring on the left, shaft to the right with two teeth below.
    const QPointF ring_centre(s * 0.33, s * 0.47);
    const qreal ring_radius = s * 0.15;
    p.setPen(QPen(ink, stroke));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(ring_centre, ring_radius, ring_radius);

    QPainterPath shaft;
    const qreal shaft_y = ring_centre.y();
    // Each moveTo starts a separate line, so the teeth hang from the shaft without being joined to
    // each other.
    shaft.moveTo(ring_centre.x() + ring_radius, shaft_y);
    shaft.lineTo(s * 0.82, shaft_y);
    shaft.moveTo(s * 0.80, shaft_y);
    shaft.lineTo(s * 0.80, shaft_y + s * 0.17);
    shaft.moveTo(s * 0.66, shaft_y);
    shaft.lineTo(s * 0.66, shaft_y + s * 0.12);
    p.setPen(QPen(ink, stroke, Qt::SolidLine, Qt::SquareCap, Qt::MiterJoin));
    p.drawPath(shaft);

    // A row of dots under the key: one key among many, a batch.
    if (size >= 24) {
        // Without this the shaft's pen would outline the dots.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xe9, 0xc4, 0x6a));
        const qreal dot = s * 0.055;
        for (int i = 0; i < 3; ++i)
            p.drawEllipse(QPointF(s * (0.30 + 0.2 * i), s * 0.80), dot, dot);
    }
    return image;
}

// Gives each pixel the palette colour nearest in squared RGB distance, without dithering. Only 8
// selects the large palette; other values of bits get the 16 colours. The result stays 32-bit, not
// indexed.
QImage ReduceColours(const QImage& picture, int bits)
{
    // The 16 colours every display has; for 256 colours add a 6x6x6 cube
    // and a grey ramp.
    static const QRgb kBasic[16] = {
        0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
        0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff,
    };
    QList<QRgb> palette(std::begin(kBasic), std::end(kBasic));
    if (bits == 8) {
        for (int r = 0; r < 6; ++r)
            for (int g = 0; g < 6; ++g)
                for (int b = 0; b < 6; ++b)
                    palette.append(qRgb(r * 51, g * 51, b * 51));
        // 16 + 216 = 232 entries so far; 23 greys from 8 to 228 bring the total to 255.
        for (int grey = 8; palette.size() < 255; grey += 10)
            palette.append(qRgb(grey, grey, grey));
    }

    // Unpremultiplied, so translucent pixels are compared by their real colour, and 32 bits wide,
    // as the QRgb cast below requires.
    QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Transparency becomes all or nothing: alpha 127 is cleared, 128 turns opaque.
            if (qAlpha(line[x]) < 128) {
                line[x] = 0;
                continue;
            }
            QRgb best = palette.front();
            // Above the largest possible distance, 3 * 255 * 255 = 195075.
            int best_distance = 1 << 30;
            for (const QRgb c : palette) {
                const int dr = qRed(c) - qRed(line[x]);
                const int dg = qGreen(c) - qGreen(line[x]);
                const int db = qBlue(c) - qBlue(line[x]);
                const int distance = dr * dr + dg * dg + db * db;
                // Strictly less, so on a tie the earlier entry stays.
                if (distance < best_distance) {
                    best = c;
                    best_distance = distance;
                }
            }
            // The basic colours carry zero alpha, so opacity is added here.
            line[x] = best | 0xff000000u;
        }
    }
    return image;
}

QIcon KivoIcon()
{
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 256})
        icon.addFile(QStringLiteral(":/kivo/kivo-%1.png").arg(size), QSize(size, size));
    return icon;
}

} // namespace kivo
