// Montgomery arithmetic for the primality proofs: products modulo an odd n
// without division, on one 64-bit word (n < 2^63) or two (n < 2^128).
// Values in Montgomery form are fully reduced, in [0, n), so any correct
// sequence of operations gives the same bits.
#pragma once

#include "secure_memory.h"
#include "wide_word.h"

#include <array>
#include <bit>
#include <cstdint>

// x86-64: the squaring (products and both reduction steps), the addition
// and the final subtraction written in assembly, since the compiler keeps
// saving and restoring the carry flag between chains (a third of the
// instructions and more of the time). Elsewhere, and with the portable
// words, the same steps in plain words.
#if defined(__x86_64__) && !defined(KEYLOOM_PORTABLE_WORDS)
#define KEYLOOM_CARRY_ASM 1
#else
#define KEYLOOM_CARRY_ASM 0
#endif

namespace keyloom {

// n^-1 mod 2^64 for odd n, by Newton's iteration (each step doubles the correct bits).
constexpr std::uint64_t inverse_mod_2_64(std::uint64_t n) noexcept
{
    std::uint64_t inv = n;
    for (int i = 0; i < 5; ++i)
        inv *= 2 - n * inv;
    return inv;
}

// Modulo an odd n < 2^63 (R = 2^64).
class Montgomery64 {
public:
    explicit Montgomery64(std::uint64_t n) noexcept
        : n_(n), neg_inv_(0 - inverse_mod_2_64(n)), one_(static_cast<std::uint64_t>((U128{1} << 64) % n))
    {
    }
    std::uint64_t to(std::uint64_t a) const noexcept { return static_cast<std::uint64_t>((U128{a % n_} << 64) % n_); }
    std::uint64_t mul(std::uint64_t a, std::uint64_t b) const noexcept
    {
        const U128 t = U128{a} * b;
        const std::uint64_t m = static_cast<std::uint64_t>(t) * neg_inv_;
        const std::uint64_t r = static_cast<std::uint64_t>((t + U128{m} * n_) >> 64);
        return r >= n_ ? r - n_ : r;
    }
    std::uint64_t pow(std::uint64_t a, std::uint64_t e) const noexcept
    {
        std::uint64_t r = one_;
        while (e != 0) {
            if (e & 1)
                r = mul(r, a);
            a = mul(a, a);
            e >>= 1;
        }
        return r;
    }
    std::uint64_t one() const noexcept { return one_; }

private:
    std::uint64_t n_;
    std::uint64_t neg_inv_;
    std::uint64_t one_;
};

// Modulo an odd n < 2^128 (R = 2^128), two 64-bit limbs: the exponentiations
// of the proofs without GMP's per-call costs. Exponents are walked without
// branches on their bits, which are secret.
class Montgomery128 {
public:
    explicit Montgomery128(U128 n) noexcept : n0_(lo(n)), n1_(hi(n)), neg_inv_(0 - inverse_mod_2_64(n0_))
    {
        // R mod n: for n > 2^127 it is 2^128 - n; otherwise reduce once.
        one_ = (n >> 127) != 0 ? U128{0} - n : (U128{0} - n) % n;
    }
    U128 one() const noexcept { return one_; }
    U128 minus_one() const noexcept { return n() - one_; }
    U128 n() const noexcept { return join(n1_, n0_); }
    // a small value times R, mod n.
    U128 from_small(unsigned a) const noexcept
    {
        U128 x = 0;
        for (unsigned i = 0; i < a; ++i)
            x = add(x, one_);
        return x;
    }
    U128 to_plain(U128 a) const noexcept { return mul(a, 1); }

    U128 mul(U128 a, U128 b) const noexcept
    {
        const std::uint64_t a0 = lo(a), a1 = hi(a);
        std::uint64_t t0 = 0, t1 = 0, t2 = 0;
        for (const std::uint64_t bi : {lo(b), hi(b)}) {
            U128 acc = wide(a0, bi) + t0;
            t0 = lo(acc);
            acc = wide(a1, bi) + t1 + hi(acc);
            t1 = lo(acc);
            acc = U128{t2} + hi(acc);
            t2 = lo(acc);
            const std::uint64_t t3 = hi(acc);
            const std::uint64_t m = t0 * neg_inv_;
            acc = wide(m, n0_) + t0;
            acc = wide(m, n1_) + t1 + hi(acc);
            t0 = lo(acc);
            acc = U128{t2} + hi(acc);
            t1 = lo(acc);
            t2 = t3 + hi(acc);
        }
        return reduce(t2, t0, t1);
    }

