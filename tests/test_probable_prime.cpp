// The two-word primality test, alone and in pairs, against GMP's, which verification used
// before: on numbers that fool one half of the test but not the other
// (strong pseudoprimes to base 2, squares of Wieferich primes, Carmichael
// numbers), on the edges of the two-word range, on every odd number of a
// range where such numbers are dense, and on random ones.
#include "probable_prime.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <array>
#include <string>

namespace keyloom {
namespace {

class Big {
public:
    Big() { mpz_init(v_); }
    explicit Big(const char* decimal) { mpz_init_set_str(v_, decimal, 10); }
    ~Big() { mpz_clear(v_); }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;
    mpz_ptr get() { return v_; }

    U128 word() const
    {
        U128 v{0};
        for (int i = 3; i >= 0; --i)
            v = (v << 32) | U128{limb32(i)};
        return v;
    }
    bool gmp_says_prime() const { return mpz_probab_prime_p(v_, 24) != 0; }

private:
    // The 32-bit piece i of the value, whatever GMP's limb size.
    std::uint32_t limb32(int i) const
    {
        Big shifted;
        mpz_tdiv_q_2exp(shifted.v_, v_, static_cast<mp_bitcnt_t>(32 * i));
        return static_cast<std::uint32_t>(mpz_get_ui(shifted.v_) & 0xFFFFFFFFu);
    }

    mpz_t v_;
};

struct PrimeCase {
    const char* title;
    const char* decimal;
    bool prime;
};

class ProbablePrime : public ::testing::TestWithParam<PrimeCase> {};

TEST_P(ProbablePrime, AgreesWithTheTableAndWithGmp)
{
    Big n(GetParam().decimal);
    ASSERT_EQ(n.gmp_says_prime(), GetParam().prime) << "the table is wrong";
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
        ASSERT_EQ(is_probable_prime(U128{v}), n.gmp_says_prime()) << v;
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
            ASSERT_EQ(is_probable_prime(n.word()), n.gmp_says_prime()) << mpz_get_str(nullptr, 16, n.get());
            // Paired with a number of another size, tested in step with it.
            mpz_urandomb(p.get(), state, 128 - bits / 2);
            mpz_setbit(p.get(), 0);
            ASSERT_EQ(are_probable_primes(n.word(), p.word()), (std::array{n.gmp_says_prime(), p.gmp_says_prime()}))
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
