// Build tool: converts a picture that a test has taken (BMP) into a PNG.
#include <QImage>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: kivo_topng <in> <out.png>\n");
        return 2;
    }
    const QImage picture(QString::fromLocal8Bit(argv[1]));
    if (picture.isNull()) {
        std::fprintf(stderr, "kivo_topng: cannot read %s\n", argv[1]);
        return 1;
    }
    if (!picture.convertToFormat(QImage::Format_RGB32).save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "kivo_topng: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
