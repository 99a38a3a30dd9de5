// Conventions every subcommand shares: exit codes, the one-line error on
// standard error, terminal and colour detection, "-" for the standard
// streams, and strict hexadecimal arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/save_target.h"
#include "status.h"

#include <CLI/CLI.hpp>

namespace keyloom::cli {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitFailure = 1, // the operation failed; the reason is on standard error
    kExitUsage = 2,   // the command line was wrong
};

inline constexpr std::string_view kProgramName = "keyloom";

// Prints "keyloom: <reason>" as one line on standard error and returns kExitFailure.
int fail(std::string_view reason);

// Prints why a core call failed: its message, or the error's name when it
// has none. Returns kExitFailure.
int fail(const Status& status);
// The same for a call that loads an XML file: the XML reader's own text
// names neither the file nor, when it could not be read, the system's
// reason, so both are added here.
int fail_xml(const std::string& file, const Status& status);

// True when the stream (1 or 2) is a terminal.
bool is_terminal(int fd) noexcept;
// Colour only on a terminal and only when NO_COLOR is unset or empty.
bool use_colour(int fd) noexcept;

// The whole contents of a regular file, or of standard input for "-", of at
// most `max_size` bytes (the read stops there). On failure returns nullopt
// and sets `error` to a one-line reason.
std::optional<std::string> read_input(const std::string& path, std::size_t max_size, std::string& error);

// Like read_input, but for text holding key material: at most `max_size`
// bytes (more is an error), kept in a buffer that is wiped as it grows.
// The caller wipes the result.
std::optional<std::string> read_secret_input(const std::string& path, std::size_t max_size, std::string& error);

// Reads one line (without its LF) of at most `max_size` bytes, so that an
// endless input such as /dev/zero cannot take all memory. False at the end
// of the input; `too_long` is set, and the rest of the line left unread,
// when the line is longer.
bool read_line(std::istream& in, std::string& line, std::size_t max_size, bool& too_long);

// Flushes and closes standard output. Output that was lost (a full disk, a
// closed pipe) fails the command: returns `status`, or kExitFailure with the
// reason on standard error.
int finish_output(int status) noexcept;

// Decodes exactly `size` bytes from `text` (either case, no separators);
// nullopt when the text has another length or a non-hex character.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text, std::size_t size);
std::string to_hex(const std::uint8_t* bytes, std::size_t size);

// Option check: exactly `size` bytes in hexadecimal.
CLI::Validator hex_bytes(std::size_t size);

// Option transform for every number the tool takes: decimal digits with an
// optional sign, leading zeros dropped, so "010" is ten (the option parser
// would otherwise read it as octal, and "0x10" as hexadecimal). A number
// outside [min, max] is refused with that range, never clamped.
CLI::Validator decimal(std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                       std::int64_t max = std::numeric_limits<std::int64_t>::max());

// "0.42 s", "12.3 s", "1:05" or "2:01:05": durations for people.
std::string format_duration(double seconds);

// --wait SECONDS, for the subcommands that save: how long a save waits for
// a folder's lock that another save holds (0: fail at once), in decimal
// seconds up to kMaxWaitSeconds. The wait is
// announced on standard error after a second, and Ctrl-C ends it.
inline constexpr double kDefaultWaitSeconds = std::chrono::duration<double>(platform::kDefaultLockWait).count();
// A day: longer is no wait an operator means.
inline constexpr int kMaxWaitSeconds = 86400;
void add_wait_option(CLI::App* subcommand);
// The same seconds for every other bounded wait of the tool.
CLI::Validator wait_seconds();
// Hands the parsed --wait to the library; call before the subcommand saves.
void apply_wait_option();

// Reports the exception being handled as one line and returns kExitFailure.
int report_exception() noexcept;

// Runs a subcommand's work and turns an escaping exception into exit 1,
// so that no run() needs its own catch-all.
template <class F>
int guarded(F&& work) noexcept
{
    try {
        return work();
    } catch (...) {
        return report_exception();
    }
}

} // namespace keyloom::cli
