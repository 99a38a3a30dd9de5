// Generated keys checked by their relations (GMP) and by an independent
// RSA implementation (mbed TLS).
#include "device_key.h"
#include "exports/last_message.h"
#include "keyloom.h"
#include "platform/test_seams.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <mbedtls/rsa_internal.h>
#include <mbedtls/sha256.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <set>
#include <sstream>
#include <string>
#include <sys/random.h>

namespace keyloom {
namespace {

// The blob holds big-endian fields back to back: N in bytes 0 to 31, then 16 bytes each for P at
// 32, Q at 48, the two CRT exponents at 64 and 80, and the inverse of Q modulo P at 96.
struct Key {
    PublicKeyText text{};
    KeyBlob blob{};
};

// A failed generation is recorded but does not stop the caller, which goes on with whatever the
// key then holds.
Key generate()
{
    Key k;
    EXPECT_TRUE(GenerateDeviceKey(k.text, k.blob).ok());
    return k;
}

// A GMP integer read from a big-endian field of the blob.
class Field {
public:
    // The range from offset to offset + width must lie within the blob, as nothing checks it here.
    // The import reads single bytes, most significant first, and uses all eight bits of each.
    Field(const KeyBlob& blob, std::size_t offset, std::size_t width)
    {
        mpz_init(v_);
        mpz_import(v_, width, 1, 1, 1, 0, blob.data() + offset);
    }
    // The object owns the memory of its number, so it is passed on by pointer and not copied; a
    // copy would free the same memory twice.
    ~Field() { mpz_clear(v_); }
    // Lets a Field stand wherever GMP reads a number. The pointer is valid only while the Field
    // lives; a temporary in an argument list lasts until the call returns.
    operator mpz_srcptr() const { return v_; }

private:
    mpz_t v_;
};

// Random callback in the form mbed TLS expects, with 0 for success. It asks the kernel directly,
// so the source set by platform::set_random_source() has no part in it. A short read counts as a
// failure, since the rest of the buffer would not be random.
int oracle_rng(void*, unsigned char* out, size_t len)
{
    return ::getrandom(out, len, 0) == static_cast<ssize_t>(len) ? 0 : -1;
}

TEST(DeviceKey, FieldsHaveFullWidthAndTheRsaRelationsHold)
{
    for (int i = 0; i < 50; ++i) {
        const Key k = generate();
        ASSERT_GE(k.blob[0], 0x80) << "N must have 256 bits";
        // With their two top bits set both primes are at least 0.75 * 2^128, so their product is
        // at least 0.5625 * 2^256. That is above 2^255, which is why N has its full 256 bits.
        ASSERT_GE(k.blob[32], 0xC0) << "P has its two top bits set";
        ASSERT_GE(k.blob[48], 0xC0) << "Q has its two top bits set";

        Field n(k.blob, 0, 32), p(k.blob, 32, 16), q(k.blob, 48, 16);
        Field dp(k.blob, 64, 16), dq(k.blob, 80, 16), qp(k.blob, 96, 16);
        // P must be the larger prime: the last field is the inverse of Q modulo P, and a swapped
        // pair would break that relation.
        ASSERT_GT(mpz_cmp(p, q), 0);
        mpz_t t, m;
        mpz_inits(t, m, nullptr);
        mpz_mul(t, p, q);
        EXPECT_EQ(mpz_cmp(t, n), 0);
        EXPECT_EQ(mpz_sizeinbase(n, 2), 256u);
        // Each CRT exponent d must satisfy d * 65537 = 1 modulo its prime less one. The gcd shows
        // that 65537 shares no factor with that modulus, without which no such d exists.
        for (auto [d, prime] : {std::pair<mpz_srcptr, mpz_srcptr>{dp, p}, {dq, q}}) {
            mpz_sub_ui(m, prime, 1);
            mpz_mul_ui(t, d, 65537);
            mpz_mod(t, t, m);
            EXPECT_EQ(mpz_cmp_ui(t, 1), 0);
            mpz_gcd_ui(t, m, 65537);
            EXPECT_EQ(mpz_cmp_ui(t, 1), 0);
        }
        // The inverse lets a CRT computation join its two halves, so qp * Q must leave 1 modulo P.
        mpz_mul(t, qp, q);
        mpz_mod(t, t, p);
        EXPECT_EQ(mpz_cmp_ui(t, 1), 0);

        // The public text is N in decimal: 77 or 78 digits, no leading zero.
        const std::string text(k.text.data());
        // N lies between 2^255, about 5.79 * 10^76 with 77 digits, and 2^256, about 1.16 * 10^77
        // with 78 digits, so both lengths are right.
        EXPECT_TRUE(text.size() == 77 || text.size() == 78) << text;
        EXPECT_NE(text[0], '0');
        EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
        mpz_set_str(t, text.c_str(), 10);
        EXPECT_EQ(mpz_cmp(t, n), 0);
        mpz_clears(t, m, nullptr);
    }
}

TEST(DeviceKey, IndependentImplementationAcceptsTheKeys)
{
    const unsigned char e[] = {0x01, 0x00, 0x01};
    for (int i = 0; i < 20; ++i) {
        const Key k = generate();
        mbedtls_rsa_context rsa;
        mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, 0);
        // Only N, P, Q and the public exponent 65537 go in; the private exponent is left null so
        // that the next call has to derive it independently of the generator.
        ASSERT_EQ(mbedtls_rsa_import_raw(&rsa, k.blob.data(), 32, k.blob.data() + 32, 16, k.blob.data() + 48, 16,
                                         nullptr, 0, e, sizeof e),
                  0);
        ASSERT_EQ(mbedtls_rsa_complete(&rsa), 0);
        EXPECT_EQ(mbedtls_rsa_check_privkey(&rsa), 0);

        // Our CRT values against the private exponent the oracle derived.
        mbedtls_mpi p, q, d, dp, dq, qp;
        for (auto* x : {&p, &q, &d, &dp, &dq, &qp})
            mbedtls_mpi_init(x);
        // The null arguments skip N and E; only P, Q and the derived D are needed to judge the CRT
        // values.
        ASSERT_EQ(mbedtls_rsa_export(&rsa, nullptr, &p, &q, &d, nullptr), 0);
        mbedtls_mpi_read_binary(&dp, k.blob.data() + 64, 16);
        mbedtls_mpi_read_binary(&dq, k.blob.data() + 80, 16);
        mbedtls_mpi_read_binary(&qp, k.blob.data() + 96, 16);
        EXPECT_EQ(mbedtls_rsa_validate_crt(&p, &q, &d, &dp, &dq, &qp), 0);
        // Forty rounds with random bases; the return value 0 means that no round showed the number
        // to be composite.
        EXPECT_EQ(mbedtls_mpi_is_prime_ext(&p, 40, oracle_rng, nullptr), 0);
        EXPECT_EQ(mbedtls_mpi_is_prime_ext(&q, 40, oracle_rng, nullptr), 0);

        unsigned char message[32], signature[32], back[32];
        oracle_rng(nullptr, message, sizeof message);
        message[0] = 0x01; // below N
        // Works on the bare number without padding, so the input must be below N: its first byte
        // is 1 while that of N is at least 0x80. The public operation must then undo the private
        // one exactly.
        ASSERT_EQ(mbedtls_rsa_private(&rsa, oracle_rng, nullptr, message, signature), 0);
        ASSERT_EQ(mbedtls_rsa_public(&rsa, signature, back), 0);
        EXPECT_EQ(std::memcmp(message, back, sizeof message), 0);

        for (auto* x : {&p, &q, &d, &dp, &dq, &qp})
            mbedtls_mpi_free(x);
        mbedtls_rsa_free(&rsa);
    }
}

// An independent re-check of the proof of one prime: level 0 by trial
// division, each level above by every condition of Pocklington's criterion.
void check_proof(const PrimeProof& proof, mpz_srcptr prime)
{
    // In the loop c is the number to be proved and q the prime proved one level below it. A failed
    // ASSERT leaves this function only, and the calling test continues.
    mpz_t c, q, t, a, x, g;
    mpz_inits(c, q, t, a, x, g, nullptr);
    mpz_import(q, 16, 1, 1, 1, 0, proof[0].prime.data());
    // At most 39 bits keep the square root below 741456, so trial division by every number up to
    // it stays quick.
    ASSERT_LT(mpz_sizeinbase(q, 2), 40u);
    ASSERT_GT(mpz_cmp_ui(q, 1), 0);
    mpz_sqrt(x, q);
    for (unsigned long d = 2; mpz_cmp_ui(x, d) >= 0; ++d)
        ASSERT_FALSE(mpz_divisible_ui_p(q, d)) << "level 0 has the factor " << d;
    for (std::size_t level = 1; level < kProofLevels; ++level) {
        SCOPED_TRACE(level);
        mpz_import(c, 16, 1, 1, 1, 0, proof[level].prime.data());
        mpz_import(t, 16, 1, 1, 1, 0, proof[level].t.data());
        mpz_set_ui(a, proof[level].base);
        mpz_mul(x, t, q); // c = 2 t q + 1
        mpz_mul_2exp(x, x, 1);
        mpz_add_ui(x, x, 1);
        ASSERT_EQ(mpz_cmp(x, c), 0);
        // This makes the proof complete. If c were composite, it would have a prime factor r no
        // larger than its square root. The two power conditions below force r to be 1 modulo q,
        // hence larger than q, and q is already above that root.
        mpz_mul(x, q, q); // q > sqrt(c)
        ASSERT_GT(mpz_cmp(x, c), 0);
        ASSERT_GE(proof[level].base, 2u);
        mpz_sub_ui(x, c, 1); // a^(c-1) = 1 (mod c)
        mpz_powm(x, a, x, c);
        ASSERT_EQ(mpz_cmp_ui(x, 1), 0);
        mpz_sub_ui(x, c, 1); // gcd(a^((c-1)/q) - 1, c) = 1
        // The division leaves no remainder, because c - 1 = 2 t q was checked above; the exponent
        // becomes 2 t.
        mpz_divexact(x, x, q);
        mpz_powm(x, a, x, c);
        mpz_sub_ui(x, x, 1);
        mpz_gcd(g, x, c);
        ASSERT_EQ(mpz_cmp_ui(g, 1), 0);
        // The number just proved becomes the known prime for the next level, so the levels must be
        // checked from the bottom up.
        mpz_set(q, c);
    }
    EXPECT_EQ(mpz_cmp(q, prime), 0) << "the proof ends at the key's prime";
    // A second opinion that does not use the proof: GMP returns 0 for a composite number.
    EXPECT_GT(mpz_probab_prime_p(prime, 50), 0);
    mpz_clears(c, q, t, a, x, g, nullptr);
}

TEST(DeviceKey, PrimesCarryProofsThatHold)
{
    for (int i = 0; i < 40; ++i) {
        // A fresh key and proof for each round. The inner blocks end each trace label, so a
        // failure in the proof of Q is not also marked with P.
        Key k;
        KeyProof proof;
        ASSERT_TRUE(generate_device_key_with_proof(k.text, k.blob, proof).ok());
        {
            SCOPED_TRACE("P");
            check_proof(proof.p, Field(k.blob, 32, 16));
        }
        {
            SCOPED_TRACE("Q");
            check_proof(proof.q, Field(k.blob, 48, 16));
        }
    }
}

// The bits that the construction does not fix are unbiased (within five
// standard deviations), and no prime occurs twice.
TEST(DeviceKey, PrimesAreSpreadAndNeverRepeat)
{
    constexpr int kKeys = 3000;
    std::set<std::string> primes;
    int set_count[4] = {}; // bits 125, 124, 1, 2 of P and Q
    // Bits 127 and 126 are fixed by the size of the primes, and bit 0 is set because they are odd.
    // These four are the nearest neighbours of the fixed bits and would show a bias first.
    constexpr unsigned kBits[4] = {125, 124, 1, 2};
    for (int i = 0; i < kKeys; ++i) {
        const Key k = generate();
        for (const std::size_t offset : {32u, 48u}) {
            primes.insert(std::string(reinterpret_cast<const char*>(k.blob.data() + offset), 16));
            const Field f(k.blob, offset, 16);
            for (int b = 0; b < 4; ++b)
                set_count[b] += mpz_tstbit(f, kBits[b]);
            // A remainder of 1 would mean that 65537 divides the prime less one, and then the
            // exponent would have no inverse.
            ASSERT_NE(mpz_fdiv_ui(f, 65537), 1u) << "65537 must be invertible mod P - 1 and Q - 1";
        }
    }
    // A set drops duplicates, so 6000 entries mean that no prime was shared between two keys or
    // within one.
    EXPECT_EQ(primes.size(), 2u * kKeys);
    // Each bit is a fair coin tossed n = 6000 times, with a standard deviation of sqrt(6000) / 2,
    // about 38.7. Five of them are about 193.6, so a count from 2807 to 3193 passes.
    const double n = 2.0 * kKeys;
    for (int b = 0; b < 4; ++b)
        EXPECT_NEAR(set_count[b], n / 2, 5 * std::sqrt(n) / 2) << "bit " << kBits[b];
}

TEST(DeviceKey, ConsecutiveKeysDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i)
        seen.insert(std::string(generate().text.data()));
    EXPECT_EQ(seen.size(), 20u);
}

