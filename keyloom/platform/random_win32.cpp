/*
 * Fills the span from the system generator in chunks and stops at the first failure, leaving later
 * bytes unwritten.
 */
#include "random.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace keyloom::platform {

std::error_code system_random(std::span<std::uint8_t> out) noexcept
{
    std::size_t done = 0;
    while (done < out.size()) {
        // The length parameter is a 32-bit ULONG, so larger spans are split: 2.5 GiB goes as 1, 1
        // and 0.5 GiB.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        // The system-preferred generator: no algorithm handle to open or leak.
        const NTSTATUS status = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0)
            return std::make_error_code(std::errc::io_error);
        done += n;
    }
    return {};
}

} // namespace keyloom::platform
