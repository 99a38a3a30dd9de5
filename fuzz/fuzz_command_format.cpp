// The command format's parser on arbitrary text. Besides memory errors it
// checks that a refusal names a position inside the text, and that a
// format that parsed renders into one allocation of exactly its size.
#include "command_format.h"
#include "fuzz_util.h"

#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace keyloom;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    CommandFormat format;
    const Status parsed = CommandFormat::parse(text, format);
    if (!parsed) {
        constexpr std::string_view marker = " at position ";
        const std::string& message = parsed.message();
        const std::size_t at = message.rfind(marker);
        if (parsed.code() != Errc::invalid_argument || at == std::string::npos)
            std::abort();
        std::size_t position = 0;
        const char* digits = message.data() + at + marker.size();
        const auto [end, ec] = std::from_chars(digits, message.data() + message.size(), position);
        if (ec != std::errc{} || end != message.data() + message.size() || position < 1 || position > size)
            std::abort();
        return 0;
    }
    KeyBlob blob{};
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<std::uint8_t>(i * 37);
    std::vector<std::uint8_t> out;
    if (!format.render("A1B2C3D4", blob, "1234567890", out) || out.size() != out.capacity())
        std::abort();
    // Every byte of the text comes out at most once, and each placeholder
    // (at least 2 bytes of text) at most 224 bytes: a bound on the size.
    if (out.size() > 120 + size * 112)
        std::abort();
    return 0;
}
