/*
 * Shows the batch dialog and does the Generate flow's work on its controls. A click on Generate
 * goes to flow_, which reaches the fields, buttons, clock and message boxes through the
 * GenerateView methods here. The end of the library call comes back from the batch thread as a
 * posted message, so batch_ended() runs on the dialog's own thread. OK and Cancel are refused
 * while flow_ is busy.
 */
#include "kivo_dlg.h"

#include "about_dlg.h"
#include "dialog_rects.h"
#include "dialog_texts.h"
#include "keyloom.h"
#include "resource.h"

#include <shlobj.h>

#include <string>
#include <vector>

namespace {

// Sent by the batch thread once the library has returned.
constexpr UINT WM_BATCH_ENDED = WM_APP + 1;
constexpr UINT_PTR kTickTimer = 1;

std::string Utf8ToAnsi(const char* utf8)
{
    // A length of -1 makes both conversions count the terminator, so an empty string gives 1 and
    // "ab" gives 3. That is why one character is cut off at the end.
    const int wide_length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(wide_length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide.data(), wide_length);
    const int length = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string ansi(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi.data(), length, nullptr, nullptr);
    ansi.resize(ansi.size() - 1); // the terminator
    return ansi;
}

} // namespace

CKivoDlg::CKivoDlg(HWND parent)
    : CKivoDlg(&RSA_BatchGenerateDevices, parent)
{
}

CKivoDlg::CKivoDlg(kivo::BatchGenerateFunction batchGenerate, HWND parent)
    : CDialog(IDD_KIVO_DIALOG, parent)
    , icon_(LoadIconA(GetModuleHandleA(nullptr), MAKEINTRESOURCEA(IDR_MAINFRAME)))
    , flow_(*this, std::move(batchGenerate))
{
}

// The starting values come from flow_, so the fields and the flow agree before the first exchange.
BOOL CKivoDlg::OnInitDialog()
{
    SetDlgItemInt(hwnd_, IDC_COUNT, flow_.count(), FALSE);
    SetDlgItemTextA(hwnd_, IDC_OUTPUT_DIR, flow_.output_directory().c_str());

    // With FALSE this returns the window's own copy of the system menu, which may be changed
    // without touching other windows.
    if (HMENU menu = GetSystemMenu(hwnd_, FALSE)) {
        char text[256] = {};
        if (LoadStringA(GetModuleHandleA(nullptr), IDS_ABOUTBOX, text, sizeof text) > 0) {
            AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuA(menu, MF_STRING, IDM_ABOUTBOX, text);
        }
    }

    SendMessageA(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_));
    SendMessageA(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_));

    // Not in the template: the time a running batch has taken, shown only
    // while it runs.
    const int rect[] = {KIVO_ELAPSED_RECT};
    // The macro gives left, top, width and height in dialog units; RECT wants right and bottom
    // edges, and MapDialogRect turns the result into pixels for the dialog's font.
    RECT area{rect[0], rect[1], rect[0] + rect[2], rect[1] + rect[3]};
    MapDialogRect(hwnd_, &area);
    // Made without WS_VISIBLE, so it stays hidden until show_elapsed() gets a text.
    elapsed_ = CreateWindowExA(0, "STATIC", "", WS_CHILD | SS_CENTER | SS_NOPREFIX, area.left, area.top,
                               area.right - area.left, area.bottom - area.top, hwnd_,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_ELAPSED)),
                               GetModuleHandleA(nullptr), nullptr);
    // A control made by hand starts with the system font, not the template's.
    SendMessageA(elapsed_, WM_SETFONT, SendMessageA(hwnd_, WM_GETFONT, 0, 0), FALSE);

    return TRUE; // focus on the first tab stop, Close
}

INT_PTR CKivoDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_SYSCOMMAND:
        // The system uses the low four bits of a WM_SYSCOMMAND id itself, so they are masked off
        // before the comparison.
        if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
            OnSysCommand(static_cast<UINT>(wParam));
            return TRUE;
        }
        return FALSE;
    case WM_PAINT:
        return OnPaint();
    case WM_QUERYDRAGICON:
        // One of the few messages whose answer a dialog procedure returns directly instead of
        // through DWLP_MSGRESULT.
        return reinterpret_cast<INT_PTR>(icon_);
    case WM_TIMER:
        if (wParam == kTickTimer) {
            flow_.tick();
            return TRUE;
        }
        return FALSE;
    case WM_BATCH_ENDED:
        flow_.batch_ended();
        return TRUE;
    case WM_COMMAND:
        // Other notifications, such as a change in an edit field, go to the default processing.
        if (HIWORD(wParam) != BN_CLICKED)
            return FALSE;
        switch (LOWORD(wParam)) {
        case IDOK:
            // Enter in a field: the exchange, and the end when it passes.
            // Nothing ends the dialog while a batch runs.
            if (!flow_.busy() && flow_.update_data())
                EndDialog(hwnd_, IDOK);
            return TRUE;
        case IDCANCEL:
            if (!flow_.busy())
                EndDialog(hwnd_, IDCANCEL);
            return TRUE;
        case IDC_GENERATE:
            flow_.generate();
            return TRUE;
        case IDC_BROWSE:
            OnBrowse();
            return TRUE;
        }
        return FALSE;
    }
    // WM_COMMAND never gets here, because its case returns on each path. The base class would end
    // the dialog on OK or Cancel without asking flow_.busy().
    return CDialog::OnMessage(message, wParam, lParam);
}

