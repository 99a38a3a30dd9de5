#include "device_key.h"

#include "platform/random.h"
#include "secret_int.h"
#include "secure_memory.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <gmp.h>

namespace keyloom {

namespace {

// Miller-Rabin/BPSW assurance: GMP runs Baillie-PSW plus (reps - 24) Miller-Rabin rounds.
constexpr int kPrimalityReps = 44;
constexpr std::size_t kPrimeBytes = 16;
// Odd offsets scanned from one random start before drawing a new one.
constexpr unsigned kWindow = 2048;
constexpr int kMaxWindows = 256;

// Odd primes below 2000 for sieving the candidates of one window.
constexpr auto kSmallPrimes = [] {
    std::array<unsigned, 302> primes{};
    std::size_t n = 0;
    for (unsigned c = 3; n < primes.size(); c += 2) {
        bool prime = true;
        for (unsigned d = 3; d * d <= c; d += 2)
            if (c % d == 0) {
                prime = false;
                break;
            }
        if (prime)
            primes[n++] = c;
    }
    return primes;
}();

void print_failure(int code) noexcept { std::printf(" failed\n  ! rsa_gen_key returned %d\n\n", code); }

// A random 128-bit prime with its two top bits set (so that a product of two
// has exactly 256 bits) and p mod 65537 != 1 (so that e is invertible mod p-1).
int find_prime(SecretInt& p) noexcept
{
    std::array<std::uint8_t, kPrimeBytes> seed{};
    WipeOnExit wipe_seed(seed);
    std::array<unsigned, kSmallPrimes.size()> residues{};
    WipeOnExit wipe_residues(residues);
    SecretInt start(512);

    for (int w = 0; w < kMaxWindows; ++w) {
        if (const auto ec = platform::fill_random(seed))
            return -ec.value();
        seed[0] |= 0xC0;
        seed[kPrimeBytes - 1] |= 0x01;
        mpz_import(start, seed.size(), 1, 1, 1, 0, seed.data());
        for (std::size_t i = 0; i < kSmallPrimes.size(); ++i)
            residues[i] = static_cast<unsigned>(mpz_fdiv_ui(start, kSmallPrimes[i]));
        const unsigned long r_e = mpz_fdiv_ui(start, kPublicExponent);

        for (unsigned k = 0; k < kWindow; ++k) {
            const unsigned offset = 2 * k;
            bool composite = false;
            for (std::size_t i = 0; i < kSmallPrimes.size(); ++i) {
                if ((residues[i] + offset) % kSmallPrimes[i] == 0) {
                    composite = true;
                    break;
                }
            }
            if (composite || (r_e + offset) % kPublicExponent == 1)
                continue;
            mpz_add_ui(p, start, offset);
            // A start near 2^128 could carry past 128 bits.
            if (mpz_sizeinbase(p, 2) != 128)
                break;
            if (mpz_probab_prime_p(p, kPrimalityReps) > 0)
                return 0;
        }
    }
    return -1;
}

} // namespace

Status GenerateDeviceKey(std::span<char, kPublicKeyTextSize> publicKeyText, std::span<std::uint8_t, kKeyBlobSize> keyBlob) noexcept
{
    SecretInt p(512), q(512), n(512), t(512), dp(512), dq(512), qp(512);
    int code = find_prime(p);
    if (code == 0) {
        do
            code = find_prime(q);
        while (code == 0 && mpz_cmp(p, q) == 0);
    }
    if (code != 0) {
        print_failure(code);
        secure_wipe(publicKeyText);
        secure_wipe(keyBlob);
        return {Errc::key_generation_failed, "random source or prime search failed"};
    }
    if (mpz_cmp(p, q) < 0)
        mpz_swap(p, q);
    mpz_mul(n, p, q);

    SecretInt e(512);
    mpz_set_ui(e, kPublicExponent);
    mpz_sub_ui(t, p, 1);
    mpz_invert(dp, e, t); // D mod (P-1) is e's inverse mod P-1
    mpz_sub_ui(t, q, 1);
    mpz_invert(dq, e, t);
    mpz_invert(qp, q, p);

    std::array<char, 96> text{}; // 78 digits at most; GMP may ask for one more
    WipeOnExit wipe_text(text);
    mpz_get_str(text.data(), 10, n);
    const std::size_t len = std::strlen(text.data());
    std::memcpy(publicKeyText.data(), text.data(), len + 1);

    const auto field = [&](BlobField f) { return keyBlob.subspan(f.offset, f.size); };
    n.write_to(field(kBlobN));
    p.write_to(field(kBlobP));
    q.write_to(field(kBlobQ));
    dp.write_to(field(kBlobDP));
    dq.write_to(field(kBlobDQ));
    qp.write_to(field(kBlobQP));
    return {};
}

} // namespace keyloom
