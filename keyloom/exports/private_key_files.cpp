// C boundary: private key record and CSV files.
#include "keyloom.h"

#include "../platform/system.h"
#include "../private_key_files.h"
#include "last_message.h"
#include "sizes.h"

using namespace keyloom;

namespace {

constexpr std::string_view kWritePrivateKeyFailed = "Write private key file failed!";

// Views the caller's two pointers as fixed-size spans without copying. The sizes, 16 and 112
// bytes, are the C contract's promise and cannot be checked here, so both pointers must already
// have passed the null test.
PrivateKeyIn entry_in(const unsigned char* guid, const unsigned char* keyBlob) noexcept
{
    return {std::span<const std::uint8_t, sizeof(DeviceGuid)>(guid, sizeof(DeviceGuid)),
            std::span<const std::uint8_t, kKeyBlobSize>(keyBlob, kKeyBlobSize)};
}

PrivateKeyOut entry_out(unsigned char* guid, unsigned char* keyBlob) noexcept
{
    return {std::span<std::uint8_t, sizeof(DeviceGuid)>(guid, sizeof(DeviceGuid)),
            std::span<std::uint8_t, kKeyBlobSize>(keyBlob, kKeyBlobSize)};
}

// The two saves differ only in the file form.
template <class Save>
keyloom_bool save_entry(Save save, const char* path, const unsigned char* guid, const unsigned char* keyBlob)
{
    // Tested before anything is converted, since the path conversion and the spans below all take
    // these pointers as valid.
    if (path == nullptr || guid == nullptr || keyBlob == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    // No exception may cross the C boundary. One thrown by the path conversion or the save returns
    // 0 and leaves the stored message as it was, while a save that reports failure stores its own
    // text.
    try {
        if (save(platform::path_from_text(path), entry_in(guid, keyBlob)))
            return 1;
        SetLastMessage(kWritePrivateKeyFailed);
        return 0;
    } catch (...) {
        return 0;
    }
}

} // namespace

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SavePrivateKeyBin(const char* path, const unsigned char* guid,
                                                                       const unsigned char* keyBlob)
{
    return save_entry(save_private_key_bin, path, guid, keyBlob);
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetPrivateKeyBin(unsigned char* guidOut, unsigned char* keyBlobOut,
                                                                      const char* path, int32_t index)
{
    // Only the lower bound can be judged here; whether a record exists at index is known once the
    // file has been read.
    if (path == nullptr || guidOut == nullptr || keyBlobOut == nullptr || index < 0) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    try {
        // A missing file or record leaves the message as it was.
        return get_private_key_bin(platform::path_from_text(path), index, entry_out(guidOut, keyBlobOut)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SavePrivateKeyCsv(const char* path, const unsigned char* guid,
                                                                       const unsigned char* keyBlob)
{
    return save_entry(save_private_key_csv, path, guid, keyBlob);
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetPrivateKeyCsv(unsigned char* guidOut, unsigned char* keyBlobOut,
                                                                      const char* path, int32_t index)
{
    if (path == nullptr || guidOut == nullptr || keyBlobOut == nullptr || index < 0) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    try {
        // A plain failure to find the record returns 0 without touching the message, so a caller
        // must go by the result and not by the text. Only the exception path below stores one.
        return get_private_key_csv(platform::path_from_text(path), index, entry_out(guidOut, keyBlobOut)) ? 1 : 0;
    } catch (...) {
        // Only memory running out ends up here; this is the text callers know for it.
        SetLastMessage(kOffsetOutOfRange);
        return 0;
    }
}
