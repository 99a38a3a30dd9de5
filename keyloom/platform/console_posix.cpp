#include "console.h"

#include <cstddef>
#include <iterator>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keyloom::platform {

namespace {

volatile std::sig_atomic_t g_caught = 0;

extern "C" void on_interrupt(int) { g_caught = 1; }

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[std::size(kSignals)] {};

} // namespace

bool is_terminal(int stream) noexcept { return ::isatty(stream) == 1; }

int terminal_columns(int stream) noexcept
{
    struct winsize ws {};
    if (::ioctl(stream, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

bool enable_colour(int stream) noexcept { return is_terminal(stream); }

void set_binary_input() noexcept {}

InterruptCatcher::InterruptCatcher()
{
    g_caught = 0;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &action, &g_previous[i]);
}

InterruptCatcher::~InterruptCatcher()
{
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

bool InterruptCatcher::caught() noexcept { return g_caught != 0; }

} // namespace keyloom::platform
