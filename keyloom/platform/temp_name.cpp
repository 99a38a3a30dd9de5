#include "temp_name.h"

#include "system.h"

#include <array>
#include <cstdint>

namespace keyloom::platform {

namespace {
constexpr std::string_view kPrefix = ".kl-";
constexpr std::size_t kRandomChars = 12;
constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
} // namespace

std::error_code temporary_beside(const std::filesystem::path& target, std::filesystem::path& out) noexcept
{
    try {
        // The system generator, not the replaceable source: a test that
        // makes key generation fail must not make every save fail too.
        std::array<std::uint8_t, kRandomChars> bytes{};
        if (auto ec = system_random(bytes))
            return ec;
        std::string name(kPrefix);
        for (std::uint8_t b : bytes)
            name += kDigits[b % kDigits.size()];
        out = target.parent_path() / name;
        return {};
    } catch (...) {
        return std::make_error_code(std::errc::not_enough_memory);
    }
}

bool is_temporary_name(std::string_view filename) noexcept
{
    if (filename.size() != kPrefix.size() + kRandomChars || !filename.starts_with(kPrefix))
        return false;
    for (char c : filename.substr(kPrefix.size()))
        if (kDigits.find(c) == std::string_view::npos)
            return false;
    return true;
}

} // namespace keyloom::platform
