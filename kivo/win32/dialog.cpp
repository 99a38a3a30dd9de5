/*
 * Connects a Win32 modal dialog to a C++ object. DoModal() passes the object as the creation
 * parameter, and DialogProc stores it with the window at WM_INITDIALOG, then routes later messages
 * to OnMessage().
 */
#include "dialog.h"

INT_PTR CDialog::DoModal()
{
    return DialogBoxParamA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(template_id_), parent_, &CDialog::DialogProc,
                           reinterpret_cast<LPARAM>(this));
}

INT_PTR CDialog::OnMessage(UINT message, WPARAM wParam, LPARAM)
{
    // Only the buttons that end a plain dialog: OK and Cancel (also Escape
    // and the title bar's close button).
    if (message == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(hwnd_, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    CDialog* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<CDialog*>(lParam);
        self->hwnd_ = hwnd;
        SetWindowLongPtrA(hwnd, DWLP_USER, lParam);
        return self->OnInitDialog();
    }
    self = reinterpret_cast<CDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
    // Messages that arrive before WM_INITDIALOG find no object stored yet.
    if (self == nullptr)
        return FALSE;
    const INT_PTR handled = self->OnMessage(message, wParam, lParam);
    // Cleared after OnMessage(), so the last handler still has its window.
    if (message == WM_NCDESTROY)
        self->hwnd_ = nullptr;
    return handled;
}
