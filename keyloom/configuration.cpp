/*
 * Moves two groups of settings between memory and an XML file through one table of elements. Each
 * row is built from a pointer to member, from which the compiler derives the group, the kind and
 * the text conversions, so load and save are plain loops over the table. Loading merges values
 * into the caller's groups; saving builds a new document and replaces the file under a folder
 * lock. An update holds that lock from the reading to the writing.
 */
#include "configuration.h"

#include "platform/save_target.h"
#include "platform/system.h"
#include "xml_file.h"

#include <limits>
#include <memory>
#include <type_traits>

namespace keyloom {

namespace fs = std::filesystem;

GuidSettings GuidConfiguration;
DeviceSettings DeviceConfiguration;

namespace {

// Only the exact text "true" is true: "True", "1" and "yes" are false.
void read_value(bool& value, std::string_view text) { value = text == "true"; }
void read_value(std::int32_t& value, std::string_view text) { value = read_decimal(text); }
void read_value(std::string& value, std::string_view text) { value.assign(text); }

// Each value_text must give text that the matching read_value turns back into the same value, or a
// saved setting would load differently.
std::string value_text(bool value) { return value ? "true" : "false"; }
std::string value_text(std::int32_t value) { return std::to_string(value); }
std::string value_text(const std::string& value) { return value; }

template <class Member>
struct MemberOf;
// Splits a pointer to member into its class and value type: &DeviceSettings::COM gives
// DeviceSettings and std::int32_t.
template <class Group, class Value>
struct MemberOf<Value Group::*> {
    using group = Group;
    using value = Value;
};

// The group a member belongs to, const when the groups are.
template <class Group, class Guid, class Device>
auto& group_of(Guid& guid, Device& device)
{
    // Any group other than GuidSettings falls through to `device`, so a third group would need its
    // own branch.
    if constexpr (std::is_same_v<Group, GuidSettings>)
        return guid;
    else
        return device;
}

// One instance per member, because the table's plain function pointers cannot carry the member
// along.
template <auto Member>
std::string get_value(const GuidSettings& guid, const DeviceSettings& device)
{
    using Group = typename MemberOf<decltype(Member)>::group;
    return value_text(group_of<Group>(guid, device).*Member);
}

template <auto Member>
void set_value(GuidSettings& guid, DeviceSettings& device, std::string_view text)
{
    using Group = typename MemberOf<decltype(Member)>::group;
    read_value(group_of<Group>(guid, device).*Member, text);
}

template <auto Member>
constexpr ConfigurationElement element(const char* name, const char* what)
{
    using Value = typename MemberOf<decltype(Member)>::value;
    constexpr SettingKind kind = std::is_same_v<Value, bool>           ? SettingKind::flag
                                 : std::is_same_v<Value, std::int32_t> ? SettingKind::number
                                                                       : SettingKind::text;
    return {name, kind, what, &get_value<Member>, &set_value<Member>};
}

} // namespace

// A new setting needs a row here and a larger array size both here and in the header.
const std::array<ConfigurationElement, 7> kConfigurationElements{{
    element<&GuidSettings::GenerateGuid>("GenerateGuid", "true or false"),
    element<&GuidSettings::GuidNumber>("GuidNumber", "Number of GUIDs"),
    element<&GuidSettings::GuidFile>("GuidFile", "GUID file name"),
    element<&DeviceSettings::BurnDevice>("BurnDevice", "true or false"),
    element<&DeviceSettings::DeviceNumber>("DeviceNumber", "Number of devices"),
    element<&DeviceSettings::COM>("COM", "Serial port number"),
    element<&DeviceSettings::CommandFormat>("CommandFormat", "Command format text"),
}};

void set_guid_settings(GuidSettings& settings, bool generate_guid, std::int32_t guid_number, std::string_view guid_file)
{
    settings.GenerateGuid = generate_guid;
    settings.GuidNumber = guid_number;
    // Emptied first, so a failed assign cannot leave the earlier name beside the new number.
    // `guid_file` must therefore not be a view of settings.GuidFile itself.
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
    // The sign is consumed either way: "+5" gives 5 and "-5" gives -5, but "- 5" gives 0, as the
    // blank ends the number.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Accumulate the magnitude in 64 bits and stop growing once past the
    // 32-bit range, so no digit string can overflow.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // The largest magnitude this can reach is 2147483648 * 10 + 9 = 21474836489, far inside 64
        // bits. Further digits are consumed but change nothing.
        if (magnitude <= kLimit)
            magnitude = magnitude * 10 + (text[i] - '0');
    }
    // -2147483648 has a magnitude of exactly kLimit and takes the minimum directly, which is its
    // true value; -2147483649 lands there by saturation.
    if (negative)
        return magnitude >= kLimit ? std::numeric_limits<std::int32_t>::min() : static_cast<std::int32_t>(-magnitude);
    return magnitude >= kLimit ? std::numeric_limits<std::int32_t>::max() : static_cast<std::int32_t>(magnitude);
}

