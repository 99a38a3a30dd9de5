// Drives kivo.exe as an operator would, from another process: waits for the
// window "Kivo", types a count and a folder, presses Generate, watches the
// window while the batch runs, reads the outcome box, takes a picture of the
// screen, dismisses the box and closes the program.
// Usage: kivo_driver KIVO.EXE COUNT FOLDER PICTURE.BMP
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Counts failed checks and decides the exit code at the end of main; the early returns give their
// code directly.
int failures = 0;

// Records a failure but does not stop the run, so one run reports on as many steps as possible. A
// caller that cannot continue without a handle must test it again itself.
void Check(bool ok, const char* what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

std::string Text(HWND hwnd)
{
    // Zeroed so that a message that fails leaves an empty string. Longer texts are cut to 511
    // characters.
    char text[512] = {};
    // WM_GETTEXT is copied across processes.
    SendMessageA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
    return text;
}

// Carries the criteria into an EnumWindows callback and the match back out. The callbacks write
// found only on a match, so it must start as null.
struct Search {
    DWORD process;
    HWND owner;
    const char* caption;
    HWND found;
};

BOOL CALLBACK FindTop(HWND hwnd, LPARAM param)
{
    auto* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // The process test comes first so that Text, which waits for an answer, is not sent to windows
    // of other programs.
    if (pid != s->process || !IsWindowVisible(hwnd))
        return TRUE;
    char cls[64] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    // #32770 is the system's window class for dialogs, message boxes included.
    if (std::string(cls) != "#32770" || Text(hwnd) != s->caption)
        return TRUE;
    // A null owner in the search accepts a dialog with any owner or none.
    if (s->owner != nullptr && GetWindow(hwnd, GW_OWNER) != s->owner)
        return TRUE;
    s->found = hwnd;
    return FALSE;
}

// Looks about 50 times a second and returns null when time runs out. With seconds at 0 it looks
// exactly once and never sleeps, which lets the batch loop in main do its own pacing.
HWND WaitForDialog(DWORD process, HWND owner, const char* caption, int seconds)
{
    for (int i = 0;; ++i) {
        Search s{process, owner, caption, nullptr};
        EnumWindows(FindTop, reinterpret_cast<LPARAM>(&s));
        if (s.found != nullptr || i >= seconds * 50)
            return s.found;
        Sleep(20);
    }
}

std::wstring WideText(HWND hwnd)
{
    wchar_t text[256] = {};
    // The size here counts characters, not bytes, hence 256 rather than sizeof text.
    SendMessageW(hwnd, WM_GETTEXT, 256, reinterpret_cast<LPARAM>(text));
    return text;
}

// Matches on owner and visibility alone, so the search may leave caption null. FindTop compares
// the caption and needs a real string.
BOOL CALLBACK FindOwned(HWND hwnd, LPARAM param)
{
    auto* s = reinterpret_cast<Search*>(param);
    if (GetWindow(hwnd, GW_OWNER) == s->owner && IsWindowVisible(hwnd)) {
        s->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK CollectWideTexts(HWND hwnd, LPARAM param)
{
    reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(WideText(hwnd));
    return TRUE;
}

BOOL CALLBACK CollectStatics(HWND hwnd, LPARAM param)
{
    char cls[64] = {};
    GetClassNameA(hwnd, cls, sizeof cls);
    const std::string text = Text(hwnd);
    // Class names are compared without regard to case. Statics without text, such as one that only
    // holds an icon, are skipped.
    if (lstrcmpiA(cls, "Static") == 0 && !text.empty())
        reinterpret_cast<std::vector<std::string>*>(param)->push_back(text);
    return TRUE;
}

// GetFocus sees only the calling thread's own queue, so the dialog's thread is asked instead. If
// the call fails, the zeroed structure yields null.
HWND Focus(HWND dialog)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &info);
    return info.hwndFocus;
}

bool Responds(HWND hwnd)
{
    DWORD_PTR result = 0;
    // WM_NULL has no effect on the window; a non-zero return shows that its thread handled a
    // message within two seconds.
    return SendMessageTimeoutA(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 2000, &result) != 0;
}

// The screen rectangle around the dialog and its box, as a 24-bit BMP.
bool SavePicture(RECT area, const char* path)
{
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A positive height makes the rows run bottom-up, the order a BMP file uses, so the pixels can
    // be written out unchanged.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
    // GDI may queue drawing calls; the copy must be finished before bits is read directly.
    GdiFlush();
    // Rows are padded to a multiple of 4 bytes: a width of 101 needs 303 bytes and gets (303 + 3)
    // & ~3 = 304.
    const DWORD stride = static_cast<DWORD>((width * 3 + 3) & ~3);
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4d42;
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = file.bfOffBits + size;
    bool ok = false;
    if (FILE* out = std::fopen(path, "wb")) {
        ok = std::fwrite(&file, sizeof file, 1, out) == 1 && std::fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, out) == 1 &&
             std::fwrite(bits, size, 1, out) == 1;
        // fclose stands first so that the file is closed even after a failed write, and an error
        // while flushing still counts.
        ok = std::fclose(out) == 0 && ok;
    }
    // A bitmap must be out of the device context before it is deleted, and deleting it frees bits,
    // so this follows the writing.
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: kivo_driver KIVO.EXE COUNT FOLDER PICTURE.BMP\n");
        return 2;
    }
    // Under Wine on a bare X display nobody draws window frames: have Wine
    // draw them itself (a setting only Wine reads), so that the picture shows
    // the caption.
    HKEY wine_x11 = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\X11 Driver", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &wine_x11, nullptr) == ERROR_SUCCESS) {
        // The size of 2 includes the terminating null. The value is set before the program starts
        // so that it is there when its window is created.
        RegSetValueExA(wine_x11, "Decorated", 0, REG_SZ, reinterpret_cast<const BYTE*>("N"), 2);
        RegCloseKey(wine_x11);
    }

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The quotes keep a path with spaces together as one argument.
    std::string command = std::string("\"") + argv[1] + "\"";
    if (!CreateProcessA(argv[1], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        std::printf("FAILED: cannot start %s (%lu)\n", argv[1], GetLastError());
        return 1;
    }

    HWND dlg = WaitForDialog(process.dwProcessId, nullptr, "Kivo", 60);
    Check(dlg != nullptr, "a window titled \"Kivo\" opens");
    if (dlg == nullptr) {
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    // In the middle of the screen, where its message boxes appear.
    RECT placed;
    GetWindowRect(dlg, &placed);
    SetWindowPos(dlg, nullptr, (GetSystemMetrics(SM_CXSCREEN) - (placed.right - placed.left)) / 2,
                 (GetSystemMetrics(SM_CYSCREEN) - (placed.bottom - placed.top)) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);

    HWND count = GetDlgItem(dlg, 1011);
    HWND folder = GetDlgItem(dlg, 1012);
    HWND generate = GetDlgItem(dlg, 1014);
    HWND close = GetDlgItem(dlg, 2);
    HWND elapsed = GetDlgItem(dlg, 1015);
    Check(Text(count) == "1024" && Text(folder).empty(), "Count shows 1024, the folder is empty");
    Check(Focus(dlg) == close, "the focus starts on Close");

    // The system menu's About command opens the About box.
    PostMessageA(dlg, WM_SYSCOMMAND, 0x0010, 0);
    HWND about = nullptr;
    for (int i = 0; i < 500 && about == nullptr; ++i) {
        Search s{process.dwProcessId, dlg, nullptr, nullptr};
        EnumWindows(FindOwned, reinterpret_cast<LPARAM>(&s));
        about = s.found;
        if (about == nullptr)
            Sleep(20);
    }
    Check(about != nullptr && WideText(about) == L"\x5173\x4e8e Kivo", "the About command opens \"关于 Kivo\"");
    if (about != nullptr) {
        std::vector<std::wstring> texts;
        EnumChildWindows(about, CollectWideTexts, reinterpret_cast<LPARAM>(&texts));
        bool version = false, ok = false;
        for (const std::wstring& t : texts) {
            // The literal is split because a hex escape takes in every hex digit after it;
            // unsplit, the 1 of the version would become part of the character code.
            version = version || t == L"Kivo\xff0c" L"1.0.1 \x7248";
            ok = ok || t == L"\x786e\x5b9a";
        }
        Check(version && ok, "the About box shows \"Kivo，1.0.1 版\" and \"确定\"");
        PostMessageA(about, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        for (int i = 0; i < 500 && IsWindow(about); ++i)
            Sleep(20);
        Check(!IsWindow(about), "its button closes the About box");
    }

    // Sent, so both texts are in place before the posted click is handled.
    SendMessageA(count, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[2]));
    SendMessageA(folder, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(argv[3]));
    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(1014, BN_CLICKED), reinterpret_cast<LPARAM>(generate));

    // While the library works: busy, counting, painting, and not closable.
    bool seen_busy = false;
    bool alive = true;
    HWND box = nullptr;
    // Up to 1500 rounds with 20 ms of sleep each, so at least 30 seconds. The batch must last long
    // enough for one round to catch it busy.
    for (int i = 0; i < 30000 / 20 && box == nullptr; ++i) {
        if (Text(generate) == "Generating...") {
            if (!seen_busy) {
                seen_busy = true;
                Check(!IsWindowEnabled(generate) && !IsWindowEnabled(close), "both buttons are off during the batch");
                // rfind with position 0 tests for a prefix only, as the rest of the text changes.
                Check(IsWindowVisible(elapsed) && Text(elapsed).rfind("Elapsed ", 0) == 0,
                      "the elapsed time shows during the batch");
                PostMessageA(dlg, WM_CLOSE, 0, 0); // refused while the batch runs
            }
            alive = alive && Responds(dlg);
        }
        box = WaitForDialog(process.dwProcessId, dlg, "Infomation", 0);
        // Either caption ends the wait, but only the first passes the check on the outcome below.
        if (box == nullptr)
            box = WaitForDialog(process.dwProcessId, dlg, "Waring", 0);
        Sleep(20);
    }
    Check(seen_busy, "Generate reads \"Generating...\" while the batch runs");
    Check(alive, "the window answers messages during the batch");
    Check(box != nullptr, "an outcome box appears");
    if (box == nullptr) {
        TerminateProcess(process.hProcess, 1);
        return 1;
    }
    std::vector<std::string> texts;
    EnumChildWindows(box, CollectStatics, reinterpret_cast<LPARAM>(&texts));
    bool complete = false;
    for (const std::string& t : texts)
        complete = complete || t == "Generate complete!";
    Check(Text(box) == "Infomation" && complete, "the box says \"Generate complete!\" under \"Infomation\"");
    Check(Text(generate) == "Generate" && !IsWindowEnabled(generate), "under the box Generate reads \"Generate\", still off");
    Check(IsWindow(dlg), "closing was refused during the batch");

    // A picture of the dialog with its outcome box, for the documentation.
    Sleep(300);
    RECT a, b;
    GetWindowRect(dlg, &a);
    GetWindowRect(box, &b);
    RECT both;
    UnionRect(&both, &a, &b);
    InflateRect(&both, 4, 4);
    Check(SavePicture(both, argv[4]), "picture saved");

    PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    // Idle again: buttons on, then the focus on Generate.
    for (int i = 0; i < 500 && !(IsWindowEnabled(generate) && Focus(dlg) == generate); ++i)
        Sleep(20);
    Check(IsWindowEnabled(generate) && IsWindowEnabled(close), "the buttons are on again after the box");
    Check(Focus(dlg) == generate, "the focus is back on Generate");

    PostMessageA(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(close));
    const bool ended = WaitForSingleObject(process.hProcess, 20000) == WAIT_OBJECT_0;
    Check(ended, "Close ends the program");
    if (!ended)
        TerminateProcess(process.hProcess, 1);
    // Closing the handles does not end the process, and the wait and the termination above still
    // need one of them.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return failures == 0 ? 0 : 1;
}
