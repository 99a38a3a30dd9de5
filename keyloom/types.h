// Fixed-size values that cross subsystem boundaries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace keyloom {

// 16 bytes as the system GUID generator lays out a GUID in memory: a 32-bit
// and two 16-bit little-endian fields, then 8 single bytes. Stored raw.
using DeviceGuid = std::array<std::uint8_t, 16>;

// N(32) P(16) Q(16) DP(16) DQ(16) QP(16), each big-endian, left-padded.
inline constexpr std::size_t kKeyBlobSize = 112;
using KeyBlob = std::array<std::uint8_t, kKeyBlobSize>;

// Decimal modulus: 77 or 78 digits plus the terminator.
inline constexpr std::size_t kPublicKeyTextSize = 79;
using PublicKeyText = std::array<char, kPublicKeyTextSize>;

} // namespace keyloom
