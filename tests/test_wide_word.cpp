// The portable 128-bit word and the 256-bit product of two words against
// GMP, on the values where carries, borrows and shifts across the halves go
// wrong.
#include "big_number.h"
#include "wide_word.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace keyloom {
namespace {

using W = PortableU128;

using test::Big;

// Reduced modulo 2^128, as the word wraps.
std::string text(Big& b)
{
    // The floored remainder turns a negative difference into the value the word wraps to: 0 - 1
    // gives 2^128 - 1. The result goes back into b, so the caller's number is reduced too.
    mpz_fdiv_r_2exp(b.get(), b.get(), 128);
    return b.hex();
}

std::string text(W v)
{
    Big b(v);
    return text(b);
}

const std::vector<W>& samples()
{
    // The values sit beside the 32-bit and 64-bit limits, so that W{~0} + W{1} has to carry into
    // the high half and 2^64 - 1 has to borrow from it.
    static const std::vector<W> values = {
        W{0},
        W{1},
        W{2},
        W{0xFFFFFFFFu},
        W{0x100000000u},
        W{~std::uint64_t{0}},
        W::from_halves(1, 0),
        W::from_halves(1, ~std::uint64_t{0}),
        W::from_halves(0x8000000000000000u, 0),
        W::from_halves(0xC000000000000000u, 1),
        W::from_halves(~std::uint64_t{0}, ~std::uint64_t{0}),
        W::from_halves(0x0123456789ABCDEFu, 0xFEDCBA9876543210u),
        W::from_halves(0, 0x00000001FFFFFFFFu),
        W::from_halves(0x2, 0xFFFFFFFF00000001u),
    };
    return values;
}

TEST(PortableWord, ArithmeticMatchesGmpModulo2To128)
{
    for (const W a : samples())
        for (const W b : samples()) {
            SCOPED_TRACE(text(a) + " and " + text(b));
            Big x(a), y(b), r;
            mpz_add(r.get(), x.get(), y.get());
            EXPECT_EQ(text(a + b), text(r));
            mpz_sub(r.get(), x.get(), y.get());
            EXPECT_EQ(text(a - b), text(r));
            mpz_mul(r.get(), x.get(), y.get());
            EXPECT_EQ(text(a * b), text(r));
            // Division by zero is undefined for GMP, and zero is among the samples.
            if (b != 0) {
                mpz_fdiv_q(r.get(), x.get(), y.get());
                EXPECT_EQ(text(a / b), text(r));
                mpz_fdiv_r(r.get(), x.get(), y.get());
                EXPECT_EQ(text(a % b), text(r));
            }
            // Only the sign of mpz_cmp has a meaning. x and y still hold their full values here,
            // as text() has reduced nothing but r.
            EXPECT_EQ(a < b, mpz_cmp(x.get(), y.get()) < 0);
            EXPECT_EQ(a == b, mpz_cmp(x.get(), y.get()) == 0);
            mpz_and(r.get(), x.get(), y.get());
            EXPECT_EQ(text(a & b), text(r));
            mpz_ior(r.get(), x.get(), y.get());
            EXPECT_EQ(text(a | b), text(r));
        }
}

TEST(PortableWord, ShiftsAcrossTheHalves)
{
    for (const W a : samples())
        for (const int s : {0, 1, 31, 32, 33, 63, 64, 65, 96, 127}) {
            SCOPED_TRACE(text(a) + " by " + std::to_string(s));
            Big x(a), r;
            // GMP's shift grows past 128 bits, and text() then drops what the word loses: 2^127
            // shifted by 1 is 2^128, which becomes 0.
            mpz_mul_2exp(r.get(), x.get(), static_cast<mp_bitcnt_t>(s));
            EXPECT_EQ(text(a << s), text(r));
            mpz_fdiv_q_2exp(r.get(), x.get(), static_cast<mp_bitcnt_t>(s));
            EXPECT_EQ(text(a >> s), text(r));
        }
}

TEST(PortableWord, WideProductOfTwoWords)
{
    for (const W a : samples())
        for (const W b : samples()) {
            // With the low halves alone the largest product is (2^64 - 1)^2, which is below 2^128,
            // so the reduction in text() cannot hide a wrong high bit.
            Big x(W{a.low()}), y(W{b.low()}), r;
            mpz_mul(r.get(), x.get(), y.get());
            EXPECT_EQ(text(W::mul_wide(a.low(), b.low())), text(r));
        }
}

// In the build's word type, as the device checks compare N with P x Q:
// the carries out of the middle products reach the high word.
TEST(WideWord, ProductOfTwoWordsIn256Bits)
{
    const auto word = [](W v) { return (U128{v.high()} << 64) | U128{v.low()}; };
    const auto portable = [](U128 v) {
        return W::from_halves(static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v));
    };
    for (const W a : samples())
        for (const W b : samples()) {
            SCOPED_TRACE(text(a) + " and " + text(b));
            const U256 product = mul_wide(word(a), word(b));
            Big x(a), y(b), low, high;
            mpz_mul(low.get(), x.get(), y.get());
            // The high half must be taken while low still holds the full 256-bit product;
            // text(low) below cuts it to its lower 128 bits.
            mpz_fdiv_q_2exp(high.get(), low.get(), 128);
            EXPECT_EQ(text(portable(product.high)), text(high));
            EXPECT_EQ(text(portable(product.low)), text(low));
        }
}

} // namespace
} // namespace keyloom
