// Build tool: writes the application icon as kivo-<size>.png into a folder,
// one file per size given on the command line.
#include "kivo_icon.h"

#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: kivo_icons <folder> <size>...\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "kivo_icons: cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        const QString file = QStringLiteral("%1/kivo-%2.png").arg(folder).arg(size);
        if (size <= 0 || !kivo::DrawKivoIcon(size).save(file, "PNG")) {
            std::fprintf(stderr, "kivo_icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
