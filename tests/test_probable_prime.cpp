// The two-word primality test, alone and in pairs, against GMP's, which verification used
// before: on numbers that fool one half of the test but not the other
// (strong pseudoprimes to base 2, squares of Wieferich primes, Carmichael
// numbers), on the edges of the two-word range, on every odd number of a
// range where such numbers are dense, and on random ones.
#include "big_number.h"
#include "probable_prime.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace keyloom {
namespace {

using test::Big;

bool gmp_says_prime(const Big& n) { return mpz_probab_prime_p(n.get(), 24) != 0; }

struct PrimeCase {
    const char* title;
    const char* decimal;
    bool prime;
};

class ProbablePrime : public ::testing::TestWithParam<PrimeCase> {};

TEST_P(ProbablePrime, AgreesWithTheTableAndWithGmp)
{
    Big n(GetParam().decimal);
    ASSERT_EQ(gmp_says_prime(n), GetParam().prime) << "the table is wrong";
    EXPECT_EQ(is_probable_prime(n.word()), GetParam().prime);
    // In either place of a pair, beside a prime that takes the full test.
    Big other("340282366920938463463374607431768211297");
    EXPECT_EQ(are_probable_primes(n.word(), other.word()), (std::array{GetParam().prime, true}));
    EXPECT_EQ(are_probable_primes(other.word(), n.word()), (std::array{true, GetParam().prime}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbablePrime,
    ::testing::Values(PrimeCase{"zero", "0", false}, PrimeCase{"one", "1", false}, PrimeCase{"two", "2", true},
                      PrimeCase{"three", "3", true}, PrimeCase{"four", "4", false},
                      PrimeCase{"largest_prime_by_trial_division", "65521", true},
                      PrimeCase{"first_number_of_the_full_test", "65536", false},
                      PrimeCase{"smallest_prime_of_the_full_test", "65537", true},
                      PrimeCase{"square_of_a_prime", "4295098369", false},
                      PrimeCase{"square_of_a_wieferich_prime_passes_base_2", "1194649", false},
                      PrimeCase{"square_of_the_other_wieferich_prime", "12327121", false},
                      PrimeCase{"carmichael", "321197185", false},
                      PrimeCase{"strong_pseudoprime_to_bases_up_to_7", "3215031751", false},
                      PrimeCase{"strong_pseudoprime_to_bases_up_to_37", "318665857834031151167461", false},
                      PrimeCase{"strong_pseudoprime_to_bases_up_to_41", "3317044064679887385961981", false},
                      PrimeCase{"two_to_the_64_plus_1", "18446744073709551617", false},
                      PrimeCase{"square_of_a_61_bit_prime", "5316911983139663487003542222693990401", false},
                      PrimeCase{"product_of_two_64_bit_primes", "340282366920938460843936948965011886881", false},
                      PrimeCase{"mersenne_127", "170141183460469231731687303715884105727", true},
                      PrimeCase{"largest_128_bit_prime", "340282366920938463463374607431768211297", true},
                      PrimeCase{"two_to_the_128_minus_1", "340282366920938463463374607431768211455", false},
                      PrimeCase{"two_to_the_128_minus_2", "340282366920938463463374607431768211454", false}),
    [](const auto& row) { return std::string(row.param.title); });

// Strong pseudoprimes to base 2 are dense enough here that several reach
// the Lucas half of the test.
TEST(ProbablePrimeSweep, EveryNumberOfARangeAsGmp)
{
    Big n;
    for (unsigned long v = 60000; v < 1500000; ++v) {
        mpz_set_ui(n.get(), v);
        ASSERT_EQ(is_probable_prime(U128{v}), gmp_says_prime(n)) << v;
    }
}

TEST(ProbablePrimeSweep, RandomNumbersAndPrimesOfEverySizeAsGmp)
{
    gmp_randstate_t state;
    gmp_randinit_default(state);
    gmp_randseed_ui(state, 20261216);
    Big n, p, q;
    for (unsigned bits = 17; bits <= 128; ++bits) {
        for (int k = 0; k < 200; ++k) {
            mpz_urandomb(n.get(), state, bits);
            mpz_setbit(n.get(), bits - 1);
            mpz_setbit(n.get(), 0);
            ASSERT_EQ(is_probable_prime(n.word()), gmp_says_prime(n)) << mpz_get_str(nullptr, 16, n.get());
            // Paired with a number of another size, tested in step with it.
            mpz_urandomb(p.get(), state, 128 - bits / 2);
            mpz_setbit(p.get(), 0);
            ASSERT_EQ(are_probable_primes(n.word(), p.word()), (std::array{gmp_says_prime(n), gmp_says_prime(p)}))
                << mpz_get_str(nullptr, 16, n.get()) << " " << mpz_get_str(nullptr, 16, p.get());
        }
        for (int k = 0; k < 20; ++k) {
            mpz_urandomb(n.get(), state, bits - 1);
            mpz_setbit(n.get(), bits - 2);
            mpz_nextprime(n.get(), n.get());
            if (mpz_sizeinbase(n.get(), 2) > 128)
                continue;
            EXPECT_TRUE(is_probable_prime(n.word())) << mpz_get_str(nullptr, 16, n.get());
        }
        // Products of two primes of half the size: no small factor for
        // trial division to catch.
        for (int k = 0; k < 20 && bits >= 34; ++k) {
            mpz_urandomb(p.get(), state, bits / 2);
            mpz_setbit(p.get(), bits / 2 - 1);
            mpz_nextprime(p.get(), p.get());
            mpz_nextprime(q.get(), p.get());
            mpz_mul(n.get(), p.get(), q.get());
            if (mpz_sizeinbase(n.get(), 2) > 128)
                continue;
            EXPECT_FALSE(is_probable_prime(n.word())) << mpz_get_str(nullptr, 16, n.get());
        }
    }
    gmp_randclear(state);
}

} // namespace
} // namespace keyloom
