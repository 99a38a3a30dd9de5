// The proofs' modular arithmetic against GMP's mpz_powm, on the moduli
// where carries between the two words go wrong (limbs all ones, just above
// 2^64 and 2^127, just below 2^128) and on random ones; the sieve's
// residues against plain division.
#include "big_number.h"
#include "montgomery.h"
#include "prime_sieve.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace keyloom {
namespace {

U128 word(std::uint64_t high, std::uint64_t low) { return (U128{high} << 64) | low; }

using test::Big;

// base^e mod n, by GMP; e = e1 * e2 when e2 is given.
U128 powm(unsigned base, U128 n, U128 e1, U128 e2 = 1)
{
    Big b(U128{base}), e(e1), f(e2), m(n), r;
    mpz_mul(e.get(), e.get(), f.get());
    mpz_powm(r.get(), b.get(), e.get(), m.get());
    return r.word();
}

U128 mulm(U128 a, U128 b, U128 n)
{
    Big x(a), y(b), m(n), r;
    mpz_mul(r.get(), x.get(), y.get());
    mpz_mod(r.get(), r.get(), m.get());
    return r.word();
}

std::string hex(U128 v) { return Big(v).hex(); }

struct ModulusCase {
    const char* title;
    U128 n;
};

const ModulusCase kModuli[] = {
    {"limbs_all_ones", word(~0ull, ~0ull)},
    {"just_below_2_128", word(~0ull, ~0ull - 158)},
    {"top_bits_of_a_key_prime", word(0xC000000000000000u, 1)},
    {"just_above_2_127", word(0x8000000000000000u, 1)},
    {"just_below_2_127", word(0x7FFFFFFFFFFFFFFFu, ~0ull)},
    {"two_64_plus_1", word(1, 1)},
    {"low_limb_all_ones", word(1, ~0ull)},
    {"below_2_64", word(0, ~0ull - 58)},
    {"small", word(0, 3)},
};

// Exponents with the bit patterns that matter: none, one, all, the halves'
// edges, and the shape of c - 1 and 2t at each level.
std::vector<U128> exponents(std::mt19937_64& rng)
{
    std::vector<U128> e = {0, 1, 2, 3, ~U128{0}, word(0, ~0ull), word(1, 0), word(0x8000000000000000u, 0)};
    for (int i = 0; i < 6; ++i)
        e.push_back(word(rng(), rng()) >> static_cast<int>(rng() % 128));
    return e;
}

class Montgomery : public testing::TestWithParam<ModulusCase> {};

TEST_P(Montgomery, AgreesWithGmp)
{
    std::mt19937_64 rng(0x5EED);
    const U128 n = GetParam().n;
    const Montgomery128 m(n);
    EXPECT_EQ(m.to_plain(m.one()), U128{1} % n);
    const auto es = exponents(rng);
    for (const U128 e : es) {
        SCOPED_TRACE("e = " + hex(e));
        EXPECT_EQ(hex(m.to_plain(m.pow2(e))), hex(powm(2, n, e)));
        EXPECT_EQ(hex(m.to_plain(m.pow(m.from_small(7), e))), hex(powm(7, n, e)));
        // General operands: powers of two in Montgomery form.
        const U128 y = m.pow2(e);
        const U128 f = es[rng() % es.size()];
        const U128 small_f = f >> 64;
        EXPECT_EQ(hex(m.to_plain(m.sqr(y))), hex(powm(2, n, e, 2)));
        EXPECT_EQ(hex(m.to_plain(m.mul(y, m.pow2(f)))), hex(mulm(powm(2, n, e), powm(2, n, f), n)));
        EXPECT_EQ(hex(m.to_plain(m.pow(y, small_f))), hex(powm(2, n, e, small_f)));
    }
}

// Two exponentiations in one loop give what each gives alone, also when the
// moduli and the exponents' lengths differ.
TEST_P(Montgomery, PairAgreesWithSingle)
{
    std::mt19937_64 rng(0xFA12);
    const Montgomery128 m1(GetParam().n);
    for (const ModulusCase& other : kModuli) {
        SCOPED_TRACE(other.title);
        const Montgomery128 m2(other.n);
        const U128 e1 = word(rng(), rng()) >> static_cast<int>(rng() % 128);
        const U128 e2 = word(rng(), rng()) >> static_cast<int>(rng() % 128);
        U128 r1, r2;
        Montgomery128::pow2_pair(m1, e1, r1, m2, e2, r2);
        EXPECT_EQ(hex(m1.to_plain(r1)), hex(powm(2, m1.n(), e1)));
        EXPECT_EQ(hex(m2.to_plain(r2)), hex(powm(2, m2.n(), e2)));
    }
}

INSTANTIATE_TEST_SUITE_P(Moduli, Montgomery, testing::ValuesIn(kModuli), [](const auto& row) { return std::string(row.param.title); });

// Random odd moduli of both levels' sizes.
TEST(MontgomeryRandom, AgreesWithGmp)
{
    std::mt19937_64 rng(42);
    for (int i = 0; i < 300; ++i) {
        const int shift = i % 2 == 0 ? 0 : 63; // 128- and 65-bit moduli
        const U128 n = (word(rng(), rng()) >> shift) | 1 | (U128{1} << (127 - shift));
        const U128 e = word(rng(), rng()) >> shift;
        const Montgomery128 m(n);
        ASSERT_EQ(hex(m.to_plain(m.pow2(e))), hex(powm(2, n, e))) << hex(n);
        ASSERT_EQ(hex(m.to_plain(m.pow(m.from_small(3), e))), hex(powm(3, n, e))) << hex(n);
    }
}

// The one-word arithmetic of the lowest level, near its limit of 2^63.
TEST(Montgomery64, AgreesWithGmp)
{
    std::mt19937_64 rng(7);
    const std::uint64_t moduli[] = {3, (1ull << 34) - 41, (1ull << 63) - 25, (1ull << 62) + 1, rng() >> 1 | 1};
    for (const std::uint64_t n : moduli) {
        const Montgomery64 m(n);
        for (const std::uint64_t e : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}, rng(), rng() >> 30}) {
            const std::uint64_t got = m.mul(m.pow(m.to(5), e), 1); // out of Montgomery form
            EXPECT_EQ(U128{got}, powm(5, n, e)) << n << " " << e;
        }
    }
}

