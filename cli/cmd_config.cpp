// keyloom config: the configuration file, read and written through the
// library's configuration store.
#include "commands.h"
#include "common.h"

#include "keyloom.h"

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

namespace keyloom::cli {

namespace {

namespace fs = std::filesystem;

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

struct Settings {
    bool generate_guid = false;
    std::int32_t guid_number = 0;
    std::string guid_file;
    bool burn_device = false;
    std::int32_t device_number = 0;
    std::int32_t com = 0;
    std::string command_format;
};

// The get functions take no buffer size. The texts they copy were either set
// by this process or loaded from `file`, so none is longer than the larger of
// the two.
std::size_t text_capacity(const std::string& file, std::size_t set_length)
{
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return std::max<std::size_t>(ec ? 0 : static_cast<std::size_t>(size), set_length) + 1;
}

std::optional<Settings> read_settings(std::size_t capacity, std::string& error)
{
    Settings s;
    std::int32_t generate = 0;
    std::int32_t burn = 0;
    std::string text(capacity, '\0');
    LibraryMessage message;
    if (!RSA_GetGuidConfiguration(&generate, &s.guid_number, text.data())) {
        error = message.reason("cannot read the GUID settings");
        return std::nullopt;
    }
    s.guid_file = text.c_str();
    std::fill(text.begin(), text.end(), '\0');
    if (!RSA_GetDeviceConfiguration(&burn, &s.device_number, &s.com, text.data())) {
        error = message.reason("cannot read the device settings");
        return std::nullopt;
    }
    s.command_format = text.c_str();
    s.generate_guid = generate != 0;
    s.burn_device = burn != 0;
    return s;
}

// Every value starts defined (flags off, numbers 0, texts empty), so a file
// that lacks an element reads as that default.
bool set_settings(const Settings& s, std::string& error)
{
    const LibraryMessage message;
    if (!RSA_SetGuidConfiguration(s.generate_guid ? 1 : 0, s.guid_number, s.guid_file.c_str()) ||
        !RSA_SetDeviceConfiguration(s.burn_device ? 1 : 0, s.device_number, s.com, s.command_format.c_str())) {
        error = message.reason("cannot store the settings");
        return false;
    }
    return true;
}

int load(const std::string& file)
{
    const LibraryMessage message;
    if (!RSA_LoadConfiguration(file.c_str()))
        return fail(file + ": " + message.reason("cannot load"));
    return kExitSuccess;
}

int run_show(const ConfigShowOptions& options)
{
    std::string error;
    if (!set_settings(Settings{}, error))
        return fail(error);
    if (int status = load(options.file); status != kExitSuccess)
        return status;
    const auto s = read_settings(text_capacity(options.file, 0), error);
    if (!s)
        return fail(error);
    std::cout << "GenerateGuid=" << (s->generate_guid ? "true" : "false") << '\n'
              << "GuidNumber=" << s->guid_number << '\n'
              << "GuidFile=" << s->guid_file << '\n'
              << "BurnDevice=" << (s->burn_device ? "true" : "false") << '\n'
              << "DeviceNumber=" << s->device_number << '\n'
              << "COM=" << s->com << '\n'
              << "CommandFormat=" << s->command_format << '\n'
              << std::flush;
    return std::cout ? kExitSuccess : fail("cannot write to standard output");
}

int run_set(const ConfigSetOptions& options)
{
    std::string error;
    if (!set_settings(Settings{}, error))
        return fail(error);
    // Settings not named on the command line keep what the file holds.
    const bool exists = fs::exists(options.file);
    if (exists) {
        if (int status = load(options.file); status != kExitSuccess)
            return status;
    }
    auto s = read_settings(text_capacity(options.file, 0), error);
    if (!s)
        return fail(error);
    if (options.generate_guid)
        s->generate_guid = *options.generate_guid;
    if (options.guid_number)
        s->guid_number = *options.guid_number;
    if (options.guid_file)
        s->guid_file = *options.guid_file;
    if (options.burn_device)
        s->burn_device = *options.burn_device;
    if (options.device_number)
        s->device_number = *options.device_number;
    if (options.com)
        s->com = *options.com;
    if (options.command_format)
        s->command_format = *options.command_format;
    if (!set_settings(*s, error))
        return fail(error);

    const LibraryMessage message;
    if (!RSA_SaveConfiguration(options.file.c_str()))
        return fail(message.reason("cannot save " + options.file));
    // The store does not report a file it could not create.
    if (!fs::exists(options.file))
        return fail("cannot save " + options.file);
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
        "--guid-number", [set](const std::int32_t& v) { set->guid_number = v; }, "Number of GUIDs");
    set_cmd->add_option_function<std::string>(
        "--guid-file", [set](const std::string& v) { set->guid_file = v; }, "GUID file name");
    set_cmd->add_option_function<std::string>("--burn-device", flag(set->burn_device), "true or false")
        ->check(CLI::IsMember({"true", "false"}));
    set_cmd->add_option_function<std::int32_t>(
        "--device-number", [set](const std::int32_t& v) { set->device_number = v; }, "Number of devices");
    set_cmd->add_option_function<std::int32_t>(
        "--com", [set](const std::int32_t& v) { set->com = v; }, "Serial port number");
    set_cmd->add_option_function<std::string>(
        "--command-format", [set](const std::string& v) { set->command_format = v; }, "Command format text");
    set_cmd->callback([set, &status] { status = guarded([&] { return run_set(*set); }); });
}

} // namespace keyloom::cli
