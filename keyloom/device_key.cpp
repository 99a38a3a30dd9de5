#include "device_key.h"

#include "platform/random.h"
#include "secret_int.h"
#include "secure_memory.h"
#include "wide_word.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <gmp.h>

// Every prime is built with a proof (Shawe-Taylor / Pocklington), not
// found by a probabilistic test: a prime q0 below 2^64 is proven by a
// Miller-Rabin test with a base set that is exact below 2^64; then twice
// c = 2 t q + 1 with the previous prime q > sqrt(c) is proven by Pocklington's
// criterion with one base. One exponentiation per candidate that survives
// sieving, instead of dozens of probable-prime rounds on the accepted one.

namespace keyloom {

namespace {

using u128 = U128;

// The levels: q0 in [2^33, 2^34), q1 in [2^64, 2^65), P in [2^127 + 2^126, 2^128).
// q0^2 > q1 and q1^2 > P, as Pocklington's criterion needs.
constexpr unsigned kLevel0Bits = 34;
constexpr unsigned kLevel1Bits = 65;

// The first 304 odd primes (3 to 2017): the sieve.
constexpr std::size_t kSmallPrimeCount = 304;
constexpr auto kSmallPrimes = [] {
    std::array<std::uint16_t, kSmallPrimeCount> primes{};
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

// x mod p for 64-bit x by multiplications only (Lemire's method), with
// M = ceil(2^128 / p) precomputed for each small prime.
constexpr auto kFastModM = [] {
    std::array<u128, kSmallPrimeCount> m{};
    for (std::size_t i = 0; i < kSmallPrimeCount; ++i)
        m[i] = ~u128{0} / kSmallPrimes[i] + 1;
    return m;
}();

constexpr std::uint16_t fast_mod(std::uint64_t x, std::size_t i) noexcept
{
    const u128 low = kFastModM[i] * x;
    const u128 p = kSmallPrimes[i];
    const u128 bottom = (static_cast<u128>(static_cast<std::uint64_t>(low)) * p) >> 64;
    const u128 top = (low >> 64) * p;
    return static_cast<std::uint16_t>((bottom + top) >> 64);
}
static_assert(fast_mod(~std::uint64_t{0}, 0) == ~std::uint64_t{0} % kSmallPrimes[0]);
static_assert(fast_mod(~std::uint64_t{0} - 5, kSmallPrimeCount - 1) == (~std::uint64_t{0} - 5) % kSmallPrimes.back());
static_assert(fast_mod(123456789012345, 100) == 123456789012345 % kSmallPrimes[100]);

// The small primes in groups whose product fits an unsigned long (GMP's
// word for divisors: 64 bits here, 32 on Windows), so that one GMP division
// per group gives the residues of all its primes.
struct Groups {
    std::array<std::uint64_t, kSmallPrimeCount> product{};
    std::array<std::uint16_t, kSmallPrimeCount + 1> first{}; // group g: primes first[g] .. first[g+1]-1
    std::size_t count = 0;
};
constexpr Groups kGroups = [] {
    Groups g;
    std::size_t i = 0;
    while (i < kSmallPrimeCount) {
        g.first[g.count] = static_cast<std::uint16_t>(i);
        std::uint64_t product = 1;
        while (i < kSmallPrimeCount && product <= std::numeric_limits<unsigned long>::max() / kSmallPrimes[i])
            product *= kSmallPrimes[i++];
        g.product[g.count++] = product;
    }
    g.first[g.count] = static_cast<std::uint16_t>(kSmallPrimeCount);
    return g;
}();

// Random bytes of one prime: the start of level 0, then the t of levels 1 and 2.
constexpr std::size_t kLevel0Random = 8;
constexpr std::size_t kTRandom = 16;
constexpr std::size_t kPrimeRandom = kLevel0Random + 2 * kTRandom;

void print_failure(int code) noexcept { std::printf(" failed\n  ! rsa_gen_key returned %d\n\n", code); }

std::uint64_t load64(const std::uint8_t* bytes) noexcept
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

// Montgomery arithmetic modulo an odd n < 2^63: products without division.
class Montgomery {
public:
    explicit Montgomery(std::uint64_t n) noexcept : n_(n)
    {
        std::uint64_t inv = n; // Newton's iteration for n^-1 mod 2^64
        for (int i = 0; i < 5; ++i)
            inv *= 2 - n * inv;
        neg_inv_ = 0 - inv;
        one_ = static_cast<std::uint64_t>((u128{1} << 64) % n);
    }
    std::uint64_t to(std::uint64_t a) const noexcept { return static_cast<std::uint64_t>((static_cast<u128>(a % n_) << 64) % n_); }
    std::uint64_t mul(std::uint64_t a, std::uint64_t b) const noexcept
    {
        const u128 t = static_cast<u128>(a) * b;
        const std::uint64_t m = static_cast<std::uint64_t>(t) * neg_inv_;
        const std::uint64_t r = static_cast<std::uint64_t>((t + static_cast<u128>(m) * n_) >> 64);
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
    std::uint64_t neg_inv_ = 0;
    std::uint64_t one_ = 0;
};

// Montgomery arithmetic modulo an odd n < 2^128 (R = 2^128), two 64-bit
// limbs: the exponentiations of the proofs without GMP's per-call costs.
class Montgomery128 {
public:
    explicit Montgomery128(u128 n) noexcept : n0_(lo(n)), n1_(hi(n))
    {
        std::uint64_t inv = n0_;
        for (int i = 0; i < 5; ++i)
            inv *= 2 - n0_ * inv;
        neg_inv_ = 0 - inv;
        // R mod n: for n > 2^127 it is 2^128 - n; otherwise reduce once.
        one_ = (n >> 127) != 0 ? u128{0} - n : (u128{0} - n) % n;
    }
    u128 one() const noexcept { return one_; }
    u128 n() const noexcept { return (static_cast<u128>(n1_) << 64) | n0_; }
    // a small value times R, mod n.
    u128 from_small(unsigned a) const noexcept
    {
        u128 x = 0;
        for (unsigned i = 0; i < a; ++i)
            x = add(x, one_);
        return x;
    }
    u128 to_plain(u128 a) const noexcept { return mul(a, 1); }
    u128 mul(u128 a, u128 b) const noexcept
    {
        const std::uint64_t a0 = lo(a), a1 = hi(a);
        std::uint64_t t0 = 0, t1 = 0, t2 = 0;
        for (const std::uint64_t bi : {lo(b), hi(b)}) {
            u128 acc = static_cast<u128>(a0) * bi + t0;
            t0 = lo(acc);
            acc = static_cast<u128>(a1) * bi + t1 + hi(acc);
            t1 = lo(acc);
            acc = static_cast<u128>(t2) + hi(acc);
            t2 = lo(acc);
            const std::uint64_t t3 = hi(acc);
            const std::uint64_t m = t0 * neg_inv_;
            acc = static_cast<u128>(m) * n0_ + t0;
            acc = static_cast<u128>(m) * n1_ + t1 + hi(acc);
            t0 = lo(acc);
            acc = static_cast<u128>(t2) + hi(acc);
            t1 = lo(acc);
            t2 = t3 + hi(acc);
        }
        const u128 r = (static_cast<u128>(t1) << 64) | t0;
        return (t2 != 0 || r >= n()) ? r - n() : r;
    }
    // 2^e: a doubling (an addition) in place of each multiplication by the base.
    // a^2: three word products instead of four, then the same reduction.
    u128 sqr(u128 a) const noexcept
    {
        const std::uint64_t a0 = lo(a), a1 = hi(a);
        const u128 p00 = static_cast<u128>(a0) * a0;
        const u128 p01 = static_cast<u128>(a0) * a1;
        const u128 p11 = static_cast<u128>(a1) * a1;
        // t = p00 + 2 * p01 * 2^64 + p11 * 2^128, in four words and a carry.
        std::uint64_t t0 = lo(p00);
        u128 acc = static_cast<u128>(hi(p00)) + lo(p01) + lo(p01);
        const std::uint64_t t1 = lo(acc);
        acc = static_cast<u128>(hi(acc)) + hi(p01) + hi(p01) + lo(p11);
        std::uint64_t t2 = lo(acc);
        acc = static_cast<u128>(hi(acc)) + hi(p11);
        std::uint64_t t3 = lo(acc); // a^2 < 2^256: no carry out
        std::uint64_t top = 0;
        // Two Montgomery steps: add m * n to clear the low word, shift.
        std::uint64_t m = t0 * neg_inv_;
        acc = static_cast<u128>(m) * n0_ + t0;
        acc = static_cast<u128>(m) * n1_ + t1 + hi(acc);
        std::uint64_t u0 = lo(acc);
        acc = static_cast<u128>(t2) + hi(acc);
        std::uint64_t u1 = lo(acc);
        acc = static_cast<u128>(t3) + hi(acc);
        std::uint64_t u2 = lo(acc);
        top = hi(acc);
        m = u0 * neg_inv_;
        acc = static_cast<u128>(m) * n0_ + u0;
        acc = static_cast<u128>(m) * n1_ + u1 + hi(acc);
        t0 = lo(acc);
        acc = static_cast<u128>(u2) + hi(acc);
        t2 = lo(acc);
        top += hi(acc);
        const u128 r = (static_cast<u128>(t2) << 64) | t0;
        return (top != 0 || r >= n()) ? r - n() : r;
    }
    u128 pow2(u128 e) const noexcept
    {
        int bit = 127;
        while (bit >= 0 && ((e >> bit) & 1) == 0)
            --bit;
        u128 r = one_;
        for (; bit >= 0; --bit) {
            r = sqr(r);
            // Without a branch on the exponent's bits, which are random.
            const u128 doubled = add(r, r);
            const u128 mask = u128{0} - static_cast<u128>((e >> bit) & 1);
            r = (doubled & mask) | (r & ~mask);
        }
        return r;
    }
    u128 pow(u128 base, u128 e) const noexcept
    {
        // Fixed 4-bit windows, most significant first.
        std::array<u128, 16> table;
        table[0] = one_;
        for (std::size_t i = 1; i < table.size(); ++i)
            table[i] = mul(table[i - 1], base);
        int bits = 128;
        while (bits > 0 && ((e >> (bits - 1)) & 1) == 0)
            --bits;
        const int windows = (bits + 3) / 4;
        u128 r = one_;
        for (int w = windows - 1; w >= 0; --w) {
            for (int k = 0; k < 4; ++k)
                r = sqr(r);
            r = mul(r, table[static_cast<std::size_t>((e >> (4 * w)) & 0xF)]);
        }
        secure_wipe(table.data(), sizeof table);
        return r;
    }

private:
    static std::uint64_t lo(u128 v) noexcept { return static_cast<std::uint64_t>(v); }
    static std::uint64_t hi(u128 v) noexcept { return static_cast<std::uint64_t>(v >> 64); }
    u128 add(u128 a, u128 b) const noexcept
    {
        const u128 s = a + b;
        const u128 d = s - n();
        // Keep s - n when a + b carried out or s >= n (no borrow).
        const bool take = (s < a) | (d <= s);
        const u128 mask = u128{0} - static_cast<u128>(take);
        return (d & mask) | (s & ~mask);
    }

    std::uint64_t n0_;
    std::uint64_t n1_;
    std::uint64_t neg_inv_ = 0;
    u128 one_ = 0;
};

// The low 128 bits of v, from 64-bit limbs or from 32-bit ones (32-bit targets).
u128 to_u128(mpz_srcptr v) noexcept
{
    u128 r = 0;
    for (mp_size_t i = 128 / GMP_NUMB_BITS; i-- > 0;)
        r = (r << GMP_NUMB_BITS) | static_cast<u128>(mpz_getlimbn(v, i));
    return r;
}

void from_u128(mpz_ptr out, u128 v) noexcept
{
    mpz_set_ui(out, static_cast<unsigned long>(static_cast<std::uint64_t>(v >> 64) >> 32));
    mpz_mul_2exp(out, out, 32);
    mpz_add_ui(out, out, static_cast<unsigned long>(static_cast<std::uint32_t>(v >> 64)));
    mpz_mul_2exp(out, out, 32);
    mpz_add_ui(out, out, static_cast<unsigned long>(static_cast<std::uint64_t>(v) >> 32));
    mpz_mul_2exp(out, out, 32);
    mpz_add_ui(out, out, static_cast<unsigned long>(static_cast<std::uint32_t>(v)));
}

// Miller-Rabin with the first twelve prime bases: exact for every n < 3.3e24,
// hence for every 64-bit n (used here below 2^34).
bool is_prime_below_2_64(std::uint64_t n) noexcept
{
    if (n < 2)
        return false;
    static constexpr std::uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    for (std::uint64_t p : kBases)
        if (n % p == 0)
            return n == p;
    if (n >= (std::uint64_t{1} << 63))
        return false; // not needed here; the Montgomery form below needs n < 2^63
    const Montgomery m(n);
    const std::uint64_t minus_one = n - m.one();
    std::uint64_t d = n - 1;
    int s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    for (std::uint64_t a : kBases) {
        std::uint64_t x = m.pow(m.to(a), d);
        if (x == m.one() || x == minus_one)
            continue;
        bool composite = true;
        for (int r = 1; r < s && composite; ++r) {
            x = m.mul(x, x);
            composite = x != minus_one;
        }
        if (composite)
            return false;
    }
    return true;
}

// Level 0: the first prime at or after a random odd start in [2^33, 2^34).
std::uint64_t level0_prime(const std::uint8_t* random) noexcept
{
    constexpr std::uint64_t low = std::uint64_t{1} << (kLevel0Bits - 1);
    std::uint64_t c = (low | (load64(random) & (low - 1))) | 1;
    for (;;) {
        if (c >= 2 * low)
            c = low + 1;
        bool sieved = false;
        for (std::size_t i = 0; i < 24 && !sieved; ++i)
            sieved = c % kSmallPrimes[i] == 0;
        if (!sieved && is_prime_below_2_64(c))
            return c;
        c += 2;
    }
}

void store(mpz_srcptr v, std::array<std::uint8_t, 16>& out) noexcept
{
    out.fill(0);
    std::size_t bytes = (mpz_sizeinbase(v, 2) + 7) / 8;
    if (mpz_sgn(v) != 0 && bytes <= out.size())
        mpz_export(out.data() + out.size() - bytes, &bytes, 1, 1, 1, 0, v);
}

// x mod m for a 64-bit m and x >= 0. mpz_fdiv_ui takes an unsigned long,
// which has only 32 bits on Windows, so the limbs are folded in here.
std::uint64_t mod_u64(mpz_srcptr x, std::uint64_t m) noexcept
{
    u128 r = 0;
    for (std::size_t i = mpz_size(x); i-- > 0;)
        r = ((r << GMP_NUMB_BITS) | mpz_getlimbn(x, static_cast<mp_size_t>(i))) % m;
    return static_cast<std::uint64_t>(r);
}

// Walks c = 2 t q + 1 for t = t0, t0 + 1, ... and drops candidates with a
// small factor. It keeps c mod each small prime and adds 2q mod that prime
// per step: a step is a few vector additions, no division and no GMP. The
// residues come from one 64-bit residue per group of primes.
class Sieve {
public:
    void start(mpz_srcptr c0, mpz_srcptr step) noexcept
    {
        for (std::size_t g = 0; g < kGroups.count; ++g) {
            const std::uint64_t c_g = mod_u64(c0, kGroups.product[g]);
            const std::uint64_t s_g = mod_u64(step, kGroups.product[g]);
            for (std::size_t i = kGroups.first[g]; i < kGroups.first[g + 1]; ++i) {
                residue_[i] = fast_mod(c_g, i);
                step_[i] = fast_mod(s_g, i);
            }
        }
        residue_e_ = mpz_fdiv_ui(c0, kPublicExponent);
        step_e_ = mpz_fdiv_ui(step, kPublicExponent);
    }
    void advance() noexcept
    {
        for (std::size_t i = 0; i < kSmallPrimeCount; ++i) {
            const std::uint16_t r = static_cast<std::uint16_t>(residue_[i] + step_[i]);
            const std::uint16_t reduced = static_cast<std::uint16_t>(r - kSmallPrimes[i]);
            residue_[i] = reduced < r ? reduced : r; // r - p wraps around when r < p
        }
        residue_e_ += step_e_;
        if (residue_e_ >= kPublicExponent)
            residue_e_ -= kPublicExponent;
    }
    // True when no small prime divides c (c itself being larger than all of them).
    bool passes() const noexcept
    {
        unsigned zero = 0;
        for (std::size_t i = 0; i < kSmallPrimeCount; ++i)
            zero |= residue_[i] == 0;
        return zero == 0;
    }
    // c mod 65537: 1 would make 65537 divide c - 1, 0 makes c composite.
    unsigned long residue_e() const noexcept { return residue_e_; }
    ~Sieve() { secure_wipe(this, sizeof *this); }

private:
    alignas(64) std::array<std::uint16_t, kSmallPrimeCount> residue_{};
    alignas(64) std::array<std::uint16_t, kSmallPrimeCount> step_{};
    unsigned long residue_e_ = 0;
    unsigned long step_e_ = 0;
};

// Working values of one level, wiped when the prime is done.
struct LevelWork {
    SecretInt t_min{256}, t_span{256}, t{256}, step{256}, c{256}, e{256}, y{256}, g{256}, base{64};
};

// One level above: a prime c = 2 t q + 1 in [low, 2^bits) with t drawn from
// `random` (16 bytes), proven by Pocklington's criterion on q.
// `avoid_e`: also c mod 65537 != 1, so that 65537 is invertible mod c - 1.
void next_level(mpz_srcptr q, mpz_srcptr low, unsigned bits, const std::uint8_t* random, bool avoid_e, SecretInt& out,
                ProofLevel* proof, LevelWork& w) noexcept
{
    // t in [ceil((low - 1) / 2q), floor((2^bits - 2) / 2q)].
    mpz_mul_2exp(w.step, q, 1);
    mpz_sub_ui(w.c, low, 1);
    mpz_cdiv_q(w.t_min, w.c, w.step);
    mpz_set_ui(w.c, 0);
    mpz_setbit(w.c, bits);
    mpz_sub_ui(w.c, w.c, 2);
    mpz_fdiv_q(w.t_span, w.c, w.step);
    mpz_sub(w.t_span, w.t_span, w.t_min);
    mpz_add_ui(w.t_span, w.t_span, 1);

    mpz_import(w.t, kTRandom, 1, 1, 1, 0, random);
    mpz_mod(w.t, w.t, w.t_span);
    mpz_add(w.t, w.t, w.t_min);

    Sieve sieve;
    bool fresh = true;
    for (;;) {
        if (fresh) {
            mpz_mul(w.c, w.t, w.step);
            mpz_add_ui(w.c, w.c, 1);
            sieve.start(w.c, w.step);
            fresh = false;
        }
        bool continue_search = false;
        if (sieve.passes() && !(avoid_e && sieve.residue_e() == 1)) {
            // Every value fits two limbs: c < 2^128, 2t < 2^64, q < 2^65.
            mpz_mul(w.c, w.t, w.step);
            mpz_add_ui(w.c, w.c, 1);
            const Montgomery128 mont(to_u128(w.c));
            mpz_mul_2exp(w.e, w.t, 1);
            const u128 e = to_u128(w.e);
            const u128 q_value = to_u128(q);
            // Base 2 first, with doublings: most candidates fail its Fermat
            // test. y = a^((c-1)/q) = a^(2t); a^(c-1) = y^q.
            if (mont.pow2(to_u128(w.c) - 1) != mont.one())
                continue_search = true;
            for (unsigned a = 2; a < 64 && !continue_search; ++a) {
                const u128 y = a == 2 ? mont.pow2(e) : mont.pow(mont.from_small(a), e);
                if (a != 2 && mont.pow(y, q_value) != mont.one())
                    break; // Fermat fails: composite
                from_u128(w.y, mont.to_plain(y));
                mpz_sub_ui(w.y, w.y, 1);
                mpz_gcd(w.g, w.y, w.c);
                if (mpz_cmp_ui(w.g.get(), 1) == 0) {
                    mpz_set(out, w.c);
                    if (proof != nullptr) {
                        store(w.c, proof->prime);
                        store(w.t, proof->t);
                        proof->base = a;
                    }
                    return;
                }
                if (mpz_sgn(w.y.get()) != 0)
                    break; // a proper factor of c
                // a is a q-th power residue: another base decides.
            }
        }
        mpz_add_ui(w.t, w.t, 1);
        sieve.advance();
        // Past the range: wrap to its start (cannot happen twice, primes are dense).
        mpz_sub(w.y, w.t, w.t_min);
        if (mpz_cmp(w.y, w.t_span) >= 0) {
            mpz_set(w.t, w.t_min);
            fresh = true;
        }
    }
}

// A proven 128-bit prime with its two top bits set and p mod 65537 != 1.
void proven_prime(const std::uint8_t* random, SecretInt& p, PrimeProof* proof) noexcept
{
    LevelWork work;
    SecretInt q(128), low(256);
    const std::uint64_t q0 = level0_prime(random);
    mpz_set_ui(q, static_cast<unsigned long>(q0 >> 32));
    mpz_mul_2exp(q, q, 32);
    mpz_add_ui(q, q, static_cast<unsigned long>(q0 & 0xFFFFFFFFu));
    if (proof != nullptr) {
        *proof = {};
        store(q, (*proof)[0].prime);
    }

    mpz_set_ui(low, 0);
    mpz_setbit(low, kLevel1Bits - 1);
    SecretInt q1(128);
    next_level(q, low, kLevel1Bits, random + kLevel0Random, false, q1, proof ? &(*proof)[1] : nullptr, work);

    mpz_set_ui(low, 0);
    mpz_setbit(low, kPrimeBits - 1);
    mpz_setbit(low, kPrimeBits - 2);
    next_level(q1, low, kPrimeBits, random + kLevel0Random + kTRandom, true, p, proof ? &(*proof)[2] : nullptr, work);
}

// Not inlined: its frame and those below it must be gone, and wiped, when
// the callers below return.
[[gnu::noinline]] Status generate(std::span<char, kPublicKeyTextSize> publicKeyText,
                                  std::span<std::uint8_t, kKeyBlobSize> keyBlob, KeyProof* proof) noexcept
{
    // All randomness of a key in one request: a system call costs much on a virtual machine.
    std::array<std::uint8_t, 2 * kPrimeRandom> random{};
    WipeOnExit wipe_random(random);
    SecretInt p(256), q(256), n(512), t(256), dp(256), dq(256), qp(256), e(64);
    do {
        if (const auto ec = platform::fill_random(random)) {
            print_failure(-ec.value());
            secure_wipe(publicKeyText);
            secure_wipe(keyBlob);
            return {Errc::key_generation_failed, "random source failed"};
        }
        proven_prime(random.data(), p, proof ? &proof->p : nullptr);
        proven_prime(random.data() + kPrimeRandom, q, proof ? &proof->q : nullptr);
    } while (mpz_cmp(p, q) == 0);
    if (mpz_cmp(p, q) < 0) {
        mpz_swap(p, q);
        if (proof != nullptr)
            std::swap(proof->p, proof->q);
    }
    mpz_mul(n, p, q);

    mpz_set_ui(e, kPublicExponent);
    mpz_sub_ui(t, p, 1);
    mpz_invert(dp, e, t); // D mod (P-1) is e's inverse mod P-1
    mpz_sub_ui(t, q, 1);
    mpz_invert(dq, e, t);
    mpz_invert(qp, q, p);

    std::array<char, kModulusDigitsMax + 2> text{}; // GMP may ask for one more
    WipeOnExit wipe_text(text);
    mpz_get_str(text.data(), 10, n);
    std::memcpy(publicKeyText.data(), text.data(), std::strlen(text.data()) + 1);

    const auto field = [&](BlobField f) { return keyBlob.subspan(f.offset, f.size); };
    n.write_to(field(kBlobN));
    p.write_to(field(kBlobP));
    q.write_to(field(kBlobQ));
    dp.write_to(field(kBlobDP));
    dq.write_to(field(kBlobDQ));
    qp.write_to(field(kBlobQP));
    return {};
}

} // namespace

Status GenerateDeviceKey(std::span<char, kPublicKeyTextSize> publicKeyText, std::span<std::uint8_t, kKeyBlobSize> keyBlob) noexcept
{
    Status s = generate(publicKeyText, keyBlob, nullptr);
    wipe_dead_stack();
    return s;
}

Status generate_device_key_with_proof(std::span<char, kPublicKeyTextSize> publicKeyText,
                                      std::span<std::uint8_t, kKeyBlobSize> keyBlob, KeyProof& proof) noexcept
{
    Status s = generate(publicKeyText, keyBlob, &proof);
    wipe_dead_stack();
    return s;
}

} // namespace keyloom
