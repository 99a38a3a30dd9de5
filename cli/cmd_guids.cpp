// keyloom guids: the GUID pool and its file.
#include "commands.h"
#include "common.h"

#include "keyloom.h"

#include <CLI/CLI.hpp>

#include <array>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

struct GuidsGenerateOptions {
    std::string file;
    std::int32_t count = 0;
};

struct GuidsGetOptions {
    std::string file;
    std::vector<std::int32_t> indexes;
};

int run_generate(const GuidsGenerateOptions& options)
{
    const LibraryMessage message;
    const std::int32_t made = RSA_GenerateGuids(options.file.c_str(), options.count);
    if (made != options.count)
        return fail(message.reason("cannot generate GUIDs into " + options.file));
    std::cout << made << (made == 1 ? " GUID" : " GUIDs") << " written to " << options.file << '\n';
    return kExitSuccess;
}

int run_get(const GuidsGetOptions& options)
{
    {
        const LibraryMessage message;
        if (RSA_LoadGuids(options.file.c_str()) < 0)
            return fail(message.reason("cannot load GUIDs from " + options.file));
    }
    std::array<unsigned char, KEYLOOM_GUID_SIZE> guid{};
    for (const std::int32_t index : options.indexes) {
        const LibraryMessage message;
        if (RSA_GetGuid(guid.data(), index) == nullptr)
            return fail(message.reason("no GUID " + std::to_string(index) + " in " + options.file));
        std::cout << to_hex(guid.data(), guid.size()) << '\n';
    }
    std::cout.flush();
    return std::cout ? kExitSuccess : fail("cannot write to standard output");
}

} // namespace

void setup_guids(CLI::App& app, int& status)
{
    auto* guids = app.add_subcommand("guids", "A file of fresh GUIDs, handed out by index");
    guids->require_subcommand(1);

    auto generate = std::make_shared<GuidsGenerateOptions>();
    auto* generate_cmd = guids->add_subcommand("generate", "Write COUNT fresh GUIDs (16 bytes each) to FILE");
    generate_cmd->add_option("file", generate->file, "GUID file (replaced)")->required();
    generate_cmd->add_option("count", generate->count, "Number of GUIDs")->required()->check(CLI::NonNegativeNumber);
    generate_cmd->callback([generate, &status] { status = guarded([&] { return run_generate(*generate); }); });

    auto get = std::make_shared<GuidsGetOptions>();
    auto* get_cmd = guids->add_subcommand(
        "get", "Load FILE, then print the GUID at each INDEX (from 0) as 32 hex digits in stored byte order");
    get_cmd->add_option("file", get->file, "GUID file")->required();
    get_cmd->add_option("index", get->indexes, "GUID indexes")->required()->check(CLI::NonNegativeNumber);
    get_cmd->callback([get, &status] { status = guarded([&] { return run_get(*get); }); });
}

} // namespace keyloom::cli
