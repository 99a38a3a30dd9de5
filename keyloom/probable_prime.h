// Whether a number below 2^128 is a probable prime, by the Baillie-PSW test
// (trial division, a strong test to base 2, a strong Lucas test with
// Selfridge's parameters): no composite is known to pass it, and none below
// 2^64 does. It answers as GMP's mpz_probab_prime_p does with 24 rounds,
// which runs the same test, in two-word arithmetic without allocations:
// verification tests two primes per device.
#pragma once

#include "wide_word.h"

#include <array>

namespace keyloom {

// `n` may be key material: the working values are wiped before returning.
bool is_probable_prime(U128 n) noexcept;
// Both of two numbers, in less time than one after the other.
std::array<bool, 2> are_probable_primes(U128 a, U128 b) noexcept;

} // namespace keyloom
