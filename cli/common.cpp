/*
 * Gives the subcommands their shared input, output and option checks. Input readers enforce a size
 * limit and hand back either the data or an error text, which the caller passes to fail(); that
 * prints one line on standard error and returns the failure status. The validators run while the
 * command line is parsed, so commands can rely on the form of their options afterwards. The lock
 * wait is the one piece of state kept here: the --wait option writes it during parsing, and
 * apply_wait_option() must then hand it to the platform layer before a save starts.
 * finish_output() comes last, since it closes standard output.
 */
#include "common.h"

#include "hex_codec.h"
#include "platform/console.h"
#include "platform/file_append.h"
#include "platform/file_handle.h"
#include "platform/file_system.h"
#include "platform/save_target.h"
#include "platform/system.h"
#include "secure_memory.h"

#include <array>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <iterator>
#include <new>

namespace keyloom::cli {

int fail(std::string_view reason)
{
    std::string line(reason);
    // One line, whatever the library or the OS put in the text.
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    // Line ends at the tail have become blanks by now, so a text such as "bad file\r\n" is printed
    // as "bad file".
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    // Pushes out results already written, so that they come before the error when both streams go
    // to the same terminal.
    std::cout.flush();
    std::cerr << kProgramName << ": " << line << '\n';
    return kExitFailure;
}

// A status without a message is reported by the name of its code, so the error line is not left
// blank.
int fail(const Status& status)
{
    return fail(status.message().empty() ? std::string(errc_name(status.code())) : status.message());
}

// Adds the file name only to load failures; other codes go through fail() unchanged. A load
// failure with a cause is told by that cause's message, one without by the status's own message.
int fail_xml(const std::string& file, const Status& status)
{
    if (status.code() != Errc::xml_load_failed)
        return fail(status);
    if (status.cause())
        return fail("cannot read " + file + ": " + status.cause().message());
    return fail(file + ": " + status.message());
}

bool is_terminal(int fd) noexcept
{
    return platform::is_terminal(fd);
}

// A NO_COLOR that is set and not empty turns colour off before the terminal is asked; an empty one
// is ignored.
bool use_colour(int fd) noexcept
{
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0')
        return false;
    return platform::enable_colour(fd);
}

std::optional<std::string> read_input(const std::string& path, std::size_t max_size, std::string& error)
{
    if (path != "-") {
        std::string data;
        if (const auto ec = platform::read_file(platform::path_from_text(path), data, max_size)) {
            error = ec == platform::FileError::too_large ? path + ": more than " + std::to_string(max_size) + " bytes"
                                                          : "cannot read " + path + ": " + ec.message();
            return std::nullopt;
        }
        return data;
    }
    // A pipe has no length to check first: the bound holds as it is read.
    platform::set_binary_input();
    std::string data;
    std::array<char, 64 * 1024> chunk;
    // The last, short chunk makes read() fail although it delivered bytes, so the count is tested
    // too. With 70000 bytes waiting, the passes give 65536 and 4464, and the third, with 0, ends
    // the loop.
    while (std::cin.read(chunk.data(), chunk.size()) || std::cin.gcount() > 0) {
        const auto got = static_cast<std::size_t>(std::cin.gcount());
        // Tested before appending, so `data` never grows past the limit; exactly `max_size` bytes
        // are still accepted.
        if (data.size() + got > max_size) {
            error = "standard input: more than " + std::to_string(max_size) + " bytes";
            return std::nullopt;
        }
        data.append(chunk.data(), got);
    }
    if (std::cin.bad()) {
        error = "cannot read standard input";
        return std::nullopt;
    }
    return data;
}

// Like read_input(), but each failure path wipes the buffer before it is released. On success the
// text belongs to the caller, who has to wipe it after use. The buffer is one byte larger than the
// limit, so an input that is too long shows itself without being read to its end.
std::optional<std::string> read_secret_input(const std::string& path, std::size_t max_size, std::string& error)
{
    // Sized once, so the text never moves to a new buffer and leaves a copy behind.
    std::string data(max_size + 1, '\0');
    std::size_t got = 0;
    if (path == "-") {
        std::cin.read(data.data(), static_cast<std::streamsize>(data.size()));
        got = static_cast<std::size_t>(std::cin.gcount());
        if (std::cin.bad()) {
            secure_wipe(data.data(), data.size());
            error = "cannot read standard input";
            return std::nullopt;
        }
    } else {
        platform::FileHandle file;
        std::error_code ec = platform::open_for_reading(platform::path_from_text(path), file);
        if (!ec)
            ec = platform::read_at(file, 0, std::as_writable_bytes(std::span(data)), got);
        if (ec) {
            secure_wipe(data.data(), data.size());
            error = "cannot read " + path + ": " + ec.message();
            return std::nullopt;
        }
    }
    // With a limit of 4096 the buffer takes 4097 bytes: a count of 4096 passes, and 4097 means
    // there was too much.
    if (got > max_size) {
        secure_wipe(data.data(), data.size());
        error = (path == "-" ? std::string("standard input") : path) + ": more than " + std::to_string(max_size) +
                " bytes";
        return std::nullopt;
    }
    // The tail is wiped before the resize, because shrinking a string keeps its storage and the
    // bytes there would drop out of reach of a wipe by size.
    secure_wipe(data.data() + got, data.size() - got);
    data.resize(got);
    return data;
}

// Returns false only when nothing is left to read; a last line without a line feed still counts. A
// read error also looks like the end, so callers that care test the stream's bad() afterwards.
// When `too_long` is set the rest of that line stays unread, and the next call would take it for a
// new line.
bool read_line(std::istream& in, std::string& line, std::size_t max_size, bool& too_long)
{
    line.clear();
    too_long = false;
    std::istream::int_type c = in.get();
    if (c == std::istream::traits_type::eof())
        return false;
    for (; c != std::istream::traits_type::eof() && c != '\n'; c = in.get()) {
        // Tested before the character is added: a line of exactly `max_size` bytes passes, and a
        // caller that reserved that much sees no reallocation.
        if (line.size() == max_size) {
            too_long = true;
            return true;
        }
        line.push_back(static_cast<char>(c));
    }
    return true;
}

// Call once, after all other output, as it closes stdout. A full disk may show only at the flush
// or the close, so both results count towards success.
int finish_output(int status) noexcept
{
    // The tool writes through std::cout, which passes its bytes on to stdout.
    std::cout.flush();
    const bool written = std::cout.good() && std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
    // Saved at once, because fclose() may change errno and hide why the write failed.
    const int saved = errno;
    const bool closed = std::fclose(stdout) == 0;
    if (written && closed)
        return status;
    const int err = written ? errno : saved;
    // A command that has already failed keeps its own status and message; the output error is
    // reported only in place of a success.
    if (status == kExitSuccess)
        return fail(std::string("cannot write to standard output") + (err != 0 ? std::string(": ") + std::strerror(err) : ""));
    return status;
}

// `size` counts bytes, so 16 asks for 32 hex digits.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text, std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    if (!keyloom::hex_decode_strict(text, bytes))
        return std::nullopt;
    return bytes;
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size)
{
    return keyloom::hex_encode(std::span(bytes, size));
}