void CKivoDlg::OnSysCommand(UINT)
{
    CAboutDlg about(hwnd_);
    about.DoModal();
}

// Paints only the minimised window; otherwise false leaves the painting to the system.
bool CKivoDlg::OnPaint()
{
    if (!IsIconic(hwnd_))
        return false;
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(hwnd_, &paint);
    SendMessageA(hwnd_, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(hwnd_, &client);
    // The +1 rounds an odd margin up: a client width of 37 with a 32-pixel icon gives (37 - 32 +
    // 1) / 2 = 3.
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, icon_);
    EndPaint(hwnd_, &paint);
    return true;
}

void CKivoDlg::OnBrowse()
{
    // SHGetPathFromIDListA takes no buffer size and expects at least MAX_PATH characters.
    char path[MAX_PATH] = {};
    // The full-width colon at its end reaches the ANSI call in the ANSI code page.
    const std::string title = Utf8ToAnsi(KIVO_BROWSE_TITLE);
    BROWSEINFOA info{};
    info.hwndOwner = hwnd_;
    info.pidlRoot = nullptr;
    info.lpszTitle = title.c_str();
    info.ulFlags = BIF_RETURNONLYFSDIRS | BIF_STATUSTEXT | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
    info.lpfn = nullptr;
    // Null when the operator cancels; the field then keeps its text.
    LPITEMIDLIST chosen = SHBrowseForFolderA(&info);
    if (chosen == nullptr)
        return;
    // The field only; the member follows at the next exchange.
    if (SHGetPathFromIDListA(chosen, path))
        SetDlgItemTextA(hwnd_, IDC_OUTPUT_DIR, path);
    // The shell allocates the item list with the COM task allocator and leaves it to the caller to
    // free.
    CoTaskMemFree(chosen);
}

std::string CKivoDlg::ItemText(int id) const
{
    HWND item = Item(id);
    // One extra place for the terminator. The reported length may be larger than the text, so the
    // string is built from the count that GetWindowTextA returns.
    std::vector<char> text(static_cast<size_t>(GetWindowTextLengthA(item)) + 1, '\0');
    const int length = GetWindowTextA(item, text.data(), static_cast<int>(text.size()));
    return std::string(text.data(), static_cast<size_t>(length > 0 ? length : 0));
}

std::string CKivoDlg::count_text() { return ItemText(IDC_COUNT); }

std::string CKivoDlg::directory_text() { return ItemText(IDC_OUTPUT_DIR); }

void CKivoDlg::reject_count(const kivo::Message& message)
{
    show_message(message);
    HWND count = Item(IDC_COUNT);
    // Unlike SetFocus, WM_NEXTDLGCTL also keeps the default button's border right. It comes after
    // the message box, which holds the focus until it is closed.
    SendMessageA(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(count), TRUE);
    // Selects the whole text, so that typing replaces the rejected count.
    SendMessageA(count, EM_SETSEL, 0, -1);
}

void CKivoDlg::show_message(const kivo::Message& message)
{
    const std::string text(message.text);
    const std::string caption(message.caption);
    const UINT icon = message.icon == kivo::MessageIcon::information ? MB_ICONINFORMATION : MB_ICONWARNING;
    MessageBoxA(hwnd_, text.c_str(), caption.c_str(), MB_OK | icon);
}

void CKivoDlg::enable_buttons(bool enabled)
{
    EnableWindow(Item(IDC_GENERATE), enabled);
    EnableWindow(Item(IDCANCEL), enabled);
}

void CKivoDlg::set_generate_text(std::string_view text)
{
    // A string_view need not end in a terminator, so it is copied before the call.
    SetDlgItemTextA(hwnd_, IDC_GENERATE, std::string(text).c_str());
}

void CKivoDlg::show_elapsed(std::string_view text)
{
    SetWindowTextA(elapsed_, std::string(text).c_str());
    // An empty text hides the control; SW_SHOWNA shows it without activating it.
    ShowWindow(elapsed_, text.empty() ? SW_HIDE : SW_SHOWNA);
}

void CKivoDlg::start_ticking() { SetTimer(hwnd_, kTickTimer, 1000, nullptr); }

void CKivoDlg::stop_ticking() { KillTimer(hwnd_, kTickTimer); }

void CKivoDlg::focus_generate()
{
    SendMessageA(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(Item(IDC_GENERATE)), TRUE);
}

// Posting returns at once, so the batch thread does not wait for the dialog to handle the message.
void CKivoDlg::post_batch_ended() { PostMessageA(hwnd_, WM_BATCH_ENDED, 0, 0); }
