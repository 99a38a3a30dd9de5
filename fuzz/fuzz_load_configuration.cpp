// RSA_LoadConfiguration on arbitrary XML. A failed load changes no value;
// a successful one leaves values that save and load again unchanged, or a
// save that is refused and writes nothing.
#include "configuration.h"
#include "fuzz_util.h"
#include "keyloom.h"
#include "platform/file_append.h"
#include "xml_file.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace keyloom;

namespace {

struct Values {
    std::int32_t generate = 0, number = 0, burn = 0, device = 0, com = 0;
    std::string file, format;
    bool operator==(const Values&) const = default;
};

Values read_values()
{
    Values v;
    // The get functions take no size: make room for what is stored.
    std::vector<char> file(GuidConfiguration.GuidFile.size() + 1), format(DeviceConfiguration.CommandFormat.size() + 1);
    RSA_GetGuidConfiguration(&v.generate, &v.number, file.data());
    RSA_GetDeviceConfiguration(&v.burn, &v.device, &v.com, format.data());
    v.file = file.data();
    v.format = format.data();
    return v;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzz::ScratchFile file(".xml");
    static const fuzz::ScratchFile saved(".saved.xml");
    RSA_SetGuidConfiguration(1, 77, "before.bin");
    RSA_SetDeviceConfiguration(0, 5, 3, "before");
    const Values before = read_values();

    file.write(data, size);
    if (!RSA_LoadConfiguration(file.path())) {
        if (read_values() != before)
            std::abort();
        return 0;
    }
    const Values loaded = read_values();
    // A save is refused only for a control character XML cannot store, or
    // when its printed form would not read back, which takes a byte above
    // 0x7F: a lead byte that swallows the entity after it.
    const auto ascii = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x80 && (byte >= 0x20 || c == '\t' || c == '\n' || c == '\r');
        });
    };
    saved.write(reinterpret_cast<const std::uint8_t*>("kept"), 4);
    if (!RSA_SaveConfiguration(saved.path())) {
        std::string kept;
        if ((ascii(loaded.file) && ascii(loaded.format)) || platform::read_file(saved.path(), kept) || kept != "kept")
            std::abort();
        return 0;
    }
    RSA_SetGuidConfiguration(0, 0, "");
    RSA_SetDeviceConfiguration(0, 0, 0, "");
    if (!RSA_LoadConfiguration(saved.path()))
        std::abort();
    // Texts come back with runs of spaces folded, as the format reads them.
    Values again = read_values();
    again.file = fold_spaces(again.file);
    again.format = fold_spaces(again.format);
    Values expected = loaded;
    expected.file = fold_spaces(expected.file);
    expected.format = fold_spaces(expected.format);
    if (again != expected)
        std::abort();
    return 0;
}
