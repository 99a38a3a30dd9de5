// One device key pair: RSA with a 256-bit modulus and e = 65537.
#pragma once

#include "batch_format.h"
#include "status.h"
#include "types.h"

#include <array>
#include <cstdint>
#include <span>

namespace keyloom {

// Makes a fresh key from the OS CSPRNG and writes the public key text (the
// decimal modulus, NUL-terminated) and the KeyBlob. P and Q are proven
// primes (see device_key.cpp). Nothing of the key stays in the library
// afterwards. Safe to call on several threads at once. On failure both
// outputs are zeroed, a diagnostic line goes to standard output, and
// key_generation_failed is returned.
Status GenerateDeviceKey(std::span<char, kPublicKeyTextSize> publicKeyText, std::span<std::uint8_t, kKeyBlobSize> keyBlob) noexcept;

// Tests only: the primality proof of one prime, lowest level first. Level 0
// holds a prime below 2^64 proven by a deterministic test (t and base 0);
// each level above holds c = 2 * t * q + 1, q the prime of the level below,
// with the base a for which a^(c-1) = 1 (mod c) and gcd(a^((c-1)/q) - 1, c) = 1.
struct ProofLevel {
    std::array<std::uint8_t, 16> prime{}; // big-endian
    std::array<std::uint8_t, 16> t{};     // big-endian
    unsigned base = 0;
};
inline constexpr std::size_t kProofLevels = 3;
using PrimeProof = std::array<ProofLevel, kProofLevels>;
struct KeyProof {
    PrimeProof p; // of the larger prime
    PrimeProof q;
};
// Tests only: GenerateDeviceKey, also handing out the proofs of P and Q.
Status generate_device_key_with_proof(std::span<char, kPublicKeyTextSize> publicKeyText,
                                      std::span<std::uint8_t, kKeyBlobSize> keyBlob, KeyProof& proof) noexcept;

} // namespace keyloom
