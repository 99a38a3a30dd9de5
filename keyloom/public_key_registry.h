// The public key registry: an XML file of Device entries under one root,
// one entry appended per call, nothing ever merged or removed.
#pragma once

#include "status.h"
#include "types.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace keyloom {

inline constexpr const char* kRegistryRootName = "Devices";

struct DeviceEntry {
    std::optional<DeviceGuid> id; // absent: the ID element is left empty, or holds id_text
    std::string_view id_text;     // the ID when there is no GUID (a lot's device: its identifier's hex digits)
    std::string_view public_key;  // the texts are written unchanged
    std::string_view module_type;
    std::string_view module_version;
    std::string_view ota_version;
    bool is_master = false;
};

// Writes an empty registry (declaration and a root "Devices") to `path`
// unless something already exists there (through a link, the link's
// target). Errors: io_error; append_device's load reports it again, so the
// export goes on to that. Throws std::bad_alloc when the document cannot
// be built.
Status create_registry_if_missing(const std::filesystem::path& path);

// Refuses texts that a registry cannot hold (see check_xml_text). Errors: invalid_argument, naming the file and element.
Status check_device_texts(const std::filesystem::path& path, const DeviceEntry& entry);

// Loads the registry at `path`, appends `entry` as the last child of its
// root element (the first element, whatever its name) and replaces the file
// atomically. On failure the file is left as it was.
// Errors: invalid_argument (check_device_texts, checked first),
// xml_load_failed (message(): TinyXML's text), no_root_element, io_error.
Status append_device(const std::filesystem::path& path, const DeviceEntry& entry);

} // namespace keyloom
