// Generated keys checked by their relations (GMP) and by an independent
// RSA implementation (mbed TLS).
#include "device_key.h"
#include "exports/last_message.h"
#include "keyloom.h"
#include "platform/random.h"

#include <gmp.h>
#include <gtest/gtest.h>
#include <mbedtls/bignum.h>
#include <mbedtls/rsa.h>
#include <mbedtls/rsa_internal.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <sys/random.h>

namespace keyloom {
namespace {

struct Key {
    PublicKeyText text{};
    KeyBlob blob{};
};

Key generate()
{
    Key k;
    EXPECT_TRUE(GenerateDeviceKey(k.text, k.blob).ok());
    return k;
}

// A GMP integer read from a big-endian field of the blob.
class Field {
public:
    Field(const KeyBlob& blob, std::size_t offset, std::size_t width)
    {
        mpz_init(v_);
        mpz_import(v_, width, 1, 1, 1, 0, blob.data() + offset);
    }
    ~Field() { mpz_clear(v_); }
    operator mpz_srcptr() const { return v_; }

private:
    mpz_t v_;
};

int oracle_rng(void*, unsigned char* out, size_t len)
{
    return ::getrandom(out, len, 0) == static_cast<ssize_t>(len) ? 0 : -1;
}

TEST(DeviceKey, FieldsHaveFullWidthAndTheRsaRelationsHold)
{
    for (int i = 0; i < 50; ++i) {
        const Key k = generate();
        ASSERT_GE(k.blob[0], 0x80) << "N must have 256 bits";
        ASSERT_GE(k.blob[32], 0xC0) << "P has its two top bits set";
        ASSERT_GE(k.blob[48], 0xC0) << "Q has its two top bits set";

        Field n(k.blob, 0, 32), p(k.blob, 32, 16), q(k.blob, 48, 16);
        Field dp(k.blob, 64, 16), dq(k.blob, 80, 16), qp(k.blob, 96, 16);
        ASSERT_GT(mpz_cmp(p, q), 0);
        mpz_t t, m;
        mpz_inits(t, m, nullptr);
        mpz_mul(t, p, q);
        EXPECT_EQ(mpz_cmp(t, n), 0);
        EXPECT_EQ(mpz_sizeinbase(n, 2), 256u);
        for (auto [d, prime] : {std::pair<mpz_srcptr, mpz_srcptr>{dp, p}, {dq, q}}) {
            mpz_sub_ui(m, prime, 1);
            mpz_mul_ui(t, d, 65537);
            mpz_mod(t, t, m);
            EXPECT_EQ(mpz_cmp_ui(t, 1), 0);
            mpz_gcd_ui(t, m, 65537);
            EXPECT_EQ(mpz_cmp_ui(t, 1), 0);
        }
        mpz_mul(t, qp, q);
        mpz_mod(t, t, p);
        EXPECT_EQ(mpz_cmp_ui(t, 1), 0);

        // The public text is N in decimal: 77 or 78 digits, no leading zero.
        const std::string text(k.text.data());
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
        ASSERT_EQ(mbedtls_rsa_import_raw(&rsa, k.blob.data(), 32, k.blob.data() + 32, 16, k.blob.data() + 48, 16,
                                         nullptr, 0, e, sizeof e),
                  0);
        ASSERT_EQ(mbedtls_rsa_complete(&rsa), 0);
        EXPECT_EQ(mbedtls_rsa_check_privkey(&rsa), 0);

        // Our CRT values against the private exponent the oracle derived.
        mbedtls_mpi p, q, d, dp, dq, qp;
        for (auto* x : {&p, &q, &d, &dp, &dq, &qp})
            mbedtls_mpi_init(x);
        ASSERT_EQ(mbedtls_rsa_export(&rsa, nullptr, &p, &q, &d, nullptr), 0);
        mbedtls_mpi_read_binary(&dp, k.blob.data() + 64, 16);
        mbedtls_mpi_read_binary(&dq, k.blob.data() + 80, 16);
        mbedtls_mpi_read_binary(&qp, k.blob.data() + 96, 16);
        EXPECT_EQ(mbedtls_rsa_validate_crt(&p, &q, &d, &dp, &dq, &qp), 0);
        EXPECT_EQ(mbedtls_mpi_is_prime_ext(&p, 40, oracle_rng, nullptr), 0);
        EXPECT_EQ(mbedtls_mpi_is_prime_ext(&q, 40, oracle_rng, nullptr), 0);

        unsigned char message[32], signature[32], back[32];
        oracle_rng(nullptr, message, sizeof message);
        message[0] = 0x01; // below N
        ASSERT_EQ(mbedtls_rsa_private(&rsa, oracle_rng, nullptr, message, signature), 0);
        ASSERT_EQ(mbedtls_rsa_public(&rsa, signature, back), 0);
        EXPECT_EQ(std::memcmp(message, back, sizeof message), 0);

        for (auto* x : {&p, &q, &d, &dp, &dq, &qp})
            mbedtls_mpi_free(x);
        mbedtls_rsa_free(&rsa);
    }
}

TEST(DeviceKey, ConsecutiveKeysDiffer)
{
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i)
        seen.insert(std::string(generate().text.data()));
    EXPECT_EQ(seen.size(), 20u);
}

std::error_code failing_source(std::span<std::uint8_t>) noexcept { return std::make_error_code(std::errc::io_error); }

class FailingRandom : public testing::Test {
protected:
    void SetUp() override { platform::set_random_source(&failing_source); }
    void TearDown() override { platform::set_random_source(nullptr); }
};

TEST_F(FailingRandom, GenerationReportsFailureAndLeavesNoKey)
{
    Key k;
    k.blob.fill(0x5A);
    testing::internal::CaptureStdout();
    const Status s = GenerateDeviceKey(k.text, k.blob);
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.code(), Errc::key_generation_failed);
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
    EXPECT_STREQ(text, "untouched");
    EXPECT_STREQ(RSA_GetLastError(), "Generate key pair failed!");
}

TEST(GeneratePairKey, NullPointersAreRefusedSilently)
{
    char text[KEYLOOM_PUBLIC_KEY_TEXT_SIZE] = "keep";
    unsigned char blob[KEYLOOM_KEY_BLOB_SIZE] = {1, 2, 3};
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
    mpz_t a, b;
    mpz_init_set_str(a, text, 10);
    mpz_init(b);
    mpz_import(b, 32, 1, 1, 1, 0, blob);
    EXPECT_EQ(mpz_cmp(a, b), 0);
    mpz_clears(a, b, nullptr);
}

} // namespace
} // namespace keyloom
