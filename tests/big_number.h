// A GMP integer to check the 128-bit words, and the arithmetic built on
// them, against.
#pragma once

#include "wide_word.h"

#include <gmp.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>

namespace keyloom::test {

class Big {
public:
    Big() { mpz_init(v_); }
    explicit Big(const char* decimal) { mpz_init_set_str(v_, decimal, 10); }
    // From the word of the build or the portable one, where the two differ;
    // through 32-bit pieces, whatever GMP's limb and unsigned long are.
    template <typename Word>
        requires std::same_as<Word, U128> || std::same_as<Word, PortableU128>
    explicit Big(Word v) : Big()
    {
        for (int shift = 96; shift >= 0; shift -= 32) {
            mpz_mul_2exp(v_, v_, 32);
            mpz_add_ui(v_, v_, static_cast<std::uint32_t>(v >> shift));
        }
    }
    ~Big() { mpz_clear(v_); }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;

    mpz_ptr get() { return v_; }
    mpz_srcptr get() const { return v_; }

    // The low 128 bits.
    U128 word() const
    {
        U128 v{0};
        for (int i = 3; i >= 0; --i)
            v = (v << 32) | U128{limb32(i)};
        return v;
    }

    // In lower-case hex digits, with a '-' when negative.
    std::string hex() const
    {
        char* s = mpz_get_str(nullptr, 16, v_);
        std::string out(s);
        void (*free_fn)(void*, std::size_t) = nullptr;
        mp_get_memory_functions(nullptr, nullptr, &free_fn);
        free_fn(s, out.size() + 1);
        return out;
    }

private:
    // The 32-bit piece i of the value.
    std::uint32_t limb32(int i) const
    {
        Big shifted;
        mpz_tdiv_q_2exp(shifted.v_, v_, static_cast<mp_bitcnt_t>(32 * i));
        return static_cast<std::uint32_t>(mpz_get_ui(shifted.v_) & 0xFFFFFFFFu);
    }

    mpz_t v_;
};

} // namespace keyloom::test
