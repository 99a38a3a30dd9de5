#include "device_check.h"

#include "batch_format.h"
#include "hex_codec.h"
#include "probable_prime.h"
#include "secure_memory.h"
#include "wide_word.h"

#include <algorithm>
#include <cstring>

namespace keyloom {

std::string_view check_name(Check check) noexcept
{
    switch (check) {
    case Check::unreadable: return "unreadable";
    case Check::header: return "header";
    case Check::line_end: return "line_end";
    case Check::line_count: return "line_count";
    case Check::no_devices: return "no_devices";
    case Check::form: return "form";
    case Check::identifier_mismatch: return "identifier_mismatch";
    case Check::public_key_mismatch: return "public_key_mismatch";
    case Check::key_size: return "key_size";
    case Check::modulus: return "modulus";
    case Check::factor_order: return "factor_order";
    case Check::not_prime: return "not_prime";
    case Check::crt: return "crt";
    case Check::duplicate_identifier: return "duplicate_identifier";
    case Check::duplicate_modulus: return "duplicate_modulus";
    case Check::shared_prime: return "shared_prime";
    case Check::foreign_owner: return "foreign_owner";
    case Check::open_mode: return "open_mode";
    case Check::leftover_temporary: return "leftover_temporary";
    case Check::lot_journal: return "lot_journal";
    case Check::untrusted_folder: return "untrusted_folder";
    case Check::foreign_link: return "foreign_link";
    case Check::extra_name: return "extra_name";
    }
    return "unknown";
}

namespace {

// The identifier field: 16 upper-case hex digits naming eight characters of
// the device alphabet, then TAB.
std::optional<std::uint64_t> parse_identifier(std::string_view field, std::string& why)
{
    if (field.size() != kIdFieldSize || field.back() != '\t') {
        why = "deviceId field is not 16 hex digits and a TAB";
        return std::nullopt;
    }
    std::array<std::uint8_t, kDeviceIdChars> chars{};
    if (!hex_decode_strict(field.substr(0, kIdDigits), chars, HexCase::upper)) {
        why = "deviceId field has a character that is not an upper-case hex digit";
        return std::nullopt;
    }
    for (std::uint8_t c : chars)
        if (c == 0 || kDeviceIdAlphabet.find(static_cast<char>(c)) == std::string_view::npos) {
            why = "deviceId does not encode eight characters of the identifier alphabet";
            return std::nullopt;
        }
    std::uint64_t id = 0;
    std::memcpy(&id, chars.data(), sizeof id);
    return id;
}

std::span<const std::uint8_t> field_of(const KeyBlob& blob, BlobField field)
{
    return std::span(blob).subspan(field.offset, field.size);
}

using u64 = std::uint64_t;

u64 lo(U128 v) noexcept { return static_cast<u64>(v); }
u64 hi(U128 v) noexcept { return static_cast<u64>(v >> 64); }

// Every field of the blob fits two or four words: the key's arithmetic is
// done in them, without allocations and so without copies left in freed memory.
U128 word_of(std::span<const std::uint8_t> big_endian) noexcept
{
    U128 v{0};
    for (std::uint8_t b : big_endian)
        v = (v << 8) | U128{b};
    return v;
}

// 2 r mod m for r < m.
U128 doubled(U128 r, U128 m) noexcept
{
    const bool carry = (hi(r) >> 63) != 0;
    r = r << 1;
    return carry || r >= m ? r - m : r;
}

// The key's fields as words, wiped when the check is done.
struct KeyWords {
    U256 n;
    U128 p, q, dp, dq, qp;
};

// The arithmetic of one key; true when N = P x Q.
bool check_key(const KeyBlob& blob, DeviceResult& out)
{
    KeyWords k{};
    WipeOnExit wipe(k);
    k.n = {word_of(field_of(blob, {kBlobN.offset, 16})), word_of(field_of(blob, {kBlobN.offset + 16, 16}))};
    k.p = word_of(field_of(blob, kBlobP));
    k.q = word_of(field_of(blob, kBlobQ));
    k.dp = word_of(field_of(blob, kBlobDP));
    k.dq = word_of(field_of(blob, kBlobDQ));
    k.qp = word_of(field_of(blob, kBlobQP));
    const auto top_bit = [](U128 v) { return (hi(v) >> 63) != 0; };

    if (!top_bit(k.n.high)) {
        out.add(false, Check::key_size, "N is not a 256-bit number");
        return false;
    }
    bool ok = true;
    if (!top_bit(k.p) || !top_bit(k.q)) {
        out.add(false, Check::key_size, "P or Q is not a 128-bit number");
        ok = false;
    }
    const bool product = mul_wide(k.p, k.q) == k.n;
    if (!product) {
        out.add(false, Check::modulus, "N is not P x Q");
        ok = false;
    }
    if (k.p <= k.q) {
        out.add(false, Check::factor_order, "P is not greater than Q");
        ok = false;
    }
    bool not_prime = false;
    const auto [p_prime, q_prime] = are_probable_primes(k.p, k.q);
    if (!p_prime) {
        out.add(false, Check::not_prime, "P is not a probable prime");
        not_prime = true;
    }
    if (!q_prime) {
        out.add(false, Check::not_prime, "Q is not a probable prime");
        not_prime = true;
    }
    ok = ok && !not_prime;
    if (product && !not_prime) {
        Factors f{};
        std::copy_n(field_of(blob, kBlobP).begin(), 16, f.p.begin());
        std::copy_n(field_of(blob, kBlobQ).begin(), 16, f.q.begin());
        out.factors = f;
    }
    if (!ok)
        return product;

    // DP and DQ are e's inverses modulo P-1 and Q-1, QP is Q's inverse
    // modulo P. P and Q are 128-bit primes here, so P-1 and Q-1 have their
    // top bit set; e = 2^16 + 1 takes sixteen doublings and an addition.
    const auto inverse_of_e = [&](U128 value, U128 m) {
        if (value >= m)
            return false;
        U128 r = value;
        for (int i = 0; i < 16; ++i)
            r = doubled(r, m);
        const U128 s = r + value;
        r = s < r || s >= m ? s - m : s;
        return r == U128{1};
    };
    static_assert(kPublicExponent == (1u << 16) + 1);
    if (!inverse_of_e(k.dp, k.p - 1))
        out.add(false, Check::crt, "DP is not 65537^-1 mod (P - 1)");
    if (!inverse_of_e(k.dq, k.q - 1))
        out.add(false, Check::crt, "DQ is not 65537^-1 mod (Q - 1)");
    // QP Q = 1 mod P exactly when QP Q - 1 is a multiple of P; the multiple,
    // below Q, is then (QP Q - 1) P^-1 mod 2^128 (P is odd), which one
    // product confirms.
    const auto inverse_of_q = [&] {
        if (k.qp >= k.p || k.qp == U128{0})
            return false;
        U256 x = mul_wide(k.qp, k.q);
        if (x.low == U128{0})
            x.high = x.high - 1;
        x.low = x.low - 1;
        U128 inverse = k.p; // right in its low 3 bits; each step doubles them
        for (int i = 0; i < 6; ++i)
            inverse = inverse * (U128{2} - k.p * inverse);
        return mul_wide(x.low * inverse, k.p) == x;
    };
    if (!inverse_of_q())
        out.add(false, Check::crt, "QP is not Q^-1 mod P");
    return true;
}

// Whether a decimal text of 77 or 78 digits without a leading zero stands
// for N: the text is read into words, nineteen digits at a time.
bool decimal_is(std::string_view digits, const Modulus& n) noexcept
{
    std::array<u64, 4> value{}; // little-endian words
    for (std::size_t at = 0; at < digits.size();) {
        const std::size_t take = std::min<std::size_t>(19, digits.size() - at);
        u64 chunk = 0;
        u64 scale = 1;
        for (std::size_t i = 0; i < take; ++i) {
            chunk = chunk * 10 + static_cast<u64>(digits[at + i] - '0');
            scale *= 10;
        }
        at += take;
        U128 carry = chunk;
        for (auto& w : value) {
            carry = carry + U128{w} * scale;
            w = lo(carry);
            carry = carry >> 64;
        }
        if (carry != U128{0})
            return false; // 2^256 or more: no N
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
        u64 w = 0;
        for (std::size_t b = 0; b < 8; ++b)
            w = (w << 8) | n[n.size() - 8 * (i + 1) + b];
        if (w != value[i])
            return false;
    }
    return true;
}

// One data line of privateKeys.csv: identifier field, comma, KeyBlob in hex.
// Returns N for the comparison with publicKeys.csv.
std::optional<Modulus> check_private_line(std::string_view text, DeviceResult& out)
{
    std::string why;
    out.private_id = parse_identifier(text.substr(0, std::min(text.size(), kIdFieldSize)), why);
    if (!out.private_id) {
        out.add(false, Check::form, why);
        return std::nullopt;
    }
    if (text.size() != kPrivateLineSize || text[kIdFieldSize] != kCsvSeparator) {
        out.add(false, Check::form,
                "line has " + std::to_string(text.size()) + " characters, expected " + std::to_string(kPrivateLineSize) +
                    " (identifier, comma, 224 hex digits)");
        return std::nullopt;
    }
    KeyBlob blob{};
    WipeOnExit wipe(blob);
    if (!hex_decode_strict(text.substr(kIdFieldSize + 1), blob, HexCase::upper)) {
        out.add(false, Check::form, "privateKey field has a character that is not an upper-case hex digit");
        return std::nullopt;
    }

    Modulus n{};
    std::copy_n(blob.begin() + kBlobN.offset, n.size(), n.begin());
    if (check_key(blob, out))
        out.modulus = n;
    return n;
}

// One data line of publicKeys.csv: identifier field, comma, decimal N, TAB.
std::optional<std::uint64_t> check_public_line(std::string_view text, DeviceResult& out, std::string_view& modulus_text)
{
    std::string why;
    const auto id = parse_identifier(text.substr(0, std::min(text.size(), kIdFieldSize)), why);
    if (!id) {
        out.add(true, Check::form, why);
        return std::nullopt;
    }
    if (text.size() < kIdFieldSize + 2 || text[kIdFieldSize] != kCsvSeparator || text.back() != '\t') {
        out.add(true, Check::form, "line is not identifier, comma, decimal modulus and a TAB");
        return std::nullopt;
    }
    modulus_text = text.substr(kIdFieldSize + 1, text.size() - kIdFieldSize - 2);
    const bool digits = std::all_of(modulus_text.begin(), modulus_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || modulus_text.size() < kModulusDigitsMin || modulus_text.size() > kModulusDigitsMax ||
        modulus_text.front() == '0') {
        out.add(true, Check::form, "secretKey field is not a decimal number of 77 or 78 digits");
        return std::nullopt;
    }
    return id;
}

} // namespace

std::string identifier_text(std::uint64_t id)
{
    std::string text(kDeviceIdChars, '\0');
    std::memcpy(text.data(), &id, kDeviceIdChars);
    return text;
}

DeviceResult check_device(const std::string* private_line, const std::string* public_line)
{
    DeviceResult out;
    std::optional<Modulus> n;
    if (private_line != nullptr)
        n = check_private_line(*private_line, out);
    std::optional<std::uint64_t> public_id;
    std::string_view public_modulus;
    if (public_line != nullptr)
        public_id = check_public_line(*public_line, out, public_modulus);
    if (!out.private_id || !public_id)
        return out;
    if (*out.private_id != *public_id)
        out.add(true, Check::identifier_mismatch,
                "identifier " + identifier_text(*public_id) + " differs from " + identifier_text(*out.private_id) +
                    " on the same line of privateKeys.csv");
    else if (n && !decimal_is(public_modulus, *n))
        out.add(true, Check::public_key_mismatch, "public key is not the modulus N of the same line of privateKeys.csv");
    return out;
}

} // namespace keyloom
