// The files of a batch folder, written by batch generation and read back by
// verification: names, header lines, the identifier alphabet, the width of
// every field and the layout of the key blob. Kept here once so that the
// writer and the reader cannot drift apart.
#pragma once

#include "types.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace keyloom {

inline constexpr std::string_view kPrivateKeysFile = "privateKeys.csv";
inline constexpr std::string_view kPublicKeysFile = "publicKeys.csv";

// Header fields; each header line is its two fields joined by the separator.
// The writer writes the fields, the readers compare whole lines: the lines
// are made from the fields, so the two cannot differ.
inline constexpr char kCsvSeparator = ',';
inline constexpr std::string_view kIdHeaderField = "deviceId";
inline constexpr std::string_view kPrivateKeyHeaderField = "privateKey";
inline constexpr std::string_view kPublicKeyHeaderField = "secretKey";

namespace detail {
template <const std::string_view& First, const std::string_view& Second>
struct HeaderLine {
    static constexpr auto chars = [] {
        std::array<char, First.size() + 1 + Second.size()> line{};
        auto out = std::copy(First.begin(), First.end(), line.begin());
        *out++ = kCsvSeparator;
        std::copy(Second.begin(), Second.end(), out);
        return line;
    }();
    static constexpr std::string_view text{chars.data(), chars.size()};
};
} // namespace detail

inline constexpr std::string_view kPrivateHeader = detail::HeaderLine<kIdHeaderField, kPrivateKeyHeaderField>::text;
inline constexpr std::string_view kPublicHeader = detail::HeaderLine<kIdHeaderField, kPublicKeyHeaderField>::text;

// Every line, the last included, ends in CR LF.
inline constexpr std::string_view kLineEnd = "\r\n";

// The device identifier: eight characters of this alphabet, written as the
// hex digits of their character codes followed by a TAB that belongs to the field.
inline constexpr std::string_view kDeviceIdAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::size_t kDeviceIdChars = 8;
inline constexpr std::size_t kIdDigits = 2 * kDeviceIdChars;
inline constexpr std::size_t kIdFieldSize = kIdDigits + 1;

// The public exponent of every key; it is written nowhere.
inline constexpr unsigned long kPublicExponent = 65537;

// Fields of the KeyBlob: big-endian, left-padded with zero bytes.
struct BlobField {
    std::size_t offset;
    std::size_t size;
};
inline constexpr BlobField kBlobN{0, 32};
inline constexpr BlobField kBlobP{32, 16};
inline constexpr BlobField kBlobQ{48, 16};
inline constexpr BlobField kBlobDP{64, 16};
inline constexpr BlobField kBlobDQ{80, 16};
inline constexpr BlobField kBlobQP{96, 16};
static_assert(kBlobQP.offset + kBlobQP.size == kKeyBlobSize);
inline constexpr std::size_t kModulusBits = 8 * kBlobN.size;
inline constexpr std::size_t kPrimeBits = 8 * kBlobP.size;

// privateKeys.csv data line: identifier field, separator, the blob in hex.
inline constexpr std::size_t kBlobDigits = 2 * kKeyBlobSize;
inline constexpr std::size_t kPrivateLineSize = kIdFieldSize + 1 + kBlobDigits; // 242

// publicKeys.csv data line: identifier field, separator, decimal N, TAB.
inline constexpr std::size_t kModulusDigitsMin = 77;
inline constexpr std::size_t kModulusDigitsMax = 78;
inline constexpr std::size_t kPublicLineMin = kIdFieldSize + 1 + kModulusDigitsMin + 1; // 96
inline constexpr std::size_t kPublicLineMax = kIdFieldSize + 1 + kModulusDigitsMax + 1; // 97
static_assert(kPublicKeyTextSize == kModulusDigitsMax + 1);

} // namespace keyloom
