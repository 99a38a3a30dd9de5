// C boundary: the library's GUID pool.
#include "keyloom.h"

#include "../guid_pool.h"
#include "../platform/system.h"
#include "last_message.h"
#include "sizes.h"

using namespace keyloom;

namespace {

constexpr std::string_view kWriteGuidFileFailed = "Write GUID file failed!";

// Empty at load without running code; its destructor frees the storage at unload.
constinit GuidPool g_guid_pool;

} // namespace

extern "C" KEYLOOM_API int32_t KEYLOOM_CALL RSA_GenerateGuids(const char* path, int32_t count)
{
    // These two store no message for their own failures; a null path is -1 alone.
    if (path == nullptr)
        return -1;
    try {
        const Status s = generate_guids(g_guid_pool, platform::path_from_text(path), count);
        if (s)
            return count;
        if (s.code() == Errc::io_error)
            SetLastMessage(kWriteGuidFileFailed);
        return -1;
    } catch (...) {
        return -1;
    }
}

extern "C" KEYLOOM_API int32_t KEYLOOM_CALL RSA_LoadGuids(const char* path)
{
    if (path == nullptr)
        return -1;
    try {
        if (!load_guids(g_guid_pool, platform::path_from_text(path)))
            return -1;
        // A file of more than 2^31 - 1 records cannot be counted in the result.
        if (g_guid_pool.size() > static_cast<std::size_t>(INT32_MAX))
            return -1;
        return static_cast<int32_t>(g_guid_pool.size());
    } catch (...) {
        return -1;
    }
}

extern "C" KEYLOOM_API unsigned char* KEYLOOM_CALL RSA_GetGuid(unsigned char* guid, int32_t index)
{
    if (guid == nullptr || index < 0) {
        SetLastMessage(kInvalidInputParameters);
        return nullptr;
    }
    const Status s = get_guid(g_guid_pool, index, std::span<std::uint8_t, sizeof(DeviceGuid)>(guid, sizeof(DeviceGuid)));
    if (s)
        return guid;
    SetLastMessage(kOffsetOutOfRange);
    return nullptr;
}
