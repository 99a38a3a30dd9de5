// Hexadecimal text: each byte as two upper-case digits, high nibble first,
// no separators. The decoder takes either case. Diagnostics for bad input
// go to standard output with fixed texts beginning "--CD_".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace keyloom {

// Encodes `bytes` into `out`, which holds exactly 2 * bytes.size() chars (no terminator).
void hex_encode(std::span<const std::uint8_t> bytes, std::span<char> out) noexcept;
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The value of one hex digit of either case, or -1.
int hex_digit_value(char c) noexcept;

// Which letters a strict decode takes: files the library writes carry upper case only.
enum class HexCase { either, upper };

// Decodes exactly out.size() bytes from `text`, which must be exactly
// 2 * out.size() hex digits. Prints nothing; false on another length or on a
// character that is not a digit of the accepted case (`out` is then undefined).
bool hex_decode_strict(std::string_view text, std::span<std::uint8_t> out, HexCase accepted = HexCase::either) noexcept;

// Decodes out.size() bytes from the first 2 * out.size() characters of
// `text`. A character that is not a hex digit, and a character missing at
// the end of a short text, prints "--CD_HexString2Int:Error\n" once and
// counts as 0; decoding goes on. Returns how many such characters there were.
std::size_t hex_decode(std::string_view text, std::span<std::uint8_t> out) noexcept;

// The codec's named helpers for NUL-terminated texts (see hex_codec.cpp).
// Results: true for success.
bool CD_Int2HexString(int value, char* out) noexcept;                              // out: 3 bytes
bool CD_Bytes2HexString(const std::uint8_t* bytes, int count, char* out) noexcept; // out: 2*count+1
int CD_HexString2Int(const char* text) noexcept;                                   // reads <= 2 chars, stops at NUL
bool CD_HexString2Bytes(const char* text, std::uint8_t* out, int count) noexcept;  // out: count bytes

} // namespace keyloom
