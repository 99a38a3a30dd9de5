// Build tool: writes the application icon as PNG files into a folder, one per
// size given on the command line: "32" is the full-colour picture
// (kivo-32.png); "32@4" and "32@8" are the same picture in 16 and 256 colours
// with on/off transparency (kivo-32-4bit.png, kivo-32-8bit.png), for icon
// files that carry images for old displays.
#include "kivo_icon.h"

#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kivo_icons <folder> <size>[@4|@8]...\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "kivo_icons: cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        char* rest = nullptr;
        const long size = std::strtol(argv[i], &rest, 10);
        int bits = 32;
        if (*rest == '@')
            bits = std::atoi(rest + 1);
        else if (*rest != '\0')
            bits = 0;
        if (size <= 0 || size > 1024 || (bits != 4 && bits != 8 && bits != 32)) {
            std::fprintf(stderr, "kivo_icons: bad size %s\n", argv[i]);
            return 2;
        }
        QImage picture = kivo::DrawKivoIcon(static_cast<int>(size));
        QString file = QStringLiteral("%1/kivo-%2.png").arg(folder).arg(size);
        if (bits != 32) {
            picture = kivo::ReduceColours(picture, bits);
            file = QStringLiteral("%1/kivo-%2-%3bit.png").arg(folder).arg(size).arg(bits);
        }
        if (!picture.save(file, "PNG")) {
            std::fprintf(stderr, "kivo_icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
