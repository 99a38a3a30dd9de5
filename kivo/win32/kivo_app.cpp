/*
 * Prepares common controls and COM, runs the main dialog to its end, then closes COM again.
 */
#include "kivo_app.h"

#include "kivo_dlg.h"

#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

CKivoApp theApp;

bool CKivoApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    // The folder browser's new style needs COM in a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    {
        // The inner scope destroys the dialog before COM is closed.
        CKivoDlg dlg;
        dlg.DoModal();
    }

    // S_FALSE counts as success and also needs its CoUninitialize().
    if (SUCCEEDED(com))
        CoUninitialize();
    return false;
}

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    theApp.InitInstance();
    return 0;
}
