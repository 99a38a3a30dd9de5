// keyloom config: the configuration file, read and written with the
// configuration store's load and save, on settings of this run's own.
#include "commands.h"
#include "common.h"

#include "configuration.h"
#include "platform/path_text.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>
#include <optional>

namespace keyloom::cli {

namespace {

struct ConfigShowOptions {
    std::string file;
};

struct ConfigSetOptions {
    std::string file;
    std::optional<bool> generate_guid;
    std::optional<std::int32_t> guid_number;
    std::optional<std::string> guid_file;
    std::optional<bool> burn_device;
    std::optional<std::int32_t> device_number;
    std::optional<std::int32_t> com;
    std::optional<std::string> command_format;
};

int run_show(const ConfigShowOptions& options)
{
    // A file that lacks an element reads as that value's default (flags off, numbers 0, texts empty).
    GuidSettings guid;
    DeviceSettings device;
    if (Status loaded = load_configuration(platform::path_from_text(options.file), guid, device); !loaded)
        return fail_xml(options.file, loaded);
    std::cout << "GenerateGuid=" << (guid.GenerateGuid ? "true" : "false") << '\n'
              << "GuidNumber=" << guid.GuidNumber << '\n'
              << "GuidFile=" << guid.GuidFile << '\n'
              << "BurnDevice=" << (device.BurnDevice ? "true" : "false") << '\n'
              << "DeviceNumber=" << device.DeviceNumber << '\n'
              << "COM=" << device.COM << '\n'
              << "CommandFormat=" << device.CommandFormat << '\n';
    return kExitSuccess;
}

int run_set(const ConfigSetOptions& options)
{
    // Settings not named on the command line keep what the file holds; a
    // missing file (or a link to one, which the save creates) starts from
    // the defaults. Read, change and save happen under one lock, so another
    // process's change made meanwhile is kept.
    const Status saved = update_configuration(platform::path_from_text(options.file), [&](GuidSettings& guid, DeviceSettings& device) {
        if (options.generate_guid)
            guid.GenerateGuid = *options.generate_guid;
        if (options.guid_number)
            guid.GuidNumber = *options.guid_number;
        if (options.guid_file)
            guid.GuidFile = *options.guid_file;
        if (options.burn_device)
            device.BurnDevice = *options.burn_device;
        if (options.device_number)
            device.DeviceNumber = *options.device_number;
        if (options.com)
            device.COM = *options.com;
        if (options.command_format)
            device.CommandFormat = *options.command_format;
    });
    if (!saved)
        return fail_xml(options.file, saved);
    return kExitSuccess;
}

bool parse_bool(const std::string& text)
{
    return text == "true";
}

} // namespace

void setup_config(CLI::App& app, int& status)
{
    auto* config = app.add_subcommand("config", "The configuration file: GUID and device settings");
    config->require_subcommand(1);

    auto show = std::make_shared<ConfigShowOptions>();
    auto* show_cmd = config->add_subcommand("show", "Load FILE and print its seven settings as NAME=VALUE lines");
    show_cmd->add_option("file", show->file, "Configuration file")->required();
    show_cmd->callback([show, &status] { status = guarded([&] { return run_show(*show); }); });

    auto set = std::make_shared<ConfigSetOptions>();
    auto* set_cmd = config->add_subcommand(
        "set", "Change the settings named, keep the others as FILE holds them, and save FILE (created if missing)");
    set_cmd->add_option("file", set->file, "Configuration file")->required();
    const auto flag = [](std::optional<bool>& target) {
        return [&target](const std::string& text) { target = parse_bool(text); };
    };
    set_cmd->add_option_function<std::string>("--generate-guid", flag(set->generate_guid), "true or false")
        ->check(CLI::IsMember({"true", "false"}));
    set_cmd->add_option_function<std::int32_t>(
        "--guid-number", [set](const std::int32_t& v) { set->guid_number = v; }, "Number of GUIDs")
        ->transform(decimal());
    set_cmd->add_option_function<std::string>(
        "--guid-file", [set](const std::string& v) { set->guid_file = v; }, "GUID file name");
    set_cmd->add_option_function<std::string>("--burn-device", flag(set->burn_device), "true or false")
        ->check(CLI::IsMember({"true", "false"}));
    set_cmd->add_option_function<std::int32_t>(
        "--device-number", [set](const std::int32_t& v) { set->device_number = v; }, "Number of devices")
        ->transform(decimal());
    set_cmd->add_option_function<std::int32_t>(
        "--com", [set](const std::int32_t& v) { set->com = v; }, "Serial port number")
        ->transform(decimal());
    set_cmd->add_option_function<std::string>(
        "--command-format", [set](const std::string& v) { set->command_format = v; }, "Command format text");
    set_cmd->callback([set, &status] { status = guarded([&] { return run_set(*set); }); });
}

} // namespace keyloom::cli
