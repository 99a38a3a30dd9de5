#include "configuration.h"

#include "platform/save_target.h"
#include "platform/path_text.h"
#include "xml_file.h"

#include <limits>
#include <memory>

namespace keyloom {

namespace fs = std::filesystem;

GuidSettings GuidConfiguration;
DeviceSettings DeviceConfiguration;

namespace {

const char* flag_text(bool value) { return value ? "true" : "false"; }

// Only the exact text "true" is true: "True", "1" and "yes" are false.
bool read_flag(std::string_view text) { return text == "true"; }

} // namespace

void set_guid_settings(GuidSettings& settings, bool generate_guid, std::int32_t guid_number, std::string_view guid_file)
{
    settings.GenerateGuid = generate_guid;
    settings.GuidNumber = guid_number;
    settings.GuidFile.clear();
    settings.GuidFile.assign(guid_file);
}

void set_device_settings(DeviceSettings& settings, bool burn_device, std::int32_t device_number, std::int32_t com,
                         std::string_view command_format)
{
    settings.BurnDevice = burn_device;
    settings.DeviceNumber = device_number;
    settings.COM = com;
    settings.CommandFormat.clear();
    settings.CommandFormat.assign(command_format);
}

std::int32_t read_decimal(std::string_view text) noexcept
{
    std::size_t i = 0;
    // The C locale's blanks, as strtol skips them.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulate the magnitude in 64 bits and stop growing once past the
    // 32-bit range, so no digit string can overflow.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (magnitude <= kLimit)
            magnitude = magnitude * 10 + (text[i] - '0');
    }
    if (negative)
        return magnitude >= kLimit ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(-magnitude);
    return magnitude >= kLimit ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(magnitude);
}

Status load_configuration(const fs::path& path, GuidSettings& guid, DeviceSettings& device)
{
    TiXmlDocument doc;
    if (Status s = load_xml_document(path, doc); !s)
        return s;
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr)
        return {Errc::no_root_element, "no root element in " + platform::text_from_path(path)};
    const TiXmlElement* section = root->FirstChildElement();
    if (section == nullptr)
        return {};

    for (const TiXmlElement* e = section->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        // An element without a text node reads as "", so as false or 0.
        const char* raw = e->GetText();
        const std::string_view text = raw != nullptr ? raw : "";
        const std::string& name = e->ValueStr();
        if (name == "GenerateGuid")
            guid.GenerateGuid = read_flag(text);
        else if (name == "GuidNumber")
            guid.GuidNumber = read_decimal(text);
        else if (name == "GuidFile")
            guid.GuidFile.assign(text);
        else if (name == "BurnDevice")
            device.BurnDevice = read_flag(text);
        else if (name == "DeviceNumber")
            device.DeviceNumber = read_decimal(text);
        else if (name == "COM")
            device.COM = read_decimal(text);
        else if (name == "CommandFormat")
            device.CommandFormat.assign(text);
    }
    return {};
}

namespace {

// The save itself, into `target` (links already followed); the folder is locked.
Status write_configuration(const fs::path& path, const fs::path& target, const GuidSettings& guid,
                           const DeviceSettings& device)
{
    if (Status s = check_xml_text(path, "GuidFile", guid.GuidFile); !s)
        return s;
    if (Status s = check_xml_text(path, "CommandFormat", device.CommandFormat); !s)
        return s;
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    auto root = std::make_unique<TiXmlElement>(kConfigurationRootName);
    auto section = std::make_unique<TiXmlElement>(kConfigurationSectionName);
    section->LinkEndChild(new_text_element("GenerateGuid", flag_text(guid.GenerateGuid)));
    section->LinkEndChild(new_text_element("GuidNumber", std::to_string(guid.GuidNumber)));
    section->LinkEndChild(new_text_element("GuidFile", guid.GuidFile));
    section->LinkEndChild(new_text_element("BurnDevice", flag_text(device.BurnDevice)));
    section->LinkEndChild(new_text_element("DeviceNumber", std::to_string(device.DeviceNumber)));
    section->LinkEndChild(new_text_element("COM", std::to_string(device.COM)));
    section->LinkEndChild(new_text_element("CommandFormat", device.CommandFormat));
    root->LinkEndChild(section.release());
    doc.LinkEndChild(root.release());
    return save_xml_document(doc, target);
}

} // namespace

Status save_configuration(const fs::path& path, const GuidSettings& guid, const DeviceSettings& device)
{
    // Another process's save of the same file waits for this one.
    platform::FolderLock lock;
    platform::SaveTarget target;
    if (auto ec = platform::lock_for_update(path, lock, target))
        return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + ec.message()};
    return write_configuration(path, target.path, guid, device);
}

Status update_configuration(const fs::path& path, const std::function<void(GuidSettings&, DeviceSettings&)>& change)
{
    // A path that leads to something other than a file is a reading error,
    // as load_configuration would report it; one that leads nowhere is a new file.
    platform::SaveTarget target;
    if (auto ec = platform::resolve_save_target(path, target))
        return {Errc::io_error, "cannot read " + platform::text_from_path(path) + ": " + ec.message()};
    platform::FolderLock lock;
    if (auto ec = platform::lock_for_update(path, lock, target))
        return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + ec.message()};
    GuidSettings guid;
    DeviceSettings device;
    if (target.exists) {
        if (Status s = load_configuration(target.path, guid, device); !s)
            return s;
    }
    change(guid, device);
    return write_configuration(path, target.path, guid, device);
}

} // namespace keyloom
