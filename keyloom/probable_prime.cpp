#include "probable_prime.h"

#include "montgomery.h"
#include "secure_memory.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

namespace keyloom {

namespace {

using u64 = std::uint64_t;

u64 lo(U128 v) noexcept { return static_cast<u64>(v); }
u64 hi(U128 v) noexcept { return static_cast<u64>(v >> 64); }

int bit_length(U128 v) noexcept
{
    return hi(v) != 0 ? 128 - std::countl_zero(hi(v)) : 64 - std::countl_zero(lo(v));
}

bool bit(U128 v, int i) noexcept { return ((i < 64 ? lo(v) >> i : hi(v) >> (i - 64)) & 1) != 0; }

// Below this, trial division decides alone; above it, every D and Q of the
// Lucas test is far smaller than n.
constexpr u64 kSmallLimit = u64{1} << 16;

// The odd primes whose product still fits a word: one wide division, then
// word divisions only.
constexpr std::array<u64, 14> kTrialPrimes{3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47};
constexpr u64 kTrialProduct = [] {
    u64 product = 1;
    for (u64 p : kTrialPrimes)
        product *= p;
    return product;
}();

bool is_prime_small(u64 n) noexcept
{
    if (n < 2)
        return false;
    if (n % 2 == 0)
        return n == 2;
    for (u64 d = 3; d * d <= n; d += 2)
        if (n % d == 0)
            return false;
    return true;
}

// (x / m) for odd m.
int jacobi(u64 x, u64 m) noexcept
{
    int j = 1;
    x %= m;
    while (x != 0) {
        while (x % 2 == 0) {
            x /= 2;
            if (m % 8 == 3 || m % 8 == 5)
                j = -j;
        }
        std::swap(x, m);
        if (x % 4 == 3 && m % 4 == 3)
            j = -j;
        x %= m;
    }
    return m == 1 ? j : 0;
}

u64 gcd(u64 a, u64 b) noexcept
{
    while (b != 0) {
        a %= b;
        std::swap(a, b);
    }
    return a;
}

bool is_square(U128 n) noexcept
{
    // Bit by bit: taken only for the rare n that needs many D.
    U128 root{0};
    for (int i = 63; i >= 0; --i) {
        const U128 candidate = root | (U128{1} << i);
        if (candidate * candidate <= n)
            root = candidate;
    }
    return root * root == n;
}

// The test of one odd n >= kSmallLimit with no factor among kTrialPrimes.
// Everything derived from n lives in this object, which the caller wipes.
class BailliePsw {
public:
    explicit BailliePsw(U128 n) noexcept : n_(n), r_(n)
    {
        // n - 1 = e 2^s for the test to base 2, which starts from 2^0.
        e_ = n_ - 1;
        while ((lo(e_) & 1) == 0) {
            e_ = e_ >> 1;
            ++s_;
        }
    }

    const Montgomery128& arithmetic() const noexcept { return r_; }
    // The odd part e of n - 1, whose power 2^e starts the test to base 2.
    U128 exponent() const noexcept { return e_; }
    // Given 2^e: the rest of the test to base 2, then the Lucas test.
    bool finish(U128 two_to_e) noexcept
    {
        x_ = two_to_e;
        return strong_base_2() && strong_lucas();
    }

    bool run() noexcept { return finish(r_.pow2(e_)); }

private:
    // 2^e is x_: n passes when it is 1, or -1 after some of s - 1 squarings.
    bool strong_base_2() noexcept
    {
        if (x_ == r_.one() || x_ == r_.minus_one())
            return true;
        for (int k = 1; k < s_; ++k) {
            x_ = r_.sqr(x_);
            if (x_ == r_.minus_one())
                return true;
        }
        return false;
    }

