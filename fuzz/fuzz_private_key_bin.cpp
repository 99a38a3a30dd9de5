// RSA_GetPrivateKeyBin on arbitrary files and indexes: a record is
// returned exactly when 128 whole bytes lie at index * 128, and a miss
// leaves the caller's buffers alone.
#include "fuzz_util.h"
#include "keyloom.h"

#include <array>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const keyloom::fuzz::ScratchFile file(".bin");
    if (size < 4)
        return 0;
    std::int32_t index;
    std::memcpy(&index, data, 4);
    // Small files reach the interesting indexes; the top bits keep the huge ones.
    if (index > 0 && (index & 0x40000000) == 0)
        index &= 0x3F;
    const std::uint8_t* body = data + 4;
    const std::size_t body_size = size - 4;
    file.write(body, body_size);

    std::array<std::uint8_t, 16> guid;
    std::array<std::uint8_t, 112> blob;
    guid.fill(0xA5);
    blob.fill(0x5A);
    const bool ok = RSA_GetPrivateKeyBin(guid.data(), blob.data(), file.path(), index) != 0;
    const bool present = index >= 0 && (static_cast<std::uint64_t>(index) + 1) * 128 <= body_size;
    if (ok != present)
        std::abort();
    if (ok) {
        const std::uint8_t* record = body + static_cast<std::size_t>(index) * 128;
        if (std::memcmp(guid.data(), record, 16) != 0 || std::memcmp(blob.data(), record + 16, 112) != 0)
            std::abort();
    } else {
        for (auto b : guid)
            if (b != 0xA5)
                std::abort();
        for (auto b : blob)
            if (b != 0x5A)
                std::abort();
    }
    return 0;
}