namespace {

// Reads `path`, which messages call `shown`.
Status load_configuration_from(const fs::path& path, const fs::path& shown, GuidSettings& guid, DeviceSettings& device)
{
    TiXmlDocument doc;
    if (Status s = load_xml_document(path, doc); !s)
        return s;
    // Both failures return before the loop below first writes to a setting, which is how an error
    // leaves the two groups untouched.
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr)
        return {Errc::no_root_element, "no root element in " + platform::text_from_path(shown)};
    // Only the first element under the root is read; its later siblings are ignored.
    const TiXmlElement* section = root->FirstChildElement();
    if (section == nullptr)
        return {};

    for (const TiXmlElement* e = section->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        // An element without a text node reads as "", so as false or 0.
        const char* raw = e->GetText();
        const std::string_view text = raw != nullptr ? raw : "";
        const std::string& name = e->ValueStr();
        // An unknown name matches no row and is skipped. Values are set in file order, so the last
        // of a repeated element wins.
        for (const ConfigurationElement& element : kConfigurationElements)
            if (name == element.name) {
                element.set(guid, device, text);
                break;
            }
    }
    return {};
}

} // namespace

Status load_configuration(const fs::path& path, GuidSettings& guid, DeviceSettings& device)
{
    return load_configuration_from(path, path, guid, device);
}

namespace {

// The save itself, into `target` (links already followed); the folder is locked.
Status write_configuration(const fs::path& path, const platform::SaveTarget& target, const platform::FolderLock& lock,
                           const GuidSettings& guid, const DeviceSettings& device)
{
    // Checked before anything is written. Flags and numbers are passed over, since their text is
    // only letters, digits or a minus sign.
    for (const ConfigurationElement& element : kConfigurationElements)
        if (element.kind == SettingKind::text)
            if (Status s = check_xml_text(path, element.name, element.get(guid, device)); !s)
                return s;
    TiXmlDocument doc;
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "UTF-8", ""));
    // Held by unique_ptr until linked: a parent frees only the nodes linked to it, so an exception
    // while the children are built would otherwise leak these.
    auto root = std::make_unique<TiXmlElement>(kConfigurationRootName);
    auto section = std::make_unique<TiXmlElement>(kConfigurationSectionName);
    for (const ConfigurationElement& element : kConfigurationElements)
        section->LinkEndChild(new_text_element(element.name, element.get(guid, device)));
    root->LinkEndChild(section.release());
    doc.LinkEndChild(root.release());
    if (Status s = save_xml_document(doc, target.path, target.shown); !s)
        return s;
    // After the save: the file must be where `path` leads, or the message says where it went.
    if (auto ec = lock.confirm())
        return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + platform::save_error_text(ec), ec};
    return {};
}

} // namespace

Status save_configuration(const fs::path& path, const GuidSettings& guid, const DeviceSettings& device)
{
    // Another process's save of the same file waits for this one.
    platform::FolderLock lock;
    platform::SaveTarget target;
    if (auto ec = platform::lock_for_update(path, lock, target))
        return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + platform::save_error_text(ec)};
    // `lock` lives until this call returns, so the write and its final check both happen under it.
    return write_configuration(path, target, lock, guid, device);
}

Status update_configuration(const fs::path& path, const std::function<void(GuidSettings&, DeviceSettings&)>& change)
{
    // A path that leads to something other than a file is a reading error,
    // as load_configuration would report it; one that leads nowhere is a new file.
    platform::SaveTarget target;
    if (auto ec = platform::resolve_save_target(path, target))
        return {Errc::io_error, "cannot read " + platform::text_from_path(path) + ": " + platform::save_error_text(ec)};
    platform::FolderLock lock;
    if (auto ec = platform::lock_for_update(path, lock, target))
        return {Errc::io_error, "cannot save " + platform::text_from_path(path) + ": " + platform::save_error_text(ec)};
    GuidSettings guid;
    DeviceSettings device;
    if (target.exists) {
        // A file that cannot be read ends the update here, before `change` runs, so it is not
        // replaced by defaults.
        if (Status s = load_configuration_from(target.path, path, guid, device); !s)
            return s;
    }
    // Works on local copies with the lock held; if it throws, nothing is written. For a missing
    // file it starts from the defaults.
    change(guid, device);
    return write_configuration(path, target, lock, guid, device);
}

} // namespace keyloom
