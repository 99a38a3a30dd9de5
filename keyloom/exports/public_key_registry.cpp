// C boundary: the public key registry.
#include "keyloom.h"

#include "../platform/file_system.h"
#include "../platform/system.h"
#include "../public_key_registry.h"
#include "last_message.h"

#include <algorithm>

using namespace keyloom;

namespace {
constexpr std::string_view kCreateFailed = "Create public keys file failed!";
constexpr std::string_view kSaveFailed = "Save public keys file failed!";
} // namespace

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SavePublicKeyXml(const char* path, const unsigned char* id,
                                                                      const char* publicKey, const char* moduleType,
                                                                      const char* moduleVersion, const char* otaVersion,
                                                                      keyloom_bool isMaster)
{
    // A null id is accepted: the entry gets an empty ID.
    if (path == nullptr || publicKey == nullptr || moduleType == nullptr || moduleVersion == nullptr ||
        otaVersion == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    try {
        // A file that could not be written here makes the load below fail
        // with TinyXML's "Failed to open file"; only a failure to build the
        // document has its own text.
        // A wait for the folder's lock that ended is not waited out twice.
        const Status created = create_registry_if_missing(platform::path_from_text(path));
        if (created.cause() == platform::FileError::lock_timeout || created.cause() == std::errc::interrupted) {
            SetLastMessage(kSaveFailed);
            return 0;
        }
    } catch (...) {
        SetLastMessage(kCreateFailed);
        return 0;
    }
    try {
        DeviceEntry entry;
        if (id != nullptr) {
            entry.id.emplace();
            std::copy_n(id, entry.id->size(), entry.id->begin());
        }
        entry.public_key = publicKey;
        entry.module_type = moduleType;
        entry.module_version = moduleVersion;
        entry.ota_version = otaVersion;
        entry.is_master = isMaster != 0;

        const Status s = append_device(platform::path_from_text(path), entry);
        switch (s.code()) {
        case Errc::ok:
            return 1;
        case Errc::xml_load_failed:
            SetLastMessage(s.message());
            break;
        case Errc::no_root_element:
            SetLastMessage(kNoRootElement);
            break;
        default:
            SetLastMessage(kSaveFailed);
            break;
        }
        return 0;
    } catch (...) {
        return 0;
    }
}
