// keyloom registry: adds a device to the public key registry (XML).
#include "commands.h"
#include "common.h"

#include "platform/system.h"
#include "public_key_registry.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

// A public key text is a decimal modulus; the limit leaves room for other texts.
constexpr std::size_t kPublicKeyLineLimit = 4096;

struct RegistryAddOptions {
    std::string file;
    std::string id;
    std::string public_key;
    std::string module_type;
    std::string module_version;
    std::string ota_version;
    bool master = false;
};

// Takes its own copy of the options because `-` is replaced here by the key text just read. It
// expects an id that has passed the hex check made during parsing.
int run_add(RegistryAddOptions options)
{
    if (options.public_key == "-") {
        // The first line of standard input, e.g. the first line of `keyloom keypair`.
        bool too_long = false;
        // False comes back only when input ends before the first character. An empty first line
        // counts as a line and leaves the key text empty.
        if (!read_line(std::cin, options.public_key, kPublicKeyLineLimit, too_long))
            return fail("no public key on standard input");
        if (too_long)
            return fail("standard input: public key line longer than " + std::to_string(kPublicKeyLineLimit) + " bytes");
        // read_line() drops the line feed but keeps a carriage return before it, which would
        // otherwise become part of the key stored in the registry.
        if (!options.public_key.empty() && options.public_key.back() == '\r')
            options.public_key.pop_back();
    }
    // Dereferenced below without a test: the check on --id ran this same parse with the same size,
    // so a text that fails it never gets this far. Dropping that check would make the dereference
    // undefined for a bad id.
    const auto id = parse_hex(options.id, sizeof(DeviceGuid));

    DeviceEntry entry;
    entry.id.emplace();
    std::copy(id->begin(), id->end(), entry.id->begin());
    entry.public_key = options.public_key;
    entry.module_type = options.module_type;
    entry.module_version = options.module_version;
    entry.ota_version = options.ota_version;
    entry.is_master = options.master;
    // Checked before the file is created, so a refused entry leaves no trace.
    if (Status texts = check_device_texts(platform::path_from_text(options.file), entry); !texts)
        return fail(texts);
    if (Status created = create_registry_if_missing(platform::path_from_text(options.file)); !created)
        return fail(created);
    // Uses fail_xml() so that a registry that cannot be loaded is reported with its file name.
    if (Status added = append_device(platform::path_from_text(options.file), entry); !added)
        return fail_xml(options.file, added);
    return kExitSuccess;
}

} // namespace

void setup_registry(CLI::App& app, int& status)
{
    auto* registry = app.add_subcommand("registry", "The public key registry (XML) of devices");
    registry->require_subcommand(1);

    // The options are bound now but filled when the command line is parsed, after this function
    // has returned. The callback's copy of the shared pointer keeps them alive until then;
    // `status` is held by reference and must outlive the parse as well.
    auto add = std::make_shared<RegistryAddOptions>();
    auto* add_cmd = registry->add_subcommand("add", "Append one device entry, creating the file if needed");
    add_cmd->add_option("file", add->file, "Registry file")->required();
    add_cmd->add_option("--id", add->id, "Device id (e.g. its GUID), 32 hex digits")
        ->required()
        ->check(hex_bytes(sizeof(DeviceGuid)));
    add_cmd->add_option("--public-key", add->public_key, "Public key text; - reads the first line of standard input")
        ->required();
    add_cmd->add_option("--module-type", add->module_type, "Module type")->required();
    add_cmd->add_option("--module-version", add->module_version, "Module version")->required();
    add_cmd->add_option("--ota-version", add->ota_version, "Firmware (OTA) version")->required();
    add_cmd->add_flag("--master", add->master, "Mark the device as a master");
    add_wait_option(add_cmd);
    // The wait is applied here and not during setup, because --wait has its final value only once
    // parsing is done, and it has to be in force before run_add() touches the registry.
    add_cmd->callback([add, &status] { status = guarded([&] { apply_wait_option(); return run_add(*add); }); });
}

} // namespace keyloom::cli
