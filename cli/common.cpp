#include "common.h"

#include "hex_codec.h"
#include "platform/console.h"

#include "keyloom.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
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
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    std::cout.flush();
    std::cerr << kProgramName << ": " << line << '\n';
    return kExitFailure;
}

LibraryMessage::LibraryMessage() : before_(RSA_GetLastError()) {}

std::string LibraryMessage::reason(std::string_view fallback) const
{
    const std::string now = RSA_GetLastError();
    if (now != before_ && !now.empty())
        return now;
    return std::string(fallback);
}

bool is_terminal(int fd) noexcept
{
    return platform::is_terminal(fd);
}

bool use_colour(int fd) noexcept
{
    const char* no_colour = std::getenv("NO_COLOR");
    if (no_colour != nullptr && no_colour[0] != '\0')
        return false;
    return platform::enable_colour(fd);
}

std::optional<std::string> read_input(const std::string& path, std::string& error)
{
    if (path == "-") {
        platform::set_binary_input();
        std::string data{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
        if (std::cin.bad()) {
            error = "cannot read standard input";
            return std::nullopt;
        }
        return data;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    return data;
}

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
    const auto whole = static_cast<unsigned long long>(std::llround(seconds));
    if (whole < 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    else
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    return text;
}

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

} // namespace keyloom::cli
