// C boundary: single key pairs and batch generation.
#include "keyloom.h"

#include "../batch.h"
#include "../device_key.h"
#include "../platform/system.h"
#include "../secure_memory.h"
#include "last_message.h"
#include "sizes.h"

#include <cstring>

using namespace keyloom;

namespace {
constexpr std::string_view kKeyGenerationFailed = "Generate key pair failed!";
constexpr std::string_view kWriteFilesFailed = "Write device files failed!";
constexpr std::string_view kGuidFailed = "Generate GUID failed!";
} // namespace

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GeneratePairKey(char* publicKeyText, unsigned char* keyBlob)
{
    // A null pointer returns 0 without storing a message, unlike the argument check in
    // RSA_BatchGenerateDevices.
    if (publicKeyText == nullptr || keyBlob == nullptr)
        return 0;
    // The key is made in local buffers, so the caller's are written only after success. The wipers
    // are declared after the buffers and so run before these go out of scope, on every return.
    PublicKeyText text{};
    KeyBlob blob{};
    WipeOnExit wipe_text(text);
    WipeOnExit wipe_blob(blob);
    if (!GenerateDeviceKey(text, blob)) {
        SetLastMessage(kKeyGenerationFailed);
        return 0;
    }
    // Copies the digits and their NUL only: a 77-digit modulus writes 78 bytes, and what lies
    // beyond in the caller's buffer stays as it was. The blob is always copied whole.
    std::memcpy(publicKeyText, text.data(), std::strlen(text.data()) + 1);
    std::memcpy(keyBlob, blob.data(), blob.size());
    // The copies went through registers; the caller's buffers are the caller's to wipe.
    wipe_vector_registers();
    return 1;
}

extern "C" KEYLOOM_API int32_t KEYLOOM_CALL RSA_BatchGenerateDevices(const char* outputDirectory, int32_t count,
                                                                     const char* /*moduleType*/,
                                                                     const char* /*moduleVersion*/,
                                                                     const char* /*otaVersion*/)
{
    if (outputDirectory == nullptr || count <= 0) {
        SetLastMessage(kInvalidInputParameters);
        return -1;
    }
    try {
        const Status s = generate_batch(platform::path_from_text(outputDirectory), count);
        switch (s.code()) {
        case Errc::ok:
            // Success returns the requested count, which is at least 1 after the check above, so
            // it cannot be confused with the -1 of a failure.
            return count;
        case Errc::directory_unavailable:
            break; // the message stays as it was
        case Errc::key_generation_failed:
            SetLastMessage(kKeyGenerationFailed);
            break;
        case Errc::guid_source_failed:
            SetLastMessage(kGuidFailed);
            break;
        case Errc::lot_in_use:
            // The one failure here that passes on the status's own text; the others use fixed
            // messages or none.
            SetLastMessage(s.message());
            break;
        default:
            // Any code not listed above is reported as a write failure, so a new Errc value needs
            // its own case to be told apart.
            SetLastMessage(kWriteFilesFailed);
            break;
        }
        return -1;
    } catch (...) {
        return -1;
    }
}