// A sieve that passes too much only costs time, one that drops a prime
// changes the keys: both are checked, step by step, against division.
struct SieveCase {
    const char* title;
    std::uint64_t q;
    std::uint64_t t;
};

const SieveCase kSieveCases[] = {
    {"level_1_start", (1ull << 33) + 17, 3000000000u},
    {"t_crosses_2_32", (1ull << 33) + 1209, (1ull << 32) - 700},
    {"level_2_start", (1ull << 34) - 41, 0x7FFFFFFFFFFFF000u},
    {"q_multiple_of_sieve_primes", 3ull * 5 * 7 * 11 * 13 * 2011, 12345},
    {"t_zero", 1ull << 33 | 1, 0},
};

// c mod m by division of 64-bit words (cheap on the portable words too).
std::uint64_t mod_word(U128 c, std::uint64_t m)
{
    const std::uint64_t wrap = (~std::uint64_t{0} % m + 1) % m; // 2^64 mod m
    return (static_cast<std::uint64_t>(c >> 64) % m * wrap + static_cast<std::uint64_t>(c) % m) % m;
}

class SieveSteps : public testing::TestWithParam<SieveCase> {};

TEST_P(SieveSteps, AgreeWithDivision)
{
    const auto [title, q, t0] = GetParam();
    SieveResidues residues;
    sieve_residues(q, residues);
    Sieve sieve;
    sieve.start(residues, static_cast<std::uint32_t>(q % 65537), t0);
    bool passes = sieve.passes();
    SieveResidues got;
    for (std::uint64_t k = 0; k < 1500; ++k) {
        const U128 c = U128{t0 + k} * (U128{q} << 1) + 1; // below 2^128 in every row
        bool divisible = false;
        for (const std::uint16_t p : kSievePrimes)
            divisible |= mod_word(c, p) == 0;
        ASSERT_EQ(passes, !divisible) << "t = " << t0 + k;
        ASSERT_EQ(sieve.residue_e(), mod_word(c, 65537)) << "t = " << t0 + k;
        if (k % 500 == 0) {
            sieve.residues(got);
            for (std::size_t i = 0; i < kSievePrimeCount; ++i)
                ASSERT_EQ(got[i], mod_word(c, kSievePrimes[i])) << "t = " << t0 + k << ", p = " << kSievePrimes[i];
        }
        passes = sieve.advance();
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, SieveSteps, testing::ValuesIn(kSieveCases), [](const auto& row) { return std::string(row.param.title); });

} // namespace
} // namespace keyloom
