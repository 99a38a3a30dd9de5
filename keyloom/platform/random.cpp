#include "random.h"

#include <cerrno>
#include <sys/random.h>

namespace keyloom::platform {

namespace {
RandomSource g_source = &system_random;
}

std::error_code system_random(std::span<std::uint8_t> out) noexcept
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return {errno, std::generic_category()};
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code fill_random(std::span<std::uint8_t> out) noexcept { return g_source(out); }

void set_random_source(RandomSource source) noexcept { g_source = source != nullptr ? source : &system_random; }

} // namespace keyloom::platform
