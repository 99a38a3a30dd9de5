// RSA_LoadConfiguration on arbitrary XML. A failed load changes no value;
// a successful one leaves values that save and load again unchanged.
#include "configuration.h"
#include "fuzz_util.h"
#include "keyloom.h"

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
    if (!RSA_SaveConfiguration(saved.path()))
        std::abort();
    // Texts go out byte for byte under a UTF-8 declaration, so a byte above
    // 0x7F can make the saved file unreadable (a known, reported limit);
    // the round trip is checked for ASCII texts. White space in texts may
    // change under the printer's rules; numbers and flags must survive.
    const auto ascii = [](const std::string& t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    };
    if (!ascii(loaded.file) || !ascii(loaded.format))
        return 0;
    RSA_SetGuidConfiguration(0, 0, "");
    RSA_SetDeviceConfiguration(0, 0, 0, "");
    if (!RSA_LoadConfiguration(saved.path()))
        std::abort();
    const Values again = read_values();
    if (again.generate != loaded.generate || again.number != loaded.number || again.burn != loaded.burn ||
        again.device != loaded.device || again.com != loaded.com)
        std::abort();
    return 0;
}
