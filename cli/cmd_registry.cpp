// keyloom registry: adds a device to the public key registry (XML).
#include "commands.h"
#include "common.h"

#include "keyloom.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

struct RegistryAddOptions {
    std::string file;
    std::string id;
    std::string public_key;
    std::string module_type;
    std::string module_version;
    std::string ota_version;
    bool master = false;
};

int run_add(RegistryAddOptions options)
{
    if (options.public_key == "-") {
        // The first line of standard input, e.g. the first line of `keyloom keypair`.
        if (!std::getline(std::cin, options.public_key))
            return fail("no public key on standard input");
        if (!options.public_key.empty() && options.public_key.back() == '\r')
            options.public_key.pop_back();
    }
    const auto id = parse_hex(options.id, KEYLOOM_GUID_SIZE);

    const LibraryMessage message;
    if (!RSA_SavePublicKeyXml(options.file.c_str(), id->data(), options.public_key.c_str(),
                              options.module_type.c_str(), options.module_version.c_str(), options.ota_version.c_str(),
                              options.master ? 1 : 0))
        return fail(options.file + ": " + message.reason("cannot add the device"));
    return kExitSuccess;
}

} // namespace

void setup_registry(CLI::App& app, int& status)
{
    auto* registry = app.add_subcommand("registry", "The public key registry (XML) of devices");
    registry->require_subcommand(1);

    auto add = std::make_shared<RegistryAddOptions>();
    auto* add_cmd = registry->add_subcommand("add", "Append one device entry, creating the file if needed");
    add_cmd->add_option("file", add->file, "Registry file")->required();
    add_cmd->add_option("--id", add->id, "Device id (e.g. its GUID), 32 hex digits")
        ->required()
        ->check(hex_bytes(KEYLOOM_GUID_SIZE));
    add_cmd->add_option("--public-key", add->public_key, "Public key text; - reads the first line of standard input")
        ->required();
    add_cmd->add_option("--module-type", add->module_type, "Module type")->required();
    add_cmd->add_option("--module-version", add->module_version, "Module version")->required();
    add_cmd->add_option("--ota-version", add->ota_version, "Firmware (OTA) version")->required();
    add_cmd->add_flag("--master", add->master, "Mark the device as a master");
    add_cmd->callback([add, &status] { status = guarded([&] { return run_add(*add); }); });
}

} // namespace keyloom::cli