    // Selfridge's method A: D the first of 5, -7, 9, -11, ... with (D/n) = -1,
    // P = 1, Q = (1 - D) / 4.
    bool strong_lucas() noexcept
    {
        u64 a = 5; // |D|
        bool negative = false;
        for (int tries = 0;; ++tries, a += 2, negative = !negative) {
            // (a/n) by reciprocity from (n mod a / a), then (-1/n) for a negative D.
            int j = jacobi(lo(n_ % a), a);
            if (a % 4 == 3 && lo(n_) % 4 == 3)
                j = -j;
            if (negative && lo(n_) % 4 == 3)
                j = -j;
            if (j == 0)
                return false; // a shares a factor with n, and a < n
            if (j == -1)
                break;
            // A square n has no such D; it is found once the first few fail.
            if (tries == 5 && is_square(n_))
                return false;
        }
        // Q = -1 or (|D| + 1) / 4 for a negative D, -(D - 1) / 4 for a positive one.
        q_abs_ = negative ? (a + 1) / 4 : (a - 1) / 4;
        if (gcd(lo(n_ % q_abs_), q_abs_) != 1)
            return false;
        q_negative_ = !negative;

        // n + 1 = d 2^s; n < 2^128 - 1, which 3 divides.
        d_ = n_ + 1;
        int s = 0;
        while ((lo(d_) & 1) == 0) {
            d_ = d_ >> 1;
            ++s;
        }
        // V_k, V_k+1 and Q^k from k = 1 along the bits of d from the top, by
        // V_2k = V_k^2 - 2 Q^k and V_2k+1 = V_k V_k+1 - Q^k (P = 1). Q is
        // small, so its products are additions; with Q = -1 (D = 5, half of
        // all n) Q^k is +-1 and needs no squaring.
        // The loop works on copies the compiler can keep in registers; the
        // members take the last values, to be wiped with the rest.
        const Montgomery128 r = r_;
        U128 v = r.one();
        U128 qk = times_q(r.one());
        U128 w = r.sub(r.one(), r.add(qk, qk));
        const bool q_unit = q_abs_ == 1;
        for (int i = bit_length(d_) - 2; i >= 0; --i) {
            const U128 x = r.sub(r.mul(v, w), qk);
            if (bit(d_, i)) {
                const U128 y = times_q(qk); // Q^k+1
                w = r.sub(r.sqr(w), r.add(y, y));
                v = x;
                qk = times_q(q_unit ? r.one() : r.sqr(qk));
            } else {
                v = r.sub(r.sqr(v), r.add(qk, qk));
                w = x;
                qk = q_unit ? r.one() : r.sqr(qk);
            }
        }
        v_ = v;
        w_ = w;
        qk_ = qk;
        // D U_d = 2 V_d+1 - V_d, and D is prime to n: U_d = 0 exactly when
        // 2 V_d+1 = V_d.
        if (r_.add(w_, w_) == v_ || v_ == U128{0})
            return true;
        for (int k = 1; k < s; ++k) {
            v_ = r_.sub(r_.sqr(v_), r_.add(qk_, qk_));
            if (v_ == U128{0})
                return true;
            qk_ = r_.sqr(qk_);
        }
        return false;
    }

    U128 times_q(U128 a) const noexcept
    {
        const U128 r = r_.times(a, q_abs_);
        return q_negative_ ? r_.sub(U128{0}, r) : r;
    }

    U128 n_;
    Montgomery128 r_;
    U128 e_ = 0;
    int s_ = 0;
    U128 d_ = 0;
    U128 x_ = 0;
    U128 v_ = 0;
    U128 w_ = 0;
    U128 qk_ = 0;
    u64 q_abs_ = 0;
    bool q_negative_ = false;
};

// What trial division decides alone; nothing when n needs the full test.
std::optional<bool> by_trial_division(U128 n) noexcept
{
    if (n < kSmallLimit)
        return is_prime_small(lo(n));
    if ((lo(n) & 1) == 0)
        return false;
    const u64 residue = lo(n % kTrialProduct);
    for (u64 p : kTrialPrimes)
        if (residue % p == 0)
            return false;
    return std::nullopt;
}

} // namespace

bool is_probable_prime(U128 n) noexcept
{
    if (const auto decided = by_trial_division(n))
        return *decided;
    BailliePsw test(n);
    WipeOnExit wipe(test);
    return test.run();
}

std::array<bool, 2> are_probable_primes(U128 a, U128 b) noexcept
{
    const auto decided_a = by_trial_division(a);
    const auto decided_b = by_trial_division(b);
    if (decided_a || decided_b)
        return {decided_a ? *decided_a : is_probable_prime(a), decided_b ? *decided_b : is_probable_prime(b)};
    BailliePsw test_a(a);
    BailliePsw test_b(b);
    WipeOnExit wipe_a(test_a);
    WipeOnExit wipe_b(test_b);
    // One chain of squarings waits on the multiplier's latency; two
    // interleaved chains fill each other's gaps.
    std::array<U128, 2> powers{};
    WipeOnExit wipe_powers(powers);
    Montgomery128::pow2_pair(test_a.arithmetic(), test_a.exponent(), powers[0], test_b.arithmetic(), test_b.exponent(),
                             powers[1]);
    return {test_a.finish(powers[0]), test_b.finish(powers[1])};
}

} // namespace keyloom