    // a^2: three word products instead of four, then two reduction steps,
    // in 64-bit words with one carry chain at a time (no branch).
    U128 sqr(U128 a) const noexcept
    {
        std::uint64_t r0, r1, top;
        sqr_words(lo(a), hi(a), r0, r1, top);
        return reduce(top, r0, r1);
    }

    // a + b for a, b < n.
    U128 add(U128 a, U128 b) const noexcept
    {
#if KEYLOOM_CARRY_ASM
        std::uint64_t s0 = lo(a), s1 = hi(a), carry = 0;
        asm("add %[b0], %[s0]\n\tadc %[b1], %[s1]\n\tadc $0, %[carry]"
            : [s0] "+r"(s0), [s1] "+r"(s1), [carry] "+r"(carry)
            : [b0] "r"(lo(b)), [b1] "r"(hi(b))
            : "cc");
#else
        Carry carry = 0;
        const std::uint64_t s0 = add_carry(lo(a), lo(b), carry);
        const std::uint64_t s1 = add_carry(hi(a), hi(b), carry);
#endif
        return reduce(carry, s0, s1);
    }

    // a - b for a, b < n.
    U128 sub(U128 a, U128 b) const noexcept { return a >= b ? a - b : a - b + n(); }

    // a k for a small k > 0, by doublings and additions.
    U128 times(U128 a, std::uint64_t k) const noexcept
    {
        U128 r = a;
        for (int i = std::bit_width(k) - 2; i >= 0; --i) {
            r = add(r, r);
            if (((k >> i) & 1) != 0)
                r = add(r, a);
        }
        return r;
    }

    // 2^e: a doubling in place of each multiplication by the base.
    U128 pow2(U128 e) const noexcept
    {
        U128 r = one_;
        for (int bit = bit_length(e) - 1; bit >= 0; --bit)
            r = sqr_double(r, bit_mask(e, bit));
        return r;
    }

    // 2^e1 mod n1 and 2^e2 mod n2 in one loop: a single squaring chain waits
    // on each product's latency, two independent chains fill those waits.
    static void pow2_pair(const Montgomery128& m1, U128 e1, U128& r1, const Montgomery128& m2, U128 e2, U128& r2) noexcept
    {
        U128 x1 = m1.one_, x2 = m2.one_;
        const int b1 = bit_length(e1), b2 = bit_length(e2);
        // Leading zero bits of the shorter exponent square and keep 1.
        for (int bit = (b1 > b2 ? b1 : b2) - 1; bit >= 0; --bit) {
            x1 = m1.sqr_double(x1, bit_mask(e1, bit));
            x2 = m2.sqr_double(x2, bit_mask(e2, bit));
        }
        r1 = x1;
        r2 = x2;
    }