std::string format_duration(double seconds)
{
    char text[32];
    if (seconds < 60) {
        std::snprintf(text, sizeof text, seconds < 10 ? "%.2f s" : "%.1f s", seconds);
        return text;
    }
    // Rounded once before it is split, so the fields agree: 3599.6 becomes 3600 and prints as
    // 1:00:00, and 3725.4 prints as 1:02:05.
    const auto whole = static_cast<unsigned long long>(std::llround(seconds));
    if (whole < 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

// Call only from inside a catch handler: the bare throw raises the current exception again to sort
// it by type, and with none in flight it ends the program.
int report_exception() noexcept
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    } catch (const std::exception& e) {
        return fail(e.what());
    } catch (...) {
        return fail("unexpected error");
    }
}

} // namespace keyloom::cli

namespace keyloom::cli {

// An empty result means the text is accepted; any other is CLI11's error message. The check uses
// parse_hex(), so a command that later parses the same text with the same size can count on a
// value.
CLI::Validator hex_bytes(std::size_t size)
{
    return CLI::Validator(
        [size](std::string& text) -> std::string {
            if (parse_hex(text, size))
                return {};
            return "expected " + std::to_string(2 * size) + " hex digits";
        },
        "HEX" + std::to_string(2 * size));
}

// Rewrites the text it checks, so attach it with transform(): under check() CLI11 lets it work on
// a copy and the rewriting is lost.
CLI::Validator decimal(std::int64_t min, std::int64_t max)
{
    return CLI::Validator(
        [min, max](std::string& text) -> std::string {
            // `digits` is where the digits start, 1 after a sign and otherwise 0. A lone sign or
            // an empty text has none and is refused.
            const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
            if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos)
                return "expected a decimal number";
            // Leading zeros go, so that a later conversion cannot take them for an octal prefix:
            // "-007" becomes "-7", and "+000" keeps one zero as "+0".
            const std::size_t first = text.find_first_not_of('0', digits);
            text = text.substr(0, digits) + (first == std::string::npos ? "0" : text.substr(first));
            // from_chars takes no plus sign; a value beyond 64 bits is out of range like any other.
            const std::string_view number = std::string_view(text).substr(text[0] == '+' ? 1 : 0);
            std::int64_t value = 0;
            const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
            if (ec != std::errc() || end != number.data() + number.size() || value < min || value > max)
                return "expected a number from " + std::to_string(min) + " to " + std::to_string(max);
            return {};
        },
        "");
}

