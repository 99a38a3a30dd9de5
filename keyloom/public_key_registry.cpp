#include "public_key_registry.h"

#include "hex_codec.h"
#include "platform/file_system.h"
#include "platform/save_target.h"
#include "platform/system.h"
#include "xml_file.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace keyloom {

namespace fs = std::filesystem;

// After the save: the file must be where `path` leads, or the message says where it went.
Status confirm_saved(const fs::path& path, const platform::FolderLock& lock)
{
    if (auto ec = lock.confirm())
        return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + platform::save_error_text(ec), ec};
    return {};
}

Status create_registry_if_missing(const fs::path& path)
{
    // Under the folder's lock, so two processes cannot both find the file
    // missing. Only a file that is not there starts a new registry: one that
    // cannot be examined is left to the append to report.
    platform::FolderLock lock;
    platform::SaveTarget target;
    if (auto ec = platform::resolve_save_target(path, target))
        return {Errc::io_error, "cannot read " + platform::text_from_path(path) + ": " + platform::save_error_text(ec)};
    if (target.exists)
        return {};
    if (auto ec = platform::lock_for_update(path, lock, target))
        return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + platform::save_error_text(ec), ec};
    if (target.exists)
        return {};
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    doc.LinkEndChild(new TiXmlElement(kRegistryRootName));
    if (Status s = save_xml_document(doc, target.path, target.shown); !s)
        return s;
    return confirm_saved(path, lock);
}

Status check_device_texts(const fs::path& path, const DeviceEntry& entry)
{
    for (const auto& [name, text] : {std::pair{"PublicKey", entry.public_key}, std::pair{"ModuleType", entry.module_type},
                                     std::pair{"ModuleVersion", entry.module_version},
                                     std::pair{"OtaVersion", entry.ota_version}})
        if (Status s = check_xml_text(path, name, text); !s)
            return s;
    return {};
}

Status append_device(const fs::path& path, const DeviceEntry& entry)
{
    if (Status s = check_device_texts(path, entry); !s)
        return s;

    // Read, extended and replaced under the folder's lock: an append from
    // another process waits rather than being lost.
    platform::FolderLock lock;
    platform::SaveTarget target;
    if (auto ec = platform::lock_for_update(path, lock, target)) {
        // A wait that ended is no fault of the file.
        if (ec == platform::FileError::lock_timeout || ec == std::errc::interrupted ||
            ec == platform::FileError::foreign_lock || ec == platform::FileError::foreign_folder ||
            ec == platform::FileError::foreign_link)
            return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + platform::save_error_text(ec), ec};
        return xml_open_failure();
    }
    TiXmlDocument doc;
    if (Status s = load_xml_document(target.path, doc); !s)
        return s;
    TiXmlElement* root = doc.RootElement();
    if (root == nullptr)
        return {Errc::no_root_element, "no root element in " + platform::text_from_path(path)};

    // A missing id goes through the codec too, which prints its diagnostic
    // and leaves the text empty.
    std::array<char, 2 * 16 + 1> id_hex{};
    if (entry.id || entry.id_text.empty())
        CD_Bytes2HexString(entry.id ? entry.id->data() : nullptr, 16, id_hex.data());

    auto device = std::make_unique<TiXmlElement>("Device");
    device->LinkEndChild(new_text_element("ID", entry.id || entry.id_text.empty() ? std::string(id_hex.data())
                                                                                   : std::string(entry.id_text)));
    device->LinkEndChild(new_text_element("PublicKey", std::string(entry.public_key)));
    device->LinkEndChild(new_text_element("ModuleType", std::string(entry.module_type)));
    device->LinkEndChild(new_text_element("ModuleVersion", std::string(entry.module_version)));
    device->LinkEndChild(new_text_element("OtaVersion", std::string(entry.ota_version)));
    device->LinkEndChild(new_text_element("IsMaster", entry.is_master ? "true" : "false"));
    root->LinkEndChild(device.release());

    if (Status s = save_xml_document(doc, target.path, target.shown); !s)
        return s;
    return confirm_saved(path, lock);
}

} // namespace keyloom
