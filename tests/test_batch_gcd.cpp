// The batch GCD against pairwise gcds, on lists whose sizes exercise the
// odd nodes of the trees, with shared primes planted at both ends.
#include "batch_gcd.h"
#include "secret_int.h"
#include "test_util.h"
#include "worker_pool.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Address-space limits and the sanitizer's shadow memory do not mix.
#if !defined(KEYLOOM_SANITIZED)
// Runs `body` in a child whose address space may grow by `headroom` bytes
// only; the child's exit status, or 128 + the signal that ended it.
int with_little_memory(std::size_t headroom, const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::size_t used = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%zu", &used) != 1)
                used = 0;
            std::fclose(f);
        }
        const rlim_t limit = used * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) + headroom;
        const rlimit lim{limit, limit};
        if (used == 0 || ::setrlimit(RLIMIT_AS, &lim) != 0)
            ::_exit(99);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Out of memory is never met inside GMP's arithmetic: the batch GCD asks
// for its peak first and fails cleanly, and GMP's own failure ends the
// program through the handler instead of unwinding through GMP.
TEST(BatchGcdMemory, TooLittleIsRefusedBeforeTheArithmetic)
{
    const int status = with_little_memory(std::size_t{64} << 20, [] {
        std::vector<Modulus> moduli(400000);
        for (std::size_t i = 0; i < moduli.size(); ++i) {
            moduli[i].fill(0xA5);
            std::memcpy(moduli[i].data(), &i, sizeof i);
        }
        WorkerPool pool(1);
        try {
            (void)moduli_sharing_primes(moduli, pool);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        return 1;
    });
    EXPECT_EQ(status, 0) << "1: the arithmetic ran; above 128: it crashed";
}

TEST(BatchGcdMemory, GmpRunningOutCallsTheHandler)
{
    const int status = with_little_memory(std::size_t{16} << 20, [] {
        use_wiping_gmp_allocation([]() noexcept { ::_exit(42); });
        SecretInt big;
        mpz_realloc2(big, std::size_t{1} << 30); // 128 MiB of limbs
        return 1;
    });
    EXPECT_EQ(status, 42);
}

// Wiping on free and on move keeps the numbers themselves intact.
TEST(BatchGcdMemory, WipingAllocationKeepsValues)
{
    void* (*old_alloc)(std::size_t) = nullptr;
    void* (*old_realloc)(void*, std::size_t, std::size_t) = nullptr;
    void (*old_free)(void*, std::size_t) = nullptr;
    mp_get_memory_functions(&old_alloc, &old_realloc, &old_free);
    use_wiping_gmp_allocation(nullptr);
    {
        SecretInt a;
        mpz_set_ui(a, 7);
        for (int i = 0; i < 12; ++i)
            mpz_mul(a, a, a); // grows through many reallocations
        SecretInt b;
        mpz_ui_pow_ui(b, 7, 4096);
        EXPECT_EQ(mpz_cmp(a, b), 0);
    }
    mp_set_memory_functions(old_alloc, old_realloc, old_free);
}
#endif

} // namespace
} // namespace keyloom
