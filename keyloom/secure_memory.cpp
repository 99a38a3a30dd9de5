#include "secure_memory.h"

#include <array>

namespace keyloom {

namespace {

// Deeper than key generation reaches: its own frames and GMP's temporaries
// for 128- and 256-bit numbers take a few kilobytes.
constexpr std::size_t kDeadStackBytes = 32 * 1024;

} // namespace

// Not inlined, so that the array lies below the caller's frame, over the
// frames that are gone.
[[gnu::noinline]] void wipe_dead_stack() noexcept
{
    std::array<unsigned char, kDeadStackBytes> frames;
    secure_wipe(frames.data(), frames.size());
}

} // namespace keyloom
