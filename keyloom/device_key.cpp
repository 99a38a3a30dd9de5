#include "device_key.h"

#include "platform/system.h"
#include "prime_proof.h"
#include "secret_int.h"
#include "secure_memory.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <gmp.h>

// A key pair from two proven primes (prime_proof.h): the CRT values and the
// public text.

namespace keyloom {

namespace {

// The contract's text, word for word: it names a function this code does not call.
void print_failure(int code) noexcept { std::printf(" failed\n  ! rsa_gen_key returned %d\n\n", code); }

// Not inlined: its frame and those below it must be gone, and wiped, when
// the callers below return.
[[gnu::noinline]] Status generate(std::span<char, kPublicKeyTextSize> publicKeyText,
                                  std::span<std::uint8_t, kKeyBlobSize> keyBlob, KeyProof* proof) noexcept
{
    // All randomness of a key in one request: a system call costs much on a virtual machine.
    std::array<std::uint8_t, 2 * kPrimeRandomBytes> random{};
    WipeOnExit wipe_random(random);
    SecretInt p(256), q(256), n(512), t(256), dp(256), dq(256), qp(256), e(64);
    do {
        if (const auto ec = platform::fill_random(random)) {
            print_failure(-ec.value());
            secure_wipe(publicKeyText);
            secure_wipe(keyBlob);
            return {Errc::key_generation_failed, "random source failed"};
        }
        const std::span<const std::uint8_t, 2 * kPrimeRandomBytes> bytes(random);
        proven_prime(bytes.first<kPrimeRandomBytes>(), p, proof ? &proof->p : nullptr);
        proven_prime(bytes.last<kPrimeRandomBytes>(), q, proof ? &proof->q : nullptr);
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
