// Renders the main dialog as the operator first sees it into a PNG file,
// for the README. Run with QT_QPA_PLATFORM=offscreen.
#include "kivo_dlg.h"
#include "kivo_icon.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <cstdio>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: kivo_render <file.png>\n");
        return 2;
    }
    CKivoDlg dlg([](const char*, std::int32_t, const char*, const char*, const char*) { return -1; });
    dlg.show();
    QApplication::processEvents();
    const QPixmap client = dlg.grab();

    // A plain caption bar with the icon and title, so the picture reads as a
    // window; the real frame belongs to the window manager.
    const int bar = 28;
    QImage picture(client.width() + 2, client.height() + bar + 1, QImage::Format_ARGB32);
    picture.fill(QColor(0x5a, 0x5f, 0x66));
    QPainter p(&picture);
    p.fillRect(1, 1, client.width(), bar - 1, QColor(0xe8, 0xea, 0xed));
    p.drawPixmap(8, (bar - 16) / 2, kivo::KivoIcon().pixmap(16, 16));
    p.setFont(dlg.font());
    p.setPen(Qt::black);
    p.drawText(QRect(32, 1, client.width() - 40, bar - 1), Qt::AlignVCenter | Qt::AlignLeft, dlg.windowTitle());
    p.drawPixmap(1, bar, client);
    p.end();
    if (!picture.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "kivo_render: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
