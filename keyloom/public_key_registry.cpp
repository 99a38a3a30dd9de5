#include "public_key_registry.h"

#include "hex_codec.h"
#include "platform/file_system.h"
#include "platform/path_text.h"
#include "xml_file.h"

#include <array>
#include <memory>
#include <string>
#include <utility>

namespace keyloom {

namespace fs = std::filesystem;

Status create_registry_if_missing(const fs::path& path)
{
    // An existence test only; the file is not opened.
    platform::PathKind kind = platform::PathKind::missing;
    if (!platform::path_kind(path, kind) && kind != platform::PathKind::missing)
        return {};
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    doc.LinkEndChild(new TiXmlElement(kRegistryRootName));
    return save_xml_document(doc, path);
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
    TiXmlDocument doc;
    if (Status s = load_xml_document(path, doc); !s)
        return s;
    TiXmlElement* root = doc.RootElement();
    if (root == nullptr)
        return {Errc::no_root_element, "no root element in " + platform::text_from_path(path)};

    // A missing id goes through the codec too, which prints its diagnostic
    // and leaves the text empty.
    std::array<char, 2 * 16 + 1> id_hex{};
    CD_Bytes2HexString(entry.id ? entry.id->data() : nullptr, 16, id_hex.data());

    auto device = std::make_unique<TiXmlElement>("Device");
    device->LinkEndChild(new_text_element("ID", id_hex.data()));
    device->LinkEndChild(new_text_element("PublicKey", std::string(entry.public_key)));
    device->LinkEndChild(new_text_element("ModuleType", std::string(entry.module_type)));
    device->LinkEndChild(new_text_element("ModuleVersion", std::string(entry.module_version)));
    device->LinkEndChild(new_text_element("OtaVersion", std::string(entry.ota_version)));
    device->LinkEndChild(new_text_element("IsMaster", entry.is_master ? "true" : "false"));
    root->LinkEndChild(device.release());

    return save_xml_document(doc, path);
}

} // namespace keyloom
