// C boundary: the configuration store.
#include "keyloom.h"

#include "../configuration.h"
#include "../platform/system.h"
#include "last_message.h"

#include <cstring>

using namespace keyloom;

namespace {
constexpr std::string_view kSaveConfigurationFailed = "Save configuration file failed!";

// Copies the terminator too, so a text of 4 characters writes 5 bytes and an empty one writes a
// single NUL. No length is passed in: the caller's buffer must have room for text.size() + 1
// bytes.
void copy_out(const std::string& text, char* out) noexcept { std::memcpy(out, text.c_str(), text.size() + 1); }
} // namespace

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_LoadConfiguration(const char* path)
{
    if (path == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    try {
        // Fills the same two globals that the setters change, the getters read and
        // RSA_SaveConfiguration writes out. The path is converted inside the try, so an exception
        // from it ends as 0 and does not cross the C boundary.
        const Status s = load_configuration(platform::path_from_text(path), GuidConfiguration, DeviceConfiguration);
        switch (s.code()) {
        case Errc::ok:
            return 1;
        case Errc::no_root_element:
            SetLastMessage(kNoRootElement);
            break;
        default:
            // Codes without a case of their own hand on the text carried by the status, where a
            // missing root element gets a fixed one.
            SetLastMessage(s.message());
            break;
        }
        return 0;
    } catch (...) {
        // This path stores no message, so the last message may still be that of an earlier call.
        return 0;
    }
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SetGuidConfiguration(keyloom_bool generateGuid, int32_t guidNumber,
                                                                          const char* guidFile)
{
    if (guidFile == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    try {
        // Any nonzero generateGuid counts as true: 2 goes in as true, and the getter reports true
        // as 1. guidNumber is passed on without a range check here.
        set_guid_settings(GuidConfiguration, generateGuid != 0, guidNumber, guidFile);
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetGuidConfiguration(int32_t* generateGuid, int32_t* guidNumber,
                                                                          char* guidFile)
{
    // All pointers are checked before the first write, so a refused call leaves every output
    // untouched.
    if (generateGuid == nullptr || guidNumber == nullptr || guidFile == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    *generateGuid = GuidConfiguration.GenerateGuid ? 1 : 0;
    *guidNumber = GuidConfiguration.GuidNumber;
    copy_out(GuidConfiguration.GuidFile, guidFile);
    return 1;
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SetDeviceConfiguration(keyloom_bool burnDevice, int32_t deviceNumber,
                                                                            int32_t com, const char* commandFormat)
{
    if (commandFormat == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    try {
        // Only commandFormat is checked at this boundary; deviceNumber and com go on as given,
        // negative values included.
        set_device_settings(DeviceConfiguration, burnDevice != 0, deviceNumber, com, commandFormat);
        return 1;
    } catch (...) {
        return 0;
    }
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_GetDeviceConfiguration(int32_t* burnDevice, int32_t* deviceNumber,
                                                                            int32_t* com, char* commandFormat)
{
    if (burnDevice == nullptr || deviceNumber == nullptr || com == nullptr || commandFormat == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    *burnDevice = DeviceConfiguration.BurnDevice ? 1 : 0;
    *deviceNumber = DeviceConfiguration.DeviceNumber;
    *com = DeviceConfiguration.COM;
    copy_out(DeviceConfiguration.CommandFormat, commandFormat);
    return 1;
}

extern "C" KEYLOOM_API keyloom_bool KEYLOOM_CALL RSA_SaveConfiguration(const char* path)
{
    if (path == nullptr) {
        SetLastMessage(kInvalidInputParameters);
        return 0;
    }
    try {
        // Every failed save gets the same message, whatever its cause, unlike a failed load, which
        // passes on the status text.
        if (!save_configuration(platform::path_from_text(path), GuidConfiguration, DeviceConfiguration)) {
            SetLastMessage(kSaveConfigurationFailed);
            return 0;
        }
        return 1;
    } catch (...) {
        return 0;
    }
}
