/*
 * Fills the span from getrandom, continuing after signals and short reads until it is full or a
 * call fails.
 */
#include "random.h"

#include "posix_support.h"

#include <cerrno>
#include <sys/random.h>

namespace keyloom::platform {

std::error_code system_random(std::span<std::uint8_t> out) noexcept
{
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = posix::retry_interrupted([&] { return ::getrandom(out.data() + done, out.size() - done, 0); });
        if (n < 0)
            return {errno, std::generic_category()};
        // A call may return fewer bytes: with 1000 wanted and 400 returned, the next asks for 600
        // at offset 400.
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace keyloom::platform
