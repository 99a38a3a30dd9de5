// Wiping of buffers that held key material.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <type_traits>

#include "platform/system.h"

namespace keyloom {

// Not optimised away, unlike a plain memset before free.
using platform::secure_wipe;

template <class T, std::size_t N>
void secure_wipe(std::span<T, N> s) noexcept
{
    secure_wipe(s.data(), s.size_bytes());
}

// Deeper than key generation reaches: its own frames and GMP's temporaries
// for 128- and 256-bit numbers take a few kilobytes.
inline constexpr std::size_t kDeadStackBytes = 32 * 1024;

// Zeroes the calling thread's stack just below the caller's frame, where the
// frames of the functions it has returned from lay (as libsodium's
// sodium_stackzero does). Key generation calls it on its way out, on every
// thread that made keys, so that no prime outlives the call in a dead frame.
// It zeroes the vector registers too: the C library copies through them, and
// a later save of the registers (a signal, the resolver of a first call)
// would put what they hold back on the stack. A caller that knows its dead
// frames reach less deep passes their `depth`.
void wipe_dead_stack(std::size_t depth = kDeadStackBytes) noexcept;

// Zeroes the vector registers that a called function may change, where the
// C library's copies and the compiler's code leave bytes behind (x86; a
// no-op elsewhere). wipe_dead_stack calls it; call it alone after copying
// key material out when nothing on the stack is left to wipe.
void wipe_vector_registers() noexcept;

// Calls wipe_dead_stack when the scope ends, on every way out (an exception
// included: the unwinder's frames are dead by then too). Put it in a frame
// above the work, so that the work's own frames are among the dead ones.
class WipeDeadStackOnExit {
public:
    WipeDeadStackOnExit() = default;
    ~WipeDeadStackOnExit() { wipe_dead_stack(); }
    WipeDeadStackOnExit(const WipeDeadStackOnExit&) = delete;
    WipeDeadStackOnExit& operator=(const WipeDeadStackOnExit&) = delete;
};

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

// Wipes all the storage of a string or vector: up to capacity(), since the
// bytes past size() held the same secrets before a shrink, clear or pop.
// Elements that own storage of their own (strings in a vector) have that
// wiped and are left valid, so the container still frees them.
template <class Container>
void wipe_storage(Container& c) noexcept
{
    using Element = std::remove_cvref_t<decltype(*c.data())>;
    if constexpr (std::is_trivially_destructible_v<Element>) {
        secure_wipe(c.data(), c.capacity() * sizeof(Element));
    } else {
        for (auto& element : c)
            wipe_storage(element);
        // What lies past size() is no object any more, only its old bytes.
        secure_wipe(c.data() + c.size(), (c.capacity() - c.size()) * sizeof(Element));
    }
}

// An allocator that wipes every block it gives back, so that a vector of
// secrets leaves no copy behind when it grows into a larger block.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept
    {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Calls wipe_storage on a container when the scope ends, on every way out.
template <class Container>
class WipeStorageOnExit {
public:
    explicit WipeStorageOnExit(Container& c) noexcept : container_(c) {}
    ~WipeStorageOnExit() { wipe_storage(container_); }
    WipeStorageOnExit(const WipeStorageOnExit&) = delete;
    WipeStorageOnExit& operator=(const WipeStorageOnExit&) = delete;

private:
    Container& container_;
};

} // namespace keyloom
