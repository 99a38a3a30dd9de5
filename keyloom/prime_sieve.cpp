#include "prime_sieve.h"

#include "batch_format.h"
#include "secure_memory.h"

#include <cstring>

namespace keyloom {

namespace {

constexpr std::uint32_t kE = kPublicExponent;

// x mod p for 64-bit x by multiplications only (Lemire's method), with
// M = ceil(2^128 / p) precomputed for each sieve prime.
constexpr auto kFastModM = [] {
    std::array<U128, kSievePrimeCount> m{};
    for (std::size_t i = 0; i < kSievePrimeCount; ++i)
        m[i] = ~U128{0} / kSievePrimes[i] + 1;
    return m;
}();

constexpr std::uint16_t fast_mod(std::uint64_t x, std::size_t i) noexcept
{
    const U128 low = kFastModM[i] * x;
    const U128 p = kSievePrimes[i];
    const U128 bottom = (U128{static_cast<std::uint64_t>(low)} * p) >> 64;
    const U128 top = (low >> 64) * p;
    return static_cast<std::uint16_t>((bottom + top) >> 64);
}
static_assert(fast_mod(~std::uint64_t{0}, 0) == ~std::uint64_t{0} % kSievePrimes[0]);
static_assert(fast_mod(~std::uint64_t{0} - 5, kSievePrimeCount - 1) == (~std::uint64_t{0} - 5) % kSievePrimes.back());
static_assert(fast_mod(123456789012345, 100) == 123456789012345 % kSievePrimes[100]);

// x mod p for 32-bit x, the same way with M = ceil(2^64 / p) in one word:
// level 1's t needs no more.
constexpr auto kFastModM32 = [] {
    std::array<std::uint64_t, kSievePrimeCount> m{};
    for (std::size_t i = 0; i < kSievePrimeCount; ++i)
        m[i] = ~std::uint64_t{0} / kSievePrimes[i] + 1;
    return m;
}();

constexpr std::uint16_t fast_mod32(std::uint32_t x, std::size_t i) noexcept
{
    const std::uint64_t low = kFastModM32[i] * x;
    return static_cast<std::uint16_t>((U128{low} * kSievePrimes[i]) >> 64);
}
static_assert(fast_mod32(~std::uint32_t{0}, 0) == ~std::uint32_t{0} % kSievePrimes[0]);
static_assert(fast_mod32(~std::uint32_t{0} - 5, kSievePrimeCount - 1) == (~std::uint32_t{0} - 5) % kSievePrimes.back());

// x mod p for x < 2^22 (a product of two residues, plus one): x / p is
// (x * m) >> 33 with m = ceil(2^33 / p), exact since p < 2^11 (Granlund and
// Montgomery), in 64-bit words on every target.
constexpr unsigned kSmallShift = 33;
constexpr auto kSmallModM = [] {
    std::array<std::uint64_t, kSievePrimeCount> m{};
    for (std::size_t i = 0; i < kSievePrimeCount; ++i)
        m[i] = ((std::uint64_t{1} << kSmallShift) + kSievePrimes[i] - 1) / kSievePrimes[i];
    return m;
}();
static_assert(kSievePrimes.back() < (1u << 11));

constexpr std::uint16_t small_mod(std::uint32_t x, std::size_t i) noexcept
{
    const std::uint64_t quotient = (x * kSmallModM[i]) >> kSmallShift;
    return static_cast<std::uint16_t>(x - quotient * kSievePrimes[i]);
}
constexpr std::uint32_t kLargestProduct = (kSievePrimes.back() - 1u) * (kSievePrimes.back() - 1u) + 1;
static_assert(small_mod(kLargestProduct, kSievePrimeCount - 1) == kLargestProduct % kSievePrimes.back());
static_assert(small_mod((1u << 22) - 1, 0) == ((1u << 22) - 1) % 3);

alignas(16) constexpr std::array<std::int16_t, kSievePrimeCount> kLanePrimes = [] {
    std::array<std::int16_t, kSievePrimeCount> p{};
    for (std::size_t i = 0; i < kSievePrimeCount; ++i)
        p[i] = static_cast<std::int16_t>(kSievePrimes[i]);
    return p;
}();

// Eight 16-bit lanes: SSE2 on x86-64, plain words where the target has no
// vector unit. Vectors stay local to the loops below (no vector argument or
// result crosses a call, whose ABI would differ between targets).
using Lanes = std::int16_t __attribute__((vector_size(16)));
constexpr std::size_t kLaneCount = sizeof(Lanes) / sizeof(std::int16_t);
static_assert(kSievePrimeCount % kLaneCount == 0);

} // namespace

void sieve_residues(std::uint64_t v, SieveResidues& out) noexcept
{
    for (std::size_t i = 0; i < kSievePrimeCount; ++i)
        out[i] = fast_mod(v, i);
}

std::uint32_t mod_small(U128 v, std::uint32_t m) noexcept
{
    const std::uint64_t wrap = (~std::uint64_t{0} % m + 1) % m; // 2^64 mod m
    const std::uint64_t high = static_cast<std::uint64_t>(v >> 64) % m;
    const std::uint64_t low = static_cast<std::uint64_t>(v) % m;
    return static_cast<std::uint32_t>((high * wrap + low) % m);
}

void Sieve::start(const SieveResidues& q, std::uint32_t q_mod_e, std::uint64_t t) noexcept
{
    const auto fill = [&](auto t_mod) {
        for (std::size_t i = 0; i < kSievePrimeCount; ++i) {
            const std::uint32_t p = kSievePrimes[i];
            const std::uint32_t s = 2u * q[i] >= p ? 2u * q[i] - p : 2u * q[i];
            step_[i] = static_cast<std::int16_t>(s);
            residue_[i] = static_cast<std::int16_t>(small_mod(s * t_mod(i) + 1, i));
        }
    };
    if (t <= ~std::uint32_t{0})
        fill([t](std::size_t i) { return fast_mod32(static_cast<std::uint32_t>(t), i); });
    else
        fill([t](std::size_t i) { return fast_mod(t, i); });
    step_e_ = static_cast<std::uint32_t>(2 * std::uint64_t{q_mod_e} % kE);
    residue_e_ = static_cast<std::uint32_t>((std::uint64_t{step_e_} * (t % kE) + 1) % kE);
}

bool Sieve::passes() const noexcept
{
    unsigned zero = 0;
    for (const std::int16_t r : residue_)
        zero |= r == 0;
    return zero == 0;
}

bool Sieve::advance() noexcept
{
    // The smallest residue of each lane: zero where some prime divides c.
    Lanes least;
    std::memcpy(&least, &kLanePrimes[0], sizeof least);
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kSievePrimeCount; i += kLaneCount) {
        Lanes r, s, p;
        std::memcpy(&r, &residue_[i], sizeof r);
        std::memcpy(&s, &step_[i], sizeof s);
        std::memcpy(&p, &kLanePrimes[i], sizeof p);
        r = r + s - p;
        r += p & (r >> 15);
        least = r < least ? r : least;
        std::memcpy(&residue_[i], &r, sizeof r);
    }
    const Lanes zero = least == 0;
    residue_e_ += step_e_;
    if (residue_e_ >= kE)
        residue_e_ -= kE;
    std::uint64_t words[2];
    std::memcpy(words, &zero, sizeof words);
    return (words[0] | words[1]) == 0;
}

void Sieve::residues(SieveResidues& out) const noexcept
{
    for (std::size_t i = 0; i < kSievePrimeCount; ++i)
        out[i] = static_cast<std::uint16_t>(residue_[i]);
}

Sieve::~Sieve() { secure_wipe(this, sizeof *this); }

} // namespace keyloom