namespace {

// Shared by every subcommand that adds --wait, and read again when the waiting message is printed.
double g_wait_seconds = kDefaultWaitSeconds;

// Decimal seconds only: a sign, "nan", "inf", hex or an exponent would be
// read as something the operator did not mean (an endless wait, say).
std::string check_wait(std::string& text)
{
    const std::string refused = "expected decimal seconds from 0 to " + std::to_string(kMaxWaitSeconds) +
                                " (such as 30 or 2.5)";
    // Without a dot, `whole` is the entire text. "2.5" splits into "2" and "5"; "5." and ".5" are
    // refused for an empty side, and "1.2.3" because the second dot lands in `part`.
    const auto dot = text.find('.');
    const std::string_view whole = std::string_view(text).substr(0, dot);
    const std::string_view part = dot == std::string::npos ? std::string_view() : std::string_view(text).substr(dot + 1);
    const auto digits = [](std::string_view s) {
        return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (text.size() > 32 || whole.empty() || !digits(whole) || !digits(part) ||
        (dot != std::string::npos && part.empty()))
        return refused;
    double value = 0;
    // No sign gets this far, so only the upper bound needs a test. from_chars ignores the locale,
    // so the dot is the decimal point everywhere.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
    if (ec != std::errc() || end != text.data() + text.size() || value > kMaxWaitSeconds)
        return refused;
    return {};
}

} // namespace

CLI::Validator wait_seconds()
{
    return CLI::Validator(check_wait, "SECONDS");
}

void add_wait_option(CLI::App* subcommand)
{
    subcommand
        ->add_option("--wait", g_wait_seconds,
                     "Seconds to wait for the folder's lock while another save holds it (0: fail at once)")
        ->capture_default_str()
        ->check(wait_seconds());
}

// Call after parsing and before the save; until then the option's value has no effect on the lock.
void apply_wait_option()
{
    platform::LockWait wait;
    // Fractions survive to the millisecond: 2.5 becomes 2500, while 0.0004 rounds to 0.
    wait.limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(g_wait_seconds * 1000)));
    // Never silent: a save that waits says what it waits for.
    wait.announce = [](const std::filesystem::path& folder) {
        // Whose lock it is, when it is another user's.
        const std::string holder = platform::save_note();
        std::cerr << kProgramName << ": waiting for " << platform::text_from_path(folder)
                  << ": another save holds the folder's lock (up to " << g_wait_seconds << " s; Ctrl-C stops)"
                  << (holder.empty() ? "" : "; " + holder) << std::endl;
    };
    // Lets Ctrl-C end the wait before its limit is reached.
    wait.stop = [] { return platform::InterruptCatcher::caught(); };
    platform::set_lock_wait(std::move(wait));
}

} // namespace keyloom::cli
