// keyloom config: the configuration file, read and written with the
// configuration store's load and save, on settings of this run's own.
#include "commands.h"
#include "common.h"

#include "configuration.h"
#include "platform/system.h"

#include <CLI/CLI.hpp>

#include <array>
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
    // By the index of the element's row; the text as the file would hold it.
    std::array<std::optional<std::string>, kConfigurationElements.size()> values;
};

int run_show(const ConfigShowOptions& options)
{
    // A file that lacks an element reads as that value's default (flags off, numbers 0, texts empty).
    GuidSettings guid;
    DeviceSettings device;
    if (Status loaded = load_configuration(platform::path_from_text(options.file), guid, device); !loaded)
        return fail_xml(options.file, loaded);
    for (const ConfigurationElement& element : kConfigurationElements)
        std::cout << element.name << '=' << element.get(guid, device) << '\n';
    return kExitSuccess;
}

int run_set(const ConfigSetOptions& options)
{
    // Settings not named on the command line keep what the file holds; a
    // missing file (or a link to one, which the save creates) starts from
    // the defaults. Read, change and save happen under one lock, so another
    // process's change made meanwhile is kept.
    const Status saved =
        update_configuration(platform::path_from_text(options.file), [&](GuidSettings& guid, DeviceSettings& device) {
            for (std::size_t i = 0; i < kConfigurationElements.size(); ++i)
                if (options.values[i])
                    kConfigurationElements[i].set(guid, device, *options.values[i]);
        });
    if (!saved)
        return fail_xml(options.file, saved);
    return kExitSuccess;
}

// The option of an element: GuidNumber is --guid-number, COM is --com.
std::string option_name(std::string_view element)
{
    std::string name = "--";
    for (std::size_t i = 0; i < element.size(); ++i) {
        const char c = element[i];
        const bool upper = c >= 'A' && c <= 'Z';
        if (upper && i > 0 && !(element[i - 1] >= 'A' && element[i - 1] <= 'Z'))
            name += '-';
        name += upper ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return name;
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
    for (std::size_t i = 0; i < kConfigurationElements.size(); ++i) {
        const ConfigurationElement& element = kConfigurationElements[i];
        const std::string name = option_name(element.name);
        if (element.kind == SettingKind::number) {
            // Taken as a 32-bit number here, so a value out of range is refused rather than saturated.
            set_cmd->add_option_function<std::int32_t>(
                name, [set, i](const std::int32_t& v) { set->values[i] = std::to_string(v); }, element.what)
                ->transform(decimal());
            continue;
        }
        auto* option = set_cmd->add_option_function<std::string>(
            name, [set, i](const std::string& v) { set->values[i] = v; }, element.what);
        if (element.kind == SettingKind::flag)
            option->check(CLI::IsMember({"true", "false"}));
    }
    add_wait_option(set_cmd);
    set_cmd->callback([set, &status] { status = guarded([&] { apply_wait_option(); return run_set(*set); }); });
}

} // namespace keyloom::cli
