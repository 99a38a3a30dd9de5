// GMP integers that may hold key material: their limbs are wiped before
// GMP frees them, on every way out of a scope.
#pragma once

#include <gmp.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace keyloom {

class SecretInt {
public:
    SecretInt() noexcept { mpz_init(v_); }
    // Room for `bits` without reallocation, so no copy of a secret is left in freed memory.
    explicit SecretInt(std::size_t bits) { mpz_init2(v_, static_cast<mp_bitcnt_t>(bits)); }
    ~SecretInt();
    SecretInt(const SecretInt&) = delete;
    SecretInt& operator=(const SecretInt&) = delete;
    SecretInt(SecretInt&& other) noexcept
    {
        mpz_init(v_);
        mpz_swap(v_, other.v_);
    }
    SecretInt& operator=(SecretInt&& other) noexcept
    {
        mpz_swap(v_, other.v_);
        return *this;
    }

    mpz_ptr get() noexcept { return v_; }
    mpz_srcptr get() const noexcept { return v_; }
    operator mpz_ptr() noexcept { return v_; }
    operator mpz_srcptr() const noexcept { return v_; }

    // Reads an unsigned big-endian number.
    void assign(std::span<const std::uint8_t> big_endian);
    // Writes the value big-endian, right-aligned in `field` with zero bytes in
    // front. A value wider than the field leaves the field all zero; false then.
    bool write_to(std::span<std::uint8_t> field) const noexcept;

private:
    mpz_t v_;
};

// GMP's allocation functions for a program that handles key material: every
// block is wiped before it is freed or moved, and when memory runs out
// `out_of_memory` is called, which must end the process (GMP cannot go on
// after a failed allocation, nor unwind through its frames: an exception
// leaves its integers half-updated). Should it return, the process aborts.
// GMP's allocation functions are process-wide, so a program opts in (the
// command-line tool does); the library never sets them.
using OutOfMemoryHandler = void (*)() noexcept;
void use_wiping_gmp_allocation(OutOfMemoryHandler out_of_memory) noexcept;

// Throws std::bad_alloc, before any GMP call, when `bytes` cannot be had
// now: a computation whose memory is known in advance then fails cleanly
// instead of running out inside GMP.
void reserve_or_throw(std::size_t bytes);

} // namespace keyloom
