/*
 * Both directions copy the bytes without validating them, so any name survives the round trip.
 */
#include "path_text.h"

namespace keyloom::platform {

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(std::string(text)); }

std::string text_from_path(const std::filesystem::path& path) { return path.native(); }

} // namespace keyloom::platform
