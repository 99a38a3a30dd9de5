#include "prime_proof.h"

#include "batch_format.h"
#include "montgomery.h"
#include "prime_sieve.h"
#include "secure_memory.h"
#include "wide_word.h"

#include <gmp.h>

#include <iterator>

// A prime q0 below 2^64 is proven by a Miller-Rabin test with a base set
// that is exact below 2^64; then twice c = 2 t q + 1 with the previous prime
// q > sqrt(c) is proven by Pocklington's criterion with one base. One
// exponentiation per candidate that survives sieving, instead of dozens of
// probable-prime rounds on the accepted one.

namespace keyloom {

namespace {

// The levels: q0 in [2^33, 2^34), q1 in [2^64, 2^65), P in [2^127 + 2^126, 2^128).
// q0^2 > q1 and q1^2 > P, as Pocklington's criterion needs.
constexpr unsigned kLevel0Bits = 34;
constexpr unsigned kLevel1Bits = 65;
constexpr std::size_t kLevel0Random = 8;
constexpr std::size_t kTRandom = 16;
static_assert(kPrimeRandomBytes == kLevel0Random + 2 * kTRandom);

std::uint64_t load64(const std::uint8_t* bytes) noexcept
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = (v << 8) | bytes[i];
    return v;
}

U128 load128(const std::uint8_t* bytes) noexcept { return (U128{load64(bytes)} << 64) | load64(bytes + 8); }

void store(U128 v, std::array<std::uint8_t, 16>& out) noexcept
{
    for (std::size_t i = out.size(); i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(v);
        v = v >> 8;
    }
}

void from_u128(mpz_ptr out, U128 v) noexcept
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
// hence for every 64-bit n. The first five alone are exact below
// 2,152,302,898,747 (Jaeschke), which covers level 0's primes below 2^34.
bool is_prime_below_2_64(std::uint64_t n) noexcept
{
    if (n < 2)
        return false;
    static constexpr std::uint64_t kBases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    for (std::uint64_t p : kBases)
        if (n % p == 0)
            return n == p;
    const std::size_t bases = n < 2152302898747u ? 5 : std::size(kBases);
    if (n >= (std::uint64_t{1} << 63))
        return false; // not needed here; the Montgomery form below needs n < 2^63
    const Montgomery64 m(n);
    const std::uint64_t minus_one = n - m.one();
    std::uint64_t d = n - 1;
    int s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    for (std::size_t i = 0; i < bases; ++i) {
        std::uint64_t x = m.pow(m.to(kBases[i]), d);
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
            sieved = c % kSievePrimes[i] == 0;
        if (!sieved && is_prime_below_2_64(c))
            return c;
        c += 2;
    }
}

// The t of one level in walk order: from a random start through
// [t_min, t_max], wrapping to t_min once past the end, stopping at each t
// whose c survives the sieve.
class Walk {
public:
    Walk(const SieveResidues& q, std::uint32_t q_mod_e, std::uint64_t t_min, std::uint64_t t_max, std::uint64_t t,
         bool avoid_e) noexcept
        : q_(q), q_mod_e_(q_mod_e), t_min_(t_min), t_max_(t_max), t_(t), avoid_e_(avoid_e)
    {
        sieve_.start(q_, q_mod_e_, t_);
        passes_ = sieve_.passes();
    }
    // The next survivor, the current t first.
    std::uint64_t next() noexcept
    {
        for (;;) {
            if (moved_) {
                if (t_ == t_max_) {
                    // Past the range: wrap to its start (cannot happen twice, primes are dense).
                    t_ = t_min_;
                    sieve_.start(q_, q_mod_e_, t_);
                    passes_ = sieve_.passes();
                } else {
                    ++t_;
                    passes_ = sieve_.advance();
                }
            }
            moved_ = true;
            // `avoid_e`: also c mod 65537 != 1, so that 65537 is invertible mod c - 1.
            if (passes_ && !(avoid_e_ && sieve_.residue_e() == 1))
                return t_;
        }
    }
    const Sieve& sieve() const noexcept { return sieve_; }

private:
    Sieve sieve_;
    const SieveResidues& q_;
    std::uint32_t q_mod_e_;
    std::uint64_t t_min_, t_max_, t_;
    bool avoid_e_;
    bool passes_ = false;
    bool moved_ = false;
};

// GMP integers of a survivor's proof, kept across candidates.
struct GcdWork {
    SecretInt y{256}, c{256}, g{256};
};

// Pocklington's criterion for c = 2 t q + 1 whose Fermat test to base 2
// passed: the first base a with gcd(a^(2t) - 1, c) = 1 proves c prime. False
// when c turns out composite.
bool prove(const Montgomery128& mont, std::uint64_t t, U128 q, GcdWork& w, ProofLevel* proof) noexcept
{
    const U128 e = U128{t} << 1;
    from_u128(w.c, mont.n());
    for (unsigned a = 2; a < 64; ++a) {
        // y = a^((c-1)/q) = a^(2t); a^(c-1) = y^q.
        const U128 y = a == 2 ? mont.pow2(e) : mont.pow(mont.from_small(a), e);
        if (a != 2 && mont.pow(y, q) != mont.one())
            return false; // Fermat fails: composite
        from_u128(w.y, mont.to_plain(y));
        mpz_sub_ui(w.y, w.y, 1);
        mpz_gcd(w.g, w.y, w.c);
        if (mpz_cmp_ui(w.g.get(), 1) == 0) {
            if (proof != nullptr) {
                store(mont.n(), proof->prime);
                store(t, proof->t);
                proof->base = a;
            }
            return true;
        }
        if (mpz_sgn(w.y.get()) != 0)
            return false; // a proper factor of c
        // a is a q-th power residue: another base decides.
    }
    return false;
}

// One level above q: the first survivor c = 2 t q + 1 in [low, 2^bits) that
// is proven prime, walking t from one drawn from `random` (16 bytes). Its
// residues go to `c_residues` unless null. Survivors are tested two at a
// time, in walk order, so the first that holds is the same as one by one.
U128 next_level(U128 q, const SieveResidues& q_residues, U128 low, unsigned bits, const std::uint8_t* random,
                bool avoid_e, ProofLevel* proof, SieveResidues* c_residues, GcdWork& w) noexcept
{
    // t in [ceil((low - 1) / 2q), floor((2^bits - 2) / 2q)]; every c fits 128
    // bits and every t 64.
    const U128 step = q << 1;
    const U128 t_min = (low - 1 + step - 1) / step;
    const U128 t_max = ((bits < 128 ? U128{1} << bits : U128{0}) - 2) / step;
    const U128 t = load128(random) % (t_max - t_min + 1) + t_min;

    Walk walk(q_residues, mod_small(q, static_cast<std::uint32_t>(kPublicExponent)), static_cast<std::uint64_t>(t_min),
              static_cast<std::uint64_t>(t_max), static_cast<std::uint64_t>(t), avoid_e);
    SieveResidues first_residues;
    WipeOnExit wipe_residues(first_residues);
    for (;;) {
        const std::uint64_t t1 = walk.next();
        if (c_residues != nullptr)
            walk.sieve().residues(first_residues);
        const std::uint64_t t2 = walk.next();
        const Montgomery128 m1(U128{t1} * step + 1), m2(U128{t2} * step + 1);
        U128 f1, f2;
        // Base 2 first, with doublings: most candidates fail its Fermat test.
        Montgomery128::pow2_pair(m1, m1.n() - 1, f1, m2, m2.n() - 1, f2);
        if (f1 == m1.one() && prove(m1, t1, q, w, proof)) {
            if (c_residues != nullptr)
                *c_residues = first_residues;
            return m1.n();
        }
        if (f2 == m2.one() && prove(m2, t2, q, w, proof)) {
            if (c_residues != nullptr)
                walk.sieve().residues(*c_residues);
            return m2.n();
        }
    }
}

} // namespace

void proven_prime(std::span<const std::uint8_t, kPrimeRandomBytes> random, SecretInt& p, PrimeProof* proof) noexcept
{
    GcdWork work;
    SieveResidues q0_residues, q1_residues;
    WipeOnExit wipe_q0(q0_residues);
    WipeOnExit wipe_q1(q1_residues);
    const std::uint64_t q0 = level0_prime(random.data());
    if (proof != nullptr) {
        *proof = {};
        store(q0, (*proof)[0].prime);
    }
    sieve_residues(q0, q0_residues);
    const U128 q1 = next_level(q0, q0_residues, U128{1} << (kLevel1Bits - 1), kLevel1Bits, random.data() + kLevel0Random,
                               false, proof ? &(*proof)[1] : nullptr, &q1_residues, work);
    const U128 prime = next_level(q1, q1_residues, U128{3} << (kPrimeBits - 2), kPrimeBits,
                                  random.data() + kLevel0Random + kTRandom, true, proof ? &(*proof)[2] : nullptr, nullptr,
                                  work);
    from_u128(p, prime);
}

} // namespace keyloom
