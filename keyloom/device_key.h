// One device key pair: RSA with a 256-bit modulus and e = 65537.
#pragma once

#include "batch_format.h"
#include "prime_proof.h"
#include "status.h"
#include "types.h"

#include <array>
#include <cstdint>
#include <span>

namespace keyloom {

// Makes a fresh key from the OS CSPRNG and writes the public key text (the
// decimal modulus, NUL-terminated) and the KeyBlob. P and Q are proven
// primes (see prime_proof.h). Nothing of the key stays in the library
// afterwards. Safe to call on several threads at once. On failure both
// outputs are zeroed, a diagnostic line goes to standard output, and
// key_generation_failed is returned.
Status GenerateDeviceKey(std::span<char, kPublicKeyTextSize> publicKeyText, std::span<std::uint8_t, kKeyBlobSize> keyBlob) noexcept;

struct KeyProof {
    PrimeProof p; // of the larger prime
    PrimeProof q;
};
// Tests only: GenerateDeviceKey, also handing out the proofs of P and Q.
Status generate_device_key_with_proof(std::span<char, kPublicKeyTextSize> publicKeyText,
                                      std::span<std::uint8_t, kKeyBlobSize> keyBlob, KeyProof& proof) noexcept;

} // namespace keyloom