// Fails at once and leaves the buffer as it was, so a generator that ignored the error would work
// on bytes that are not random.
std::error_code failing_source(std::span<std::uint8_t>) noexcept { return std::make_error_code(std::errc::io_error); }

class FailingRandom : public testing::Test {
protected:
    void SetUp() override { platform::set_random_source(&failing_source); }
    // The source is shared by the whole process, and later tests need one that works.
    void TearDown() override { platform::set_random_source(nullptr); }
};

TEST_F(FailingRandom, GenerationReportsFailureAndLeavesNoKey)
{
    Key k;
    // A pattern other than zero, so the zeros found at the end must have been written by the
    // failing call.
    k.blob.fill(0x5A);
    testing::internal::CaptureStdout();
    const Status s = GenerateDeviceKey(k.text, k.blob);
    // The text may still wait in the stdio buffer; the flush brings it into the capture before
    // that ends.
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.code(), Errc::key_generation_failed);
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the error number after the minus open.
    EXPECT_EQ(out.rfind(" failed\n  ! rsa_gen_key returned -", 0), 0u) << out;
    EXPECT_EQ(k.blob, KeyBlob{});
}

TEST_F(FailingRandom, ExportReturnsFalse)
{
    char text[KEYLOOM_PUBLIC_KEY_TEXT_SIZE] = "untouched";
    unsigned char blob[KEYLOOM_KEY_BLOB_SIZE] = {7};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RSA_GeneratePairKey(text, blob), 0);
    testing::internal::GetCapturedStdout();
    // The export does not touch the caller's text on failure.
    EXPECT_STREQ(text, "untouched");
    EXPECT_STREQ(RSA_GetLastError(), "Generate key pair failed!");
}

