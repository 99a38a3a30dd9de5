// Wiping of buffers that held key material.
#pragma once

#include <cstddef>
#include <span>

#include "platform/secure_wipe.h"

namespace keyloom {

// Not optimised away, unlike a plain memset before free.
using platform::secure_wipe;

template <class T, std::size_t N>
void secure_wipe(std::span<T, N> s) noexcept
{
    secure_wipe(s.data(), s.size_bytes());
}

// Zeroes the calling thread's stack just below the caller's frame, where the
// frames of the functions it has returned from lay (as libsodium's
// sodium_stackzero does). Key generation calls it on its way out, on every
// thread that made keys, so that no prime outlives the call in a dead frame.
void wipe_dead_stack() noexcept;

// Wipes an object holding secrets when the scope ends, on every way out.
template <class T>
class WipeOnExit {
public:
    explicit WipeOnExit(T& object) noexcept : object_(object) {}
    ~WipeOnExit() { secure_wipe(&object_, sizeof(T)); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    T& object_;
};

} // namespace keyloom
