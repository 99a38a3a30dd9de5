// The configuration store: two groups of settings kept for the library's
// callers and saved to or loaded from one XML file. Nothing else in the
// library reads them.
#pragma once

#include "status.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace keyloom {

// Field names are the XML element names that hold them.
struct GuidSettings {
    bool GenerateGuid = false;
    std::int32_t GuidNumber = 0;
    std::string GuidFile; // never set reads back and saves as ""
};

struct DeviceSettings {
    bool BurnDevice = false;
    std::int32_t DeviceNumber = 0;
    std::int32_t COM = 0; // the n of COMn
    std::string CommandFormat;
};

// The library-global groups behind the exports; unprotected, one thread at a time.
extern GuidSettings GuidConfiguration;
extern DeviceSettings DeviceConfiguration;

// The kind of value an element holds, and so how its text reads.
enum class SettingKind {
    flag,   // "true" is true, any other text false
    number, // read_decimal's reading
    text,   // as it stands
};

// One value element of the section: its name, spelled as the file holds it
// (the tool's show and set use it too), and its value as text.
struct ConfigurationElement {
    const char* name;
    SettingKind kind;
    const char* what; // a few words for help texts
    std::string (*get)(const GuidSettings& guid, const DeviceSettings& device);
    // Reads `text` by the element's kind into its setting.
    void (*set)(GuidSettings& guid, DeviceSettings& device, std::string_view text);
};

// The section's elements in the order the file holds them: the load, the
// save and the tool read this table alone.
extern const std::array<ConfigurationElement, 7> kConfigurationElements;

inline constexpr const char* kConfigurationRootName = "mossbrook:Configuration";
inline constexpr const char* kConfigurationSectionName = "Configuration";

// Flag and number first, then the text, so a failed copy (std::bad_alloc)
// leaves the text empty and the rest set.
void set_guid_settings(GuidSettings& settings, bool generate_guid, std::int32_t guid_number, std::string_view guid_file);
void set_device_settings(DeviceSettings& settings, bool burn_device, std::int32_t device_number, std::int32_t com,
                         std::string_view command_format);

// Merges the values found in the file into the two groups: a value element
// that is missing keeps its value, a repeated one takes its last occurrence,
// a root without a section changes nothing. Names of the root and section
// are not checked; value names are compared exactly.
// Errors: xml_load_failed (message(): TinyXML's text), no_root_element;
// on error nothing has changed.
Status load_configuration(const std::filesystem::path& path, GuidSettings& guid, DeviceSettings& device);

// Writes both groups to `path`, replacing it atomically. Errors:
// invalid_argument (a text holding a character XML cannot store, see
// check_xml_text), io_error; the earlier file is left as it was.
Status save_configuration(const std::filesystem::path& path, const GuidSettings& guid, const DeviceSettings& device);

// Loads `path` (defaults where it is missing), lets `change` set what it
// will, and saves, all under the folder's lock, so that a concurrent save
// of the file is neither lost nor overwritten. Errors: those of loading
// and saving, and io_error for a path that cannot be examined or locked.
Status update_configuration(const std::filesystem::path& path,
                            const std::function<void(GuidSettings&, DeviceSettings&)>& change);

// A number text read as strtol does in base 10: leading blanks, a sign,
// digits up to the first non-digit, 0 if none. Values beyond 32 bits
// saturate at the nearest limit.
std::int32_t read_decimal(std::string_view text) noexcept;

} // namespace keyloom
