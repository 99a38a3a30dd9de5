/*
 * Answers terminal queries through isatty and ioctl, and turns ending signals into a flag that
 * running work can poll. The catcher's constructor and destructor and the signal handler share two
 * globals: the first signal seen and the actions to put back. The number outlives the catcher, so
 * it can still be passed to end_by_signal afterwards.
 */
#include "console.h"

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>
#include <sys/ioctl.h>
#include <unistd.h>

namespace keyloom::platform {

namespace {

volatile std::sig_atomic_t g_caught = 0;

extern "C" void on_interrupt(int signal)
{
    // The first signal wins: SIGINT (2) followed by SIGTERM (15) leaves 2.
    if (g_caught == 0)
        g_caught = signal;
}

// Every signal that ends the process by default and can be caught, except
// those raised by a fault in the program itself: the work in progress may
// hold private keys in temporary files.
std::vector<int> ending_signals()
{
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
        signals.push_back(s);
    return signals;
}

std::vector<std::pair<int, struct sigaction>> g_previous;

} // namespace

bool is_terminal(int stream) noexcept { return ::isatty(stream) == 1; }

int terminal_columns(int stream) noexcept
{
    struct winsize ws {};
    // The call can succeed and still report 0 columns, which also gives 80.
    if (::ioctl(stream, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    return 80;
}

bool enable_colour(int stream) noexcept { return is_terminal(stream); }

void set_binary_input() noexcept {}

InterruptCatcher::InterruptCatcher()
{
    g_caught = 0;
    g_previous.clear();
    // Zeroed flags leave out SA_RESTART, so a blocking read fails with EINTR instead of resuming.
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (const int signal : ending_signals()) {
        // A signal ignored when the process started (nohup) stays ignored.
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
            continue;
        // A signal is listed only once its handler is in place, so the destructor restores nothing
        // it did not change.
        if (::sigaction(signal, &action, &previous) == 0)
            g_previous.emplace_back(signal, previous);
    }
}

InterruptCatcher::~InterruptCatcher()
{
    for (const auto& [signal, previous] : g_previous)
        ::sigaction(signal, &previous, nullptr);
    g_previous.clear();
}

bool InterruptCatcher::caught() noexcept { return g_caught != 0; }

int InterruptCatcher::caught_signal() noexcept { return g_caught; }

void end_by_signal(int signal) noexcept
{
    if (signal <= 0)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // While blocked, a raised signal would just stay pending and the process would run on.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
}

} // namespace keyloom::platform
