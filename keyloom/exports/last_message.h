// LastMessage: the library's one slot for the last error or status text,
// read through RSA_GetLastError. Only the export layer writes it.
#pragma once

#include <string_view>

namespace keyloom {

// Copies the text verbatim (cut to 1023 bytes, and at an embedded NUL).
void SetLastMessage(std::string_view text) noexcept;
// The slot itself: same pointer on every call, valid while the library is loaded.
const char* LastMessage() noexcept;

// The texts shared by several exports.
inline constexpr std::string_view kInvalidInputParameters = "Invalid input parameters.";
inline constexpr std::string_view kOffsetOutOfRange = "Offset out of range.";
inline constexpr std::string_view kNoRootElement = "Failed to load file: No root element.";

} // namespace keyloom
