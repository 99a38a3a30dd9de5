// The batch GCD against pairwise gcds, on lists whose sizes exercise the
// odd nodes of the trees, with shared primes planted at both ends.
#include "batch_gcd.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <set>

namespace keyloom {
namespace {

class Primes {
public:
    Primes() { gmp_randinit_default(state_); gmp_randseed_ui(state_, 20240611); }
    ~Primes() { gmp_randclear(state_); }
    // A random 128-bit prime with its two top bits set.
    void next(mpz_t p)
    {
        mpz_urandomb(p, state_, 128);
        mpz_setbit(p, 127);
        mpz_setbit(p, 126);
        mpz_nextprime(p, p);
    }

private:
    gmp_randstate_t state_;
};

Modulus to_modulus(mpz_srcptr n)
{
    Modulus out{};
    std::size_t written = 0;
    mpz_export(out.data(), &written, 1, 1, 1, 0, n);
    EXPECT_EQ(written, 32u);
    return out;
}

struct GcdCase {
    std::size_t count;
    std::vector<std::pair<std::size_t, std::size_t>> shared; // (i, j): modulus j takes a prime of modulus i
};

class BatchGcd : public ::testing::TestWithParam<GcdCase> {};

TEST_P(BatchGcd, FindsExactlyTheModuliThatSharePrimes)
{
    const auto& param = GetParam();
    Primes primes;
    std::vector<std::array<mpz_t, 2>> factors(param.count);
    for (auto& f : factors) {
        mpz_inits(f[0], f[1], nullptr);
        primes.next(f[0]);
        primes.next(f[1]);
    }
    for (const auto& [i, j] : param.shared)
        mpz_set(factors[j][0], factors[i][1]);

    std::vector<Modulus> moduli;
    mpz_t n;
    mpz_init(n);
    for (auto& f : factors) {
        mpz_mul(n, f[0], f[1]);
        moduli.push_back(to_modulus(n));
    }

    // The pairwise answer.
    std::set<std::size_t> expected;
    mpz_t a, b, g;
    mpz_inits(a, b, g, nullptr);
    for (std::size_t i = 0; i < moduli.size(); ++i)
        for (std::size_t j = i + 1; j < moduli.size(); ++j) {
            mpz_import(a, 32, 1, 1, 1, 0, moduli[i].data());
            mpz_import(b, 32, 1, 1, 1, 0, moduli[j].data());
            mpz_gcd(g, a, b);
            if (mpz_cmp_ui(g, 1) != 0) {
                expected.insert(i);
                expected.insert(j);
            }
        }
    mpz_clears(a, b, g, n, nullptr);
    for (auto& f : factors)
        mpz_clears(f[0], f[1], nullptr);

    const auto found = moduli_sharing_primes(moduli);
    EXPECT_EQ(std::set<std::size_t>(found.begin(), found.end()), expected);
    EXPECT_EQ(found.size(), expected.size()) << "each index once";
}

INSTANTIATE_TEST_SUITE_P(Moduli, BatchGcd,
                         ::testing::Values(GcdCase{1, {}}, GcdCase{2, {}}, GcdCase{2, {{0, 1}}}, GcdCase{3, {{0, 2}}},
                                           GcdCase{5, {{4, 3}}}, GcdCase{17, {{0, 16}, {5, 6}}},
                                           GcdCase{100, {}}, GcdCase{129, {{128, 0}, {64, 65}, {3, 100}}},
                                           // one prime in three moduli, and both primes of one modulus shared
                                           GcdCase{33, {{1, 2}, {1, 3}, {10, 11}, {11, 12}}}));

} // namespace
} // namespace keyloom
