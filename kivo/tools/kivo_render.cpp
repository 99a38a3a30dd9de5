// Renders the main dialog as the operator first sees it into a PNG file,
// for the README, and optionally the About box into a second one.
// Run with QT_QPA_PLATFORM=offscreen.
#include "about_dlg.h"
#include "kivo_dlg.h"
#include "kivo_icon.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QPixmap>

#include <cstdio>

namespace {

QImage Framed(QWidget& dlg)
{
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
    p.drawPixmap(8, (bar - 16) / 2, dlg.windowIcon().pixmap(16, 16));
    p.setFont(dlg.font());
    p.setPen(Qt::black);
    p.drawText(QRect(32, 1, client.width() - 40, bar - 1), Qt::AlignVCenter | Qt::AlignLeft, dlg.windowTitle());
    p.drawPixmap(1, bar, client);
    return picture;
}

bool Save(const QImage& picture, const char* file)
{
    if (picture.save(QString::fromLocal8Bit(file), "PNG"))
        return true;
    std::fprintf(stderr, "kivo_render: cannot write %s\n", file);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: kivo_render <dialog.png> [about.png]\n");
        return 2;
    }
    CKivoDlg dlg([](const char*, std::int32_t, const char*, const char*, const char*) { return -1; });
    if (!Save(Framed(dlg), argv[1]))
        return 1;
    if (argc == 3) {
        CAboutDlg about(kivo::KivoIcon(), &dlg);
        if (!Save(Framed(about), argv[2]))
            return 1;
    }
    return 0;
}
