// Sieving the candidates c = 2 t q + 1, t = t0, t0 + 1, ..., by the small
// primes, with t a machine word and GMP nowhere in the walk.
#pragma once

#include "wide_word.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace keyloom {

// The first 304 odd primes (3 to 2011).
inline constexpr std::size_t kSievePrimeCount = 304;
inline constexpr auto kSievePrimes = [] {
    std::array<std::uint16_t, kSievePrimeCount> primes{};
    std::size_t n = 0;
    for (std::uint32_t c = 3; n < primes.size(); c += 2) {
        bool prime = true;
        for (std::uint32_t d = 3; d * d <= c; d += 2)
            if (c % d == 0) {
                prime = false;
                break;
            }
        if (prime)
            primes[n++] = static_cast<std::uint16_t>(c);
    }
    return primes;
}();

// A number modulo each sieve prime, in the order of kSievePrimes. Residues
// of primes being built are key material: whoever holds them wipes them.
using SieveResidues = std::array<std::uint16_t, kSievePrimeCount>;

// The residues of v.
void sieve_residues(std::uint64_t v, SieveResidues& out) noexcept;

// v mod m for a modulus below 2^32.
std::uint32_t mod_small(U128 v, std::uint32_t m) noexcept;

// Keeps c = 2 t q + 1 modulo each sieve prime (and modulo 65537) and steps
// t by one: a step adds 2q mod p in 16-bit vector lanes, eight primes per
// operation, and tests the new residues for zero in the same pass.
class Sieve {
public:
    // Starts at t from the residues of q (and q mod 65537).
    void start(const SieveResidues& q, std::uint32_t q_mod_e, std::uint64_t t) noexcept;
    // True when no sieve prime divides c (c itself being larger than all of them).
    bool passes() const noexcept;
    // To t + 1; passes() of the new c.
    bool advance() noexcept;
    // c mod 65537: 1 would make 65537 divide c - 1, 0 makes c composite.
    std::uint32_t residue_e() const noexcept { return residue_e_; }
    void residues(SieveResidues& out) const noexcept;

    Sieve() noexcept = default;
    ~Sieve();
    Sieve(const Sieve&) = delete;
    Sieve& operator=(const Sieve&) = delete;

private:
    // Signed lanes: r + s - p lies in (-p, p), and its sign picks the reduction.
    alignas(16) std::array<std::int16_t, kSievePrimeCount> residue_{};
    alignas(16) std::array<std::int16_t, kSievePrimeCount> step_{};
    std::uint32_t residue_e_ = 0;
    std::uint32_t step_e_ = 0;
};

} // namespace keyloom
