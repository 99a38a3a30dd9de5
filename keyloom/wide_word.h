#pragma once

// 128-bit unsigned words for key generation's arithmetic. The compiler's
// own type where it has one; otherwise (32-bit targets, or a build with
// KEYLOOM_PORTABLE_WORDS) a pair of 64-bit halves with the same operators,
// so the algorithms above are written once. Values wrap modulo 2^128.
// Below them, the 256-bit product of two words that the device checks use.

#include <bit>
#include <compare>
#include <concepts>
#include <cstdint>

namespace keyloom {

class PortableU128 {
public:
    constexpr PortableU128() noexcept = default;
    // Implicit, as the built-in type converts from its narrower words.
    constexpr PortableU128(std::uint64_t low) noexcept : lo_(low) {}
    static constexpr PortableU128 from_halves(std::uint64_t high, std::uint64_t low) noexcept
    {
        PortableU128 v;
        v.hi_ = high;
        v.lo_ = low;
        return v;
    }
    // The low bits, as a cast of the built-in type gives them.
    template <std::unsigned_integral T>
    constexpr explicit operator T() const noexcept
    {
        return static_cast<T>(lo_);
    }
    constexpr std::uint64_t high() const noexcept { return hi_; }
    constexpr std::uint64_t low() const noexcept { return lo_; }

    // The full product of two 64-bit words, from four 32-bit products.
    static constexpr PortableU128 mul_wide(std::uint64_t a, std::uint64_t b) noexcept
    {
        constexpr std::uint64_t kHalf = 0xFFFFFFFFu;
        const std::uint64_t a0 = a & kHalf, a1 = a >> 32, b0 = b & kHalf, b1 = b >> 32;
        const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const std::uint64_t mid = (p00 >> 32) + (p01 & kHalf) + (p10 & kHalf); // < 3 * 2^32
        return from_halves(p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & kHalf));
    }

    friend constexpr PortableU128 operator+(PortableU128 a, PortableU128 b) noexcept
    {
        const std::uint64_t low = a.lo_ + b.lo_;
        return from_halves(a.hi_ + b.hi_ + (low < a.lo_ ? 1 : 0), low);
    }
    friend constexpr PortableU128 operator-(PortableU128 a, PortableU128 b) noexcept
    {
        return from_halves(a.hi_ - b.hi_ - (a.lo_ < b.lo_ ? 1 : 0), a.lo_ - b.lo_);
    }
    friend constexpr PortableU128 operator*(PortableU128 a, PortableU128 b) noexcept
    {
        PortableU128 r = mul_wide(a.lo_, b.lo_);
        r.hi_ += a.lo_ * b.hi_ + a.hi_ * b.lo_;
        return r;
    }
    friend constexpr PortableU128 operator/(PortableU128 a, PortableU128 b) noexcept { return divide(a, b, false); }
    friend constexpr PortableU128 operator%(PortableU128 a, PortableU128 b) noexcept { return divide(a, b, true); }

    friend constexpr PortableU128 operator&(PortableU128 a, PortableU128 b) noexcept { return from_halves(a.hi_ & b.hi_, a.lo_ & b.lo_); }
    friend constexpr PortableU128 operator|(PortableU128 a, PortableU128 b) noexcept { return from_halves(a.hi_ | b.hi_, a.lo_ | b.lo_); }
    friend constexpr PortableU128 operator^(PortableU128 a, PortableU128 b) noexcept { return from_halves(a.hi_ ^ b.hi_, a.lo_ ^ b.lo_); }
    friend constexpr PortableU128 operator~(PortableU128 a) noexcept { return from_halves(~a.hi_, ~a.lo_); }

    // Shift counts from 0 to 127, as for the built-in type.
    friend constexpr PortableU128 operator<<(PortableU128 a, int s) noexcept
    {
        if (s == 0)
            return a;
        if (s >= 64)
            return from_halves(a.lo_ << (s - 64), 0);
        return from_halves((a.hi_ << s) | (a.lo_ >> (64 - s)), a.lo_ << s);
    }
    friend constexpr PortableU128 operator>>(PortableU128 a, int s) noexcept
    {
        if (s == 0)
            return a;
        if (s >= 64)
            return from_halves(0, a.hi_ >> (s - 64));
        return from_halves(a.hi_ >> s, (a.lo_ >> s) | (a.hi_ << (64 - s)));
    }

    // The high half first, so the default order is the numeric one.
    friend constexpr bool operator==(const PortableU128&, const PortableU128&) noexcept = default;
    friend constexpr std::strong_ordering operator<=>(const PortableU128&, const PortableU128&) noexcept = default;

private:
    // Schoolbook division by bits from the dividend's highest set bit: only
    // set-up steps of key generation divide, never its inner loops.
    static constexpr PortableU128 divide(PortableU128 a, PortableU128 b, bool remainder) noexcept
    {
        if (a.hi_ == 0 && b.hi_ == 0)
            return remainder ? a.lo_ % b.lo_ : a.lo_ / b.lo_;
        PortableU128 q, r;
        const int top = a.hi_ != 0 ? 127 - std::countl_zero(a.hi_) : 63 - std::countl_zero(a.lo_);
        for (int i = top; i >= 0; --i) {
            const bool carry = (r.hi_ >> 63) != 0; // r may exceed 2^127 when b does
            r = (r << 1) | ((a >> i).lo_ & 1);
            if (carry || r >= b) {
                r = r - b;
                q = q | (PortableU128{1} << i);
            }
        }
        return remainder ? r : q;
    }

    std::uint64_t hi_ = 0;
    std::uint64_t lo_ = 0;
};

#if defined(__SIZEOF_INT128__) && !defined(KEYLOOM_PORTABLE_WORDS)
__extension__ using U128 = unsigned __int128;
#else
using U128 = PortableU128;
#endif

// A number below 2^256 as its high and low words: the product of two words,
// as when a device's N is compared with P x Q.
struct U256 {
    U128 high{0};
    U128 low{0};
    friend constexpr bool operator==(const U256&, const U256&) noexcept = default;
};

// The full product of two words, from four products of their 64-bit halves.
constexpr U256 mul_wide(U128 a, U128 b) noexcept
{
    const auto lo = [](U128 v) { return static_cast<std::uint64_t>(v); };
    const auto hi = [](U128 v) { return static_cast<std::uint64_t>(v >> 64); };
    const U128 a0b0 = U128{lo(a)} * lo(b);
    const U128 a0b1 = U128{lo(a)} * hi(b);
    const U128 a1b0 = U128{hi(a)} * lo(b);
    const U128 a1b1 = U128{hi(a)} * hi(b);
    const U128 middle = U128{hi(a0b0)} + lo(a0b1) + lo(a1b0);
    return {a1b1 + hi(a0b1) + hi(a1b0) + hi(middle), (middle << 64) | U128{lo(a0b0)}};
}

} // namespace keyloom
