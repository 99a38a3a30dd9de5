#include "kivo_app.h"

#include "dialog_texts.h"
#include "kivo_dlg.h"
#include "kivo_icon.h"

CKivoApp::CKivoApp(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

int CKivoApp::InitInstance()
{
    // The organisation name stands where the registry key would; nothing is
    // stored under it.
    setOrganizationName(QStringLiteral("应用程序向导生成的本地应用程序"));
    setApplicationName(QStringLiteral(KIVO_MAIN_CAPTION));
    setApplicationVersion(QStringLiteral(KIVO_VERSION_TEXT));
    setDesktopFileName(QStringLiteral("kivo"));
    setWindowIcon(kivo::KivoIcon());

    CKivoDlg dlg;
    dlg.exec();
    return 0;
}
