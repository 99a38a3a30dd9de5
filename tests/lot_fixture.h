// A batch folder written directly, in the batch's exact format, so that a
// lot of thousands of devices costs no key generation. The keys are made
// up; a lot never looks inside them.
#pragma once

#include "batch_format.h"
#include "types.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace keyloom::test {

struct FakeBatch {
    std::vector<std::string> ids;    // 8 characters each
    std::vector<KeyBlob> blobs;
    std::vector<std::string> publics; // decimal digits
};

inline std::string hex_of(const void* data, std::size_t size)
{
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Writes privateKeys.csv (owner-only) and publicKeys.csv of `n` devices
// into `folder`, which must exist; `seed` makes another batch.
inline FakeBatch write_fake_batch(const std::filesystem::path& folder, std::size_t n, std::uint32_t seed = 1)
{
    FakeBatch batch;
    std::string private_text = std::string(kPrivateHeader) + "\r\n";
    std::string public_text = std::string(kPublicHeader) + "\r\n";
    std::uint64_t state = 0x9E3779B97F4A7C15ull * (seed + 1);
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    for (std::size_t i = 0; i < n; ++i) {
        std::string id;
        std::uint64_t v = static_cast<std::uint64_t>(seed) * 1000003u + i; // unique within and across seeds
        for (int k = 0; k < 8; ++k, v /= 62)
            id += kDeviceIdAlphabet[v % 62];
        KeyBlob blob{};
        for (auto& b : blob)
            b = static_cast<std::uint8_t>(next());
        std::string digits = std::to_string(next() | 1);
        while (digits.size() < 77)
            digits += static_cast<char>('0' + next() % 10);
        private_text += hex_of(id.data(), id.size()) + "\t," + hex_of(blob.data(), blob.size()) + "\r\n";
        public_text += hex_of(id.data(), id.size()) + "\t," + digits + "\t\r\n";
        batch.ids.push_back(id);
        batch.blobs.push_back(blob);
        batch.publics.push_back(digits);
    }
    const auto write = [](const std::filesystem::path& path, const std::string& text, bool owner_only) {
        std::FILE* f = std::fopen(path.string().c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        if (owner_only)
            std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    };
    write(folder / "privateKeys.csv", private_text, true);
    write(folder / "publicKeys.csv", public_text, false);
    return batch;
}

} // namespace keyloom::test