    U128 pow(U128 base, U128 e) const noexcept
    {
        // Fixed 4-bit windows, most significant first.
        std::array<U128, 16> table;
        table[0] = one_;
        for (std::size_t i = 1; i < table.size(); ++i)
            table[i] = mul(table[i - 1], base);
        const int windows = (bit_length(e) + 3) / 4;
        U128 r = one_;
        for (int w = windows - 1; w >= 0; --w) {
            for (int k = 0; k < 4; ++k)
                r = sqr(r);
            r = mul(r, table[static_cast<std::size_t>((e >> (4 * w)) & 0xF)]);
        }
        secure_wipe(table.data(), sizeof table);
        return r;
    }

private:
    static std::uint64_t lo(U128 v) noexcept { return static_cast<std::uint64_t>(v); }
    static std::uint64_t hi(U128 v) noexcept { return static_cast<std::uint64_t>(v >> 64); }
    static U128 join(std::uint64_t high, std::uint64_t low) noexcept { return (U128{high} << 64) | low; }
    static U128 wide(std::uint64_t a, std::uint64_t b) noexcept { return U128{a} * b; }
    // A carry or borrow bit.
    using Carry = unsigned char;
    static void mul64(std::uint64_t a, std::uint64_t b, std::uint64_t& low, std::uint64_t& high) noexcept
    {
        const U128 p = wide(a, b);
        low = lo(p);
        high = hi(p);
    }
    // a + b + carry; carry (0 or 1) becomes the carry out.
    static std::uint64_t add_carry(std::uint64_t a, std::uint64_t b, Carry& carry) noexcept
    {
        const std::uint64_t s = a + b;
        const std::uint64_t r = s + carry;
        carry = static_cast<Carry>((s < a) | (r < s));
        return r;
    }
    // a - b - borrow; borrow (0 or 1) becomes the borrow out.
    static std::uint64_t sub_borrow(std::uint64_t a, std::uint64_t b, Carry& borrow) noexcept
    {
        const std::uint64_t d = a - b;
        const std::uint64_t r = d - borrow;
        borrow = static_cast<Carry>((a < b) | (d < borrow));
        return r;
    }
    static int bit_length(U128 e) noexcept
    {
        return hi(e) != 0 ? 128 - std::countl_zero(hi(e)) : 64 - std::countl_zero(lo(e));
    }
    // All ones when bit `bit` of e is set, else zero.
    static std::uint64_t bit_mask(U128 e, int bit) noexcept
    {
        const std::uint64_t word = bit >= 64 ? hi(e) >> (bit - 64) : lo(e) >> bit;
        return 0 - (word & 1);
    }

    // (t3:t2:t1:t0 + m n) / 2^128 for a 256-bit t = a^2, in three words
    // (below 2n): t3:t2:t1:t0 from a's words, then two steps that each add
    // m n to clear the lowest word.
    void sqr_words(std::uint64_t a0, std::uint64_t a1, std::uint64_t& r0, std::uint64_t& r1, std::uint64_t& top) const noexcept
    {
#if KEYLOOM_CARRY_ASM
        // The same steps as below, as one block: the products need rax and
        // rdx, and the carries stay in the flag between them.
        std::uint64_t t0, t1, t2, t3, t4, x, y, z;
        asm("mov %[a0], %%rax\n\tmulq %[a0]\n\tmov %%rax, %[t0]\n\tmov %%rdx, %[t1]\n\t"
            "mov %[a0], %%rax\n\tmulq %[a1]\n\tmov %%rax, %[x]\n\tmov %%rdx, %[y]\n\t"
            "xor %[z], %[z]\n\tadd %[x], %[x]\n\tadc %[y], %[y]\n\tadc $0, %[z]\n\t"
            "mov %[a1], %%rax\n\tmulq %[a1]\n\tmov %%rax, %[t2]\n\tmov %%rdx, %[t3]\n\t"
            "add %[x], %[t1]\n\tadc %[y], %[t2]\n\tadc %[z], %[t3]\n\t"
            // Step one: m = t0 * -n^-1; t3:t2:t1 += m n / 2^64, plus t0 != 0.
            "mov %[t0], %[x]\n\timul %[ninv], %[x]\n\t"
            "mov %[x], %%rax\n\tmulq %[n0]\n\tmov %%rdx, %[y]\n\t"
            "mov %[x], %%rax\n\tmulq %[n1]\n\tadd %%rax, %[y]\n\tadc $0, %%rdx\n\t"
            "xor %[t4], %[t4]\n\tneg %[t0]\n\t"
            "adc %[y], %[t1]\n\tadc %%rdx, %[t2]\n\tadc $0, %[t3]\n\tadc $0, %[t4]\n\t"
            // Step two clears t1.
            "mov %[t1], %[x]\n\timul %[ninv], %[x]\n\t"
            "mov %[x], %%rax\n\tmulq %[n0]\n\tmov %%rdx, %[y]\n\t"
            "mov %[x], %%rax\n\tmulq %[n1]\n\tadd %%rax, %[y]\n\tadc $0, %%rdx\n\t"
            "neg %[t1]\n\t"
            "adc %[y], %[t2]\n\tadc %%rdx, %[t3]\n\tadc $0, %[t4]"
            : [t0] "=&r"(t0), [t1] "=&r"(t1), [t2] "=&r"(t2), [t3] "=&r"(t3), [t4] "=&r"(t4), [x] "=&r"(x), [y] "=&r"(y),
              [z] "=&r"(z)
            : [a0] "rm"(a0), [a1] "rm"(a1), [n0] "m"(n0_), [n1] "m"(n1_), [ninv] "m"(neg_inv_)
            : "rax", "rdx", "cc");
        r0 = t2;
        r1 = t3;
        top = t4;
#else
        std::uint64_t l00, h00, l01, h01, l11, h11;
        mul64(a0, a0, l00, h00);
        mul64(a0, a1, l01, h01);
        mul64(a1, a1, l11, h11);
        // a^2 = p00 + 2 p01 2^64 + p11 2^128 (below 2^256: t3 takes no carry out).
        const std::uint64_t t0 = l00;
        Carry carry = 0;
        std::uint64_t t1 = add_carry(h00, l01 << 1, carry);
        std::uint64_t t2 = add_carry(l11, (h01 << 1) | (l01 >> 63), carry);
        std::uint64_t t3 = h11 + (h01 >> 63) + carry;
        std::uint64_t t4;
        reduce_step(t0, t1, t2, t3, t4);
        std::uint64_t t5;
        reduce_step(t1, t2, t3, t4, t5);
        r0 = t2;
        r1 = t3;
        top = t4 + t5;
#endif
    }
    // x3:x2:x1 += m n with m = x0 * -n^-1, which makes x0 + lo(m n) zero;
    // the carry out goes to `out`.
    void reduce_step(std::uint64_t x0, std::uint64_t& x1, std::uint64_t& x2, std::uint64_t& x3, std::uint64_t& out) const noexcept
    {
        const std::uint64_t m = x0 * neg_inv_;
        std::uint64_t ml0, mh0, ml1, mh1;
        mul64(m, n0_, ml0, mh0);
        mul64(m, n1_, ml1, mh1);
        // m n = w2:w1:ml0, below 2^192; x0 + ml0 = 2^64 exactly unless both are zero.
        Carry carry = 0;
        const std::uint64_t w1 = add_carry(mh0, ml1, carry);
        const std::uint64_t w2 = mh1 + carry;
        carry = x0 != 0;
        x1 = add_carry(x1, w1, carry);
        x2 = add_carry(x2, w2, carry);
        x3 = add_carry(x3, 0, carry);
        out = carry;
    }

