// Primes built with a proof of their primality (Shawe-Taylor / Pocklington),
// not found by a probabilistic test.
#pragma once

#include "secret_int.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace keyloom {

// The primality proof of one prime, lowest level first. Level 0 holds a
// prime below 2^64 proven by a deterministic test (t and base 0); each level
// above holds c = 2 * t * q + 1, q the prime of the level below, with the
// base a for which a^(c-1) = 1 (mod c) and gcd(a^((c-1)/q) - 1, c) = 1.
struct ProofLevel {
    std::array<std::uint8_t, 16> prime{}; // big-endian
    std::array<std::uint8_t, 16> t{};     // big-endian
    unsigned base = 0;
};
inline constexpr std::size_t kProofLevels = 3;
using PrimeProof = std::array<ProofLevel, kProofLevels>;

// Random bytes of one prime: the start of level 0, then the t of levels 1 and 2.
inline constexpr std::size_t kPrimeRandomBytes = 8 + 2 * 16;

// A proven 128-bit prime with its two top bits set and p mod 65537 != 1,
// written to `p`; its proof to `proof` unless null. The same bytes give the
// same prime. Working values are wiped before it returns.
void proven_prime(std::span<const std::uint8_t, kPrimeRandomBytes> random, SecretInt& p, PrimeProof* proof) noexcept;

} // namespace keyloom
