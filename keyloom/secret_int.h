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

// Makes GMP throw std::bad_alloc when memory runs out instead of aborting
// the process. GMP's allocation functions are process-wide, so a program
// opts in (the command-line tool does); the library never sets them.
void use_throwing_gmp_allocation() noexcept;

} // namespace keyloom
