// What the command-line tool asks of the console: whether a stream is a
// terminal, how wide it is, whether it shows colour, raw bytes on standard
// input, and a clean end on Ctrl-C. Streams are the C runtime's numbers:
// 0 standard input, 1 standard output, 2 standard error.
#pragma once

#include <csignal>

namespace keyloom::platform {

bool is_terminal(int stream) noexcept;

// Columns of the terminal behind `stream`; 80 when it cannot be told.
int terminal_columns(int stream) noexcept;

// Readies a terminal for colour sequences (a Windows console must be told
// to read them); false when the stream is no terminal or cannot show them.
bool enable_colour(int stream) noexcept;

// Standard input passes bytes through unchanged (no CR LF translation).
void set_binary_input() noexcept;

// While one lives, Ctrl-C and the system's requests to end the program
// (every signal that ends a process by default and can be caught, except
// those of a fault in the program itself; Ctrl-Break and closing the
// console window) are recorded instead of ending the process, so the work
// in progress can unwind and clean up. A signal ignored when the process
// started stays ignored. Not nested.
class InterruptCatcher {
public:
    InterruptCatcher();
    ~InterruptCatcher();
    InterruptCatcher(const InterruptCatcher&) = delete;
    InterruptCatcher& operator=(const InterruptCatcher&) = delete;

    // True once such a request has come.
    static bool caught() noexcept;
    // The signal that came first (0 when none came, and on Windows).
    static int caught_signal() noexcept;
};

// Ends the process by `signal` with its default action, as if it had never
// been caught, so that a shell loop running the tool stops too. Returns
// only for 0, or where the system has no such signals.
void end_by_signal(int signal) noexcept;

} // namespace keyloom::platform
