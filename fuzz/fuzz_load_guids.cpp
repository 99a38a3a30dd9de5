// RSA_LoadGuids on arbitrary files: the pool holds the whole 16-byte
// records of the file, in order, and nothing else.
#include "fuzz_util.h"
#include "keyloom.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const keyloom::fuzz::ScratchFile file(".guids");
    file.write(data, size);
    const std::int32_t n = RSA_LoadGuids(file.path());
    if (n != static_cast<std::int32_t>(size / 16))
        std::abort();
    unsigned char guid[16];
    for (std::int32_t k = 0; k < n; ++k)
        if (RSA_GetGuid(guid, k) != guid || std::memcmp(guid, data + 16 * k, 16) != 0)
            std::abort();
    if (RSA_GetGuid(guid, n) != nullptr || RSA_GetGuid(guid, -1) != nullptr)
        std::abort();
    return 0;
}