// A fixed byte stream in place of the CSPRNG (SplitMix64): the same bytes
// must give the same keys on every build, word size and rework of the
// arithmetic.
std::uint64_t g_stream_state = 0;

// Each output byte takes a full step of the generator and keeps its lowest eight bits. The stream
// therefore does not depend on how requests are split: 3 bytes and then 5 give the same as 8 at
// once.
std::error_code fixed_stream(std::span<std::uint8_t> out) noexcept
{
    for (auto& byte : out) {
        std::uint64_t z = (g_stream_state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        byte = static_cast<std::uint8_t>(z ^ (z >> 31));
    }
    return {};
}

class FixedRandom : public testing::Test {
protected:
    void SetUp() override
    {
        // Restarts the stream, so the keys do not depend on which tests ran before.
        g_stream_state = 0;
        platform::set_random_source(&fixed_stream);
    }
    void TearDown() override { platform::set_random_source(nullptr); }
};

// SHA-256 over the public texts and blobs of 2000 keys from the fixed stream,
// as the generator made them before its arithmetic was reworked: any change
// in the walk, the sieve, the tests or the key assembly shows here.
TEST_F(FixedRandom, KeysAreThoseOfTheReferenceGenerator)
{
    constexpr int kKeys = 2000;
    mbedtls_sha256_context sha;
    mbedtls_sha256_init(&sha);
    // The 0 selects SHA-256 rather than SHA-224.
    ASSERT_EQ(mbedtls_sha256_starts_ret(&sha, 0), 0);
    for (int i = 0; i < kKeys; ++i) {
        Key k;
        ASSERT_TRUE(GenerateDeviceKey(k.text, k.blob).ok());
        const auto* text = reinterpret_cast<const unsigned char*>(k.text.data());
        // The closing zero is hashed too and marks where the text ends, as it may have 77 or 78
        // digits. Bytes of the buffer beyond it stay out of the digest.
        ASSERT_EQ(mbedtls_sha256_update_ret(&sha, text, std::strlen(k.text.data()) + 1), 0);
        ASSERT_EQ(mbedtls_sha256_update_ret(&sha, k.blob.data(), k.blob.size()), 0);
    }
    unsigned char digest[32];
    ASSERT_EQ(mbedtls_sha256_finish_ret(&sha, digest), 0);
    mbedtls_sha256_free(&sha);
    // Two digits for each byte: the width must be set again for every number, and the cast keeps
    // the byte from being printed as a character.
    std::ostringstream hex;
    for (const unsigned char b : digest)
        hex << std::hex << std::setw(2) << std::setfill('0') << static_cast<unsigned>(b);
    // The digest also depends on the number and order of the keys and on how many random bytes
    // each draws, so valid keys made from the stream in another way would fail here as well.
    EXPECT_EQ(hex.str(), "2a1f3bf317d3703df343462050eceda4c57cb0d15c9e2ce2a26b91df0b07de73");
}

TEST(GeneratePairKey, NullPointersAreRefusedSilently)
{
    char text[KEYLOOM_PUBLIC_KEY_TEXT_SIZE] = "keep";
    unsigned char blob[KEYLOOM_KEY_BLOB_SIZE] = {1, 2, 3};
    // Sets a known message first; unlike a failed generation, a null pointer must leave it in
    // place.
    SetLastMessage("earlier");
    EXPECT_EQ(RSA_GeneratePairKey(nullptr, blob), 0);
    EXPECT_EQ(RSA_GeneratePairKey(text, nullptr), 0);
    EXPECT_STREQ(text, "keep");
    EXPECT_EQ(blob[0], 1);
    EXPECT_STREQ(RSA_GetLastError(), "earlier");
}

TEST(GeneratePairKey, WritesTextAndBlobOfOneKey)
{
    char text[KEYLOOM_PUBLIC_KEY_TEXT_SIZE];
    unsigned char blob[KEYLOOM_KEY_BLOB_SIZE];
    ASSERT_EQ(RSA_GeneratePairKey(text, blob), 1);
    // The text read as a decimal number and the first 32 bytes of the blob must be the same N,
    // which shows that both outputs belong to one key.
    mpz_t a, b;
    mpz_init_set_str(a, text, 10);
    mpz_init(b);
    mpz_import(b, 32, 1, 1, 1, 0, blob);
    EXPECT_EQ(mpz_cmp(a, b), 0);
    mpz_clears(a, b, nullptr);
}

} // namespace
} // namespace keyloom
