// One device key pair: RSA with a 256-bit modulus and e = 65537.
#pragma once

#include "batch_format.h"
#include "status.h"
#include "types.h"

#include <span>

namespace keyloom {

// Makes a fresh key from the OS CSPRNG and writes the public key text (the
// decimal modulus, NUL-terminated) and the KeyBlob. Nothing of the key stays
// in the library afterwards. On failure both outputs are zeroed, a
// diagnostic line goes to standard output, and key_generation_failed is returned.
Status GenerateDeviceKey(std::span<char, kPublicKeyTextSize> publicKeyText, std::span<std::uint8_t, kKeyBlobSize> keyBlob) noexcept;

} // namespace keyloom