    // v = carry 2^128 + v1:v0, below 2n: v mod n, without a branch.
    U128 reduce(std::uint64_t carry, std::uint64_t v0, std::uint64_t v1) const noexcept
    {
#if KEYLOOM_CARRY_ASM
        // v - n, and v itself back by conditional moves where that borrows.
        std::uint64_t d0 = v0, d1 = v1;
        asm("sub %[n0], %[d0]\n\tsbb %[n1], %[d1]\n\tsbb $0, %[carry]\n\t"
            "cmovc %[v0], %[d0]\n\tcmovc %[v1], %[d1]"
            : [d0] "+&r"(d0), [d1] "+&r"(d1), [carry] "+&r"(carry)
            : [n0] "rm"(n0_), [n1] "rm"(n1_), [v0] "r"(v0), [v1] "r"(v1)
            : "cc");
        return join(d1, d0);
#else
        Carry borrow = 0;
        const std::uint64_t d0 = sub_borrow(v0, n0_, borrow);
        const std::uint64_t d1 = sub_borrow(v1, n1_, borrow);
        sub_borrow(carry, 0, borrow);
        // v - n when it does not borrow, that is when v >= n.
        const std::uint64_t keep = 0 - std::uint64_t{borrow};
        return join((v1 & keep) | (d1 & ~keep), (v0 & keep) | (d0 & ~keep));
#endif
    }
    // x^2, doubled where `twice` is all ones.
    U128 sqr_double(U128 x, std::uint64_t twice) const noexcept
    {
        std::uint64_t s0, s1, top;
        sqr_words(lo(x), hi(x), s0, s1, top);
        const U128 s = reduce(top, s0, s1);
        return add(s, join(hi(s) & twice, lo(s) & twice));
    }

    std::uint64_t n0_;
    std::uint64_t n1_;
    std::uint64_t neg_inv_;
    U128 one_ = 0;
};

} // namespace keyloom
