#include "probable_prime.h"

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
U128 wide(u64 high, u64 low) noexcept { return (U128{high} << 64) | U128{low}; }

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

// Residues modulo an odd n > 2 in Montgomery form (x R mod n, R = 2^128),
// in two words: no division and no allocation per product.
class Residues {
public:
    explicit Residues(U128 n) noexcept : n_(n), n0_(lo(n)), n1_(hi(n))
    {
        u64 inv = n0_; // Newton's iteration for n^-1 mod 2^64
        for (int i = 0; i < 5; ++i)
            inv *= 2 - n0_ * inv;
        neg_inv_ = 0 - inv;
        one_ = (U128{0} - n) % n;
    }

    U128 one() const noexcept { return one_; }
    U128 minus_one() const noexcept { return n_ - one_; }

    U128 add(U128 a, U128 b) const noexcept
    {
        const U128 s = a + b;
        return (s < a || s >= n_) ? s - n_ : s;
    }
    U128 sub(U128 a, U128 b) const noexcept { return a >= b ? a - b : a - b + n_; }
    // a / 2 mod n: n is odd, so a + n is even when a is not.
    U128 half(U128 a) const noexcept { return (lo(a) & 1) == 0 ? a >> 1 : (a >> 1) + (n_ >> 1) + 1; }

    U128 mul(U128 a, U128 b) const noexcept
    {
        const u64 a0 = lo(a), a1 = hi(a);
        u64 t0 = 0, t1 = 0, t2 = 0;
        for (const u64 bi : {lo(b), hi(b)}) {
            U128 acc = U128{a0} * bi + t0;
            t0 = lo(acc);
            acc = U128{a1} * bi + t1 + hi(acc);
            t1 = lo(acc);
            acc = U128{t2} + hi(acc);
            t2 = lo(acc);
            const u64 t3 = hi(acc);
            // Adding m n clears the low word, which the shift then drops.
            const u64 m = t0 * neg_inv_;
            acc = U128{m} * n0_ + t0;
            acc = U128{m} * n1_ + t1 + hi(acc);
            t0 = lo(acc);
            acc = U128{t2} + hi(acc);
            t1 = lo(acc);
            t2 = t3 + hi(acc);
        }
        const U128 r = wide(t1, t0);
        return (t2 != 0 || r >= n_) ? r - n_ : r;
    }
    // a^2: three word products instead of four, then the same reduction.
    U128 sqr(U128 a) const noexcept
    {
        const u64 a0 = lo(a), a1 = hi(a);
        const U128 p00 = U128{a0} * a0;
        const U128 p01 = U128{a0} * a1;
        const U128 p11 = U128{a1} * a1;
        u64 t0 = lo(p00);
        U128 acc = U128{hi(p00)} + lo(p01) + lo(p01);
        const u64 t1 = lo(acc);
        acc = U128{hi(acc)} + hi(p01) + hi(p01) + lo(p11);
        u64 t2 = lo(acc);
        acc = U128{hi(acc)} + hi(p11);
        const u64 t3 = lo(acc); // a^2 < 2^256: no carry out
        u64 m = t0 * neg_inv_;
        acc = U128{m} * n0_ + t0;
        acc = U128{m} * n1_ + t1 + hi(acc);
        const u64 u0 = lo(acc);
        acc = U128{t2} + hi(acc);
        const u64 u1 = lo(acc);
        acc = U128{t3} + hi(acc);
        const u64 u2 = lo(acc);
        u64 top = hi(acc);
        m = u0 * neg_inv_;
        acc = U128{m} * n0_ + u0;
        acc = U128{m} * n1_ + u1 + hi(acc);
        t0 = lo(acc);
        acc = U128{u2} + hi(acc);
        t2 = lo(acc);
        top += hi(acc);
        const U128 r = wide(t2, t0);
        return (top != 0 || r >= n_) ? r - n_ : r;
    }
    // a k for a small k > 0, by doublings and additions.
    U128 times(U128 a, u64 k) const noexcept
    {
        U128 r = a;
        for (int i = std::bit_width(k) - 2; i >= 0; --i) {
            r = add(r, r);
            if (((k >> i) & 1) != 0)
                r = add(r, a);
        }
        return r;
    }

private:
    U128 n_;
    u64 n0_;
    u64 n1_;
    u64 neg_inv_ = 0;
    U128 one_ = 0;
};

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
        e_bits_ = bit_length(e_);
        x_ = r_.one();
    }

    int base_2_steps() const noexcept { return e_bits_; }
    // From 2^(e >> (i + 1)) to 2^(e >> i): a squaring, then a doubling
    // chosen without a branch, as e's bits follow no pattern.
    void base_2_step(int i) noexcept
    {
        x_ = r_.sqr(x_);
        x_ = select(bit(e_, i), r_.add(x_, x_), x_);
    }
    // Once every base-2 step has run: the end of that test, then the Lucas test.
    bool finish() noexcept { return strong_base_2() && strong_lucas(); }

    bool run() noexcept
    {
        for (int i = e_bits_ - 1; i >= 0; --i)
            base_2_step(i);
        return finish();
    }

private:
    static U128 select(bool take, U128 a, U128 b) noexcept
    {
        const U128 mask = U128{0} - U128{static_cast<u64>(take)};
        return (a & mask) | (b & ~mask);
    }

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
        const Residues r = r_;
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
    Residues r_;
    U128 e_ = 0;
    int s_ = 0;
    int e_bits_ = 0;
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
    for (int i = std::max(test_a.base_2_steps(), test_b.base_2_steps()) - 1; i >= 0; --i) {
        if (i < test_a.base_2_steps())
            test_a.base_2_step(i);
        if (i < test_b.base_2_steps())
            test_b.base_2_step(i);
    }
    return {test_a.finish(), test_b.finish()};
}

} // namespace keyloom
