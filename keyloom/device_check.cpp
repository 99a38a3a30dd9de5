#include "device_check.h"

#include "batch_format.h"
#include "hex_codec.h"
#include "probable_prime.h"
#include "secret_int.h"
#include "secure_memory.h"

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

U128 prime_value(std::span<const std::uint8_t> big_endian) noexcept
{
    U128 v{0};
    for (std::uint8_t b : big_endian)
        v = (v << 8) | U128{b};
    return v;
}

// The arithmetic of one key; true when N = P x Q.
bool check_key(const KeyBlob& blob, DeviceResult& out)
{
    SecretInt n, p, q, dp, dq, qp, t, m;
    n.assign(field_of(blob, kBlobN));
    p.assign(field_of(blob, kBlobP));
    q.assign(field_of(blob, kBlobQ));
    dp.assign(field_of(blob, kBlobDP));
    dq.assign(field_of(blob, kBlobDQ));
    qp.assign(field_of(blob, kBlobQP));

    if (mpz_sizeinbase(n, 2) != kModulusBits) {
        out.add(false, Check::key_size, "N is not a 256-bit number");
        return false;
    }
    bool ok = true;
    if (mpz_sizeinbase(p, 2) != kPrimeBits || mpz_sizeinbase(q, 2) != kPrimeBits) {
        out.add(false, Check::key_size, "P or Q is not a 128-bit number");
        ok = false;
    }
    mpz_mul(t, p, q);
    const bool product = mpz_cmp(t, n) == 0;
    if (!product) {
        out.add(false, Check::modulus, "N is not P x Q");
        ok = false;
    }
    if (mpz_cmp(p, q) <= 0) {
        out.add(false, Check::factor_order, "P is not greater than Q");
        ok = false;
    }
    bool not_prime = false;
    if (!is_probable_prime(prime_value(field_of(blob, kBlobP)))) {
        out.add(false, Check::not_prime, "P is not a probable prime");
        not_prime = true;
    }
    if (!is_probable_prime(prime_value(field_of(blob, kBlobQ)))) {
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

    // DP and DQ are e's inverses modulo P-1 and Q-1, QP is Q's inverse modulo P.
    const auto inverse_ok = [&](mpz_srcptr value, mpz_srcptr modulus, mpz_srcptr times) {
        if (mpz_cmp(value, modulus) >= 0)
            return false;
        mpz_mul(t, value, times);
        mpz_mod(t, t, modulus);
        return mpz_cmp_ui(t.get(), 1) == 0;
    };
    SecretInt e;
    mpz_set_ui(e, kPublicExponent);
    mpz_sub_ui(m, p, 1);
    if (!inverse_ok(dp, m, e))
        out.add(false, Check::crt, "DP is not 65537^-1 mod (P - 1)");
    mpz_sub_ui(m, q, 1);
    if (!inverse_ok(dq, m, e))
        out.add(false, Check::crt, "DQ is not 65537^-1 mod (Q - 1)");
    if (!inverse_ok(qp, p, q))
        out.add(false, Check::crt, "QP is not Q^-1 mod P");
    return true;
}

// One data line of privateKeys.csv: identifier field, comma, KeyBlob in hex.
// Returns N in decimal for the comparison with publicKeys.csv.
std::optional<std::string> check_private_line(std::string_view text, DeviceResult& out)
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
    SecretInt modulus;
    modulus.assign(n);
    std::array<char, kModulusDigitsMax + 2> decimal{};
    if (mpz_sizeinbase(modulus, 10) > kModulusDigitsMax)
        return std::string(); // N's width is checked above; matches no public text
    mpz_get_str(decimal.data(), 10, modulus);
    return std::string(decimal.data());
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
    std::optional<std::string> decimal;
    if (private_line != nullptr)
        decimal = check_private_line(*private_line, out);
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
    else if (decimal && public_modulus != *decimal)
        out.add(true, Check::public_key_mismatch, "public key is not the modulus N of the same line of privateKeys.csv");
    return out;
}

} // namespace keyloom
