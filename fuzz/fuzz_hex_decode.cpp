// The hexadecimal decoder on arbitrary text and output lengths. Besides
// memory errors it checks the decoder against a plain reference: valid
// digit pairs give their byte, every bad or missing digit is counted, and
// the NUL-terminated form never reads past its terminator.
#include "fuzz_util.h"
#include "hex_codec.h"

#include <cstring>
#include <memory>
#include <span>
#include <vector>

using namespace keyloom;

namespace {

int reference_digit(char c)
{
    const char* digits = "0123456789abcdef";
    const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    const char* at = c == '\0' ? nullptr : std::strchr(digits, lower);
    return at ? static_cast<int>(at - digits) : -1;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks the number of bytes to decode; the rest is the text.
    const std::size_t count = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    // One spare byte so that data() is never null, even for a count of 0.
    std::vector<std::uint8_t> buffer(count + 1);
    const std::span out(buffer.data(), count);
    const std::size_t bad = hex_decode(text, out);
    std::size_t expected_bad = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // A missing character, a NUL and any non-digit all count as bad.
        const int hi = 2 * i < text.size() ? reference_digit(text[2 * i]) : -1;
        const int lo = 2 * i + 1 < text.size() ? reference_digit(text[2 * i + 1]) : -1;
        expected_bad += (hi < 0) + (lo < 0);
        if (hi >= 0 && lo >= 0 && out[i] != hi * 16 + lo)
            std::abort();
    }
    if (bad != expected_bad)
        std::abort();

    // The C form stops at the first NUL: give it an exact-size buffer so a
    // read past the terminator is a heap overflow.
    const std::size_t len = ::strnlen(text.data(), text.size());
    auto z = std::make_unique<char[]>(len + 1);
    std::memcpy(z.get(), text.data(), len);
    z[len] = '\0';
    std::vector<std::uint8_t> out_c(count + 1, 0xA5);
    if (!CD_HexString2Bytes(z.get(), out_c.data(), static_cast<int>(count)))
        std::abort();
    if (out_c[count] != 0xA5) // wrote past the count
        std::abort();
    std::vector<std::uint8_t> out_ref(count);
    hex_decode(std::string_view(z.get(), len), out_ref);
    if (!std::equal(out_ref.begin(), out_ref.end(), out_c.begin()))
        std::abort();
    (void)CD_HexString2Int(z.get());

    // Whatever was decoded encodes back to upper-case digits of the same bytes.
    std::vector<char> hex(2 * count + 1, 'x');
    if (!CD_Bytes2HexString(out.data(), static_cast<int>(count), hex.data()) || hex[2 * count] != '\0')
        std::abort();
    std::vector<std::uint8_t> again(count);
    if (hex_decode(std::string_view(hex.data(), 2 * count), again) != 0 || !std::equal(again.begin(), again.end(), out.begin()))
        std::abort();
    return 0;
}
