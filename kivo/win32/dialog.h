// A modal dialog from a template: the dialog procedure hands every message
// to the object that runs it.
#pragma once

#include <windows.h>

class CDialog {
public:
    CDialog(UINT templateId, HWND parent)
        : template_id_(templateId)
        , parent_(parent)
    {
    }
    virtual ~CDialog() = default;
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // Runs the dialog until EndDialog; returns its result, -1 when it could
    // not be made.
    INT_PTR DoModal();

    HWND GetSafeHwnd() const { return hwnd_; }

protected:
    // TRUE when the message was handled; FALSE for the default processing.
    virtual INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    // Return TRUE to let the system put the focus on the first tab stop.
    virtual BOOL OnInitDialog() { return TRUE; }

    HWND hwnd_ = nullptr;

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

    UINT template_id_;
    HWND parent_;
};
