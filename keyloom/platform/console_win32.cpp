#include "console.h"

#include <windows.h>

#include <atomic>
#include <fcntl.h>
#include <io.h>

namespace keyloom::platform {

namespace {

std::atomic<bool> g_caught{false};

HANDLE console_of(int stream) noexcept
{
    const DWORD id = stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    return ::GetStdHandle(id);
}

// Runs on a thread of its own. Returning TRUE keeps the process alive for
// Ctrl-C and Ctrl-Break; for closing the window the system ends the
// process when the handler returns, so it waits a little for the unwind.
BOOL WINAPI on_console_event(DWORD event)
{
    g_caught = true;
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        ::Sleep(2000);
    return TRUE;
}

} // namespace

bool is_terminal(int stream) noexcept
{
    DWORD mode = 0;
    return ::GetConsoleMode(console_of(stream), &mode) != 0;
}

int terminal_columns(int stream) noexcept
{
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(console_of(stream), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0)
            return columns;
    }
    return 80;
}

bool enable_colour(int stream) noexcept
{
    const HANDLE h = console_of(stream);
    DWORD mode = 0;
    if (!::GetConsoleMode(h, &mode))
        return false;
    // Consoles before Windows 10 do not read colour sequences at all.
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void set_binary_input() noexcept { ::_setmode(_fileno(stdin), _O_BINARY); }

InterruptCatcher::InterruptCatcher()
{
    g_caught = false;
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

InterruptCatcher::~InterruptCatcher() { ::SetConsoleCtrlHandler(on_console_event, FALSE); }

bool InterruptCatcher::caught() noexcept { return g_caught; }

int InterruptCatcher::caught_signal() noexcept { return 0; }

// A console's Ctrl-C is no signal that a parent could see the process die by.
void end_by_signal(int) noexcept {}

} // namespace keyloom::platform
