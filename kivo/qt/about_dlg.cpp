/*
 * Builds a fixed-size dialog from constants given in dialog units: the font is set first, its
 * metrics yield the unit conversion, and the window and its child widgets are then placed through
 * that conversion.
 */
#include "about_dlg.h"

#include "dialog_rects.h"
#include "dialog_texts.h"
#include "dialog_units.h"

#include <QLabel>
#include <QPushButton>

// Template 100.
CAboutDlg::CAboutDlg(const QIcon& icon, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                          | Qt::WindowCloseButtonHint)
{
    setWindowTitle(QString::fromUtf8(KIVO_ABOUT_CAPTION));
    setFont(kivo::DialogFont());
    // Must follow setFont, since the units are measured from the font the dialog has at this
    // point.
    const kivo::DialogUnits du(font());
    setFixedSize(du.toPixels(KIVO_ABOUT_SIZE));

    auto* picture = new QLabel(this);
    picture->setObjectName(QStringLiteral("iconLabel"));
    const QRect icon_rect = du.toPixels(KIVO_ABOUT_ICON_RECT);
    picture->setGeometry(icon_rect);
    // Caps the requested pixmap at 32 by 32: a 40 by 30 rectangle asks for 32 by 30, a smaller one
    // for its own size.
    picture->setPixmap(icon.pixmap(icon_rect.size().boundedTo(QSize(32, 32))));
    picture->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    auto* version = new QLabel(QString::fromUtf8(KIVO_ABOUT_VERSION), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setTextFormat(Qt::PlainText);
    version->setGeometry(du.toPixels(KIVO_ABOUT_VERSION_RECT));

    auto* notice = new QLabel(QString::fromUtf8(KIVO_ABOUT_NOTICE), this);
    notice->setObjectName(QStringLiteral("noticeLabel"));
    notice->setTextFormat(Qt::PlainText);
    notice->setGeometry(du.toPixels(KIVO_ABOUT_NOTICE_RECT));

    auto* ok = new QPushButton(QString::fromUtf8(KIVO_ABOUT_OK), this);
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setGeometry(du.toPixels(KIVO_ABOUT_OK_RECT));
    ok->setDefault(true);
    ok->setFocus(Qt::OtherFocusReason);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
