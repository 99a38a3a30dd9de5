/*
 * Builds the fixed-size About box entirely in its constructor: one converter turns dialog units
 * into pixels for the window and its children, which the dialog owns through their parent pointer,
 * and OK closes it through accept.
 */
#include "about_dlg.h"

#include "dialog_units.h"

#include <QLabel>
#include <QPushButton>

// Template 100: 170 x 62 dialog units.
CAboutDlg::CAboutDlg(const QIcon& icon, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QString::fromUtf8("关于 Kivo"));
    // Set before the converter is built from font(); in the other order the pixel sizes would
    // follow a different font.
    setFont(kivo::DialogFont());
    const kivo::DialogUnits du(font());
    setFixedSize(du.toPixels(170, 62));

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("iconLabel"));
    const QRect icon_rect = du.toPixels(14, 14, 20, 20);
    picture->setGeometry(icon_rect);
    // Each side is capped at 32 separately: a 40 x 35 rectangle asks for 32 x 32, a 30 x 33 one
    // for 30 x 32.
    picture->setPixmap(icon.pixmap(icon_rect.size().boundedTo(QSize(32, 32))));
    picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* version = new QLabel(QString::fromUtf8("Kivo，1.0.1 版"), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setTextFormat(Qt::PlainText);
    version->setGeometry(du.toPixels(42, 14, 114, 8));

    auto* notice = new QLabel(QString::fromUtf8("版权所有 (C) 2026"), this);
    notice->setObjectName(QStringLiteral("noticeLabel"));
    notice->setTextFormat(Qt::PlainText);
    notice->setGeometry(du.toPixels(42, 26, 114, 8));

    auto* ok = new QPushButton(QString::fromUtf8("确定"), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setGeometry(du.toPixels(113, 41, 50, 14));
    ok->setDefault(true);
    ok->setFocus(Qt::OtherFocusReason);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
