// keyloom guids: the GUID pool and its file.
#include "commands.h"
#include "common.h"

#include "guid_pool.h"
#include "platform/system.h"

#include <CLI/CLI.hpp>

#include <array>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

// Two subcommands that meet only through a file: generate fills a pool and writes it, get loads
// that file into a pool of its own and prints the GUIDs asked for. Parsing fills a shared options
// struct, then the callback runs the command inside guarded and leaves its exit code in status. An
// index means a place in the file, so generating into the same file again gives every index
// another GUID.
struct GuidsGenerateOptions {
    std::string file;
    std::int32_t count = 0;
};

struct GuidsGetOptions {
    std::string file;
    std::vector<std::int64_t> indexes;
};

int run_generate(const GuidsGenerateOptions& options)
{
    GuidPool pool;
    if (Status made = generate_guids(pool, platform::path_from_text(options.file), options.count); !made)
        return fail(made);
    std::cout << options.count << (options.count == 1 ? " GUID" : " GUIDs") << " written to " << options.file << '\n';
    return kExitSuccess;
}

int run_get(const GuidsGetOptions& options)
{
    GuidPool pool;
    if (Status loaded = load_guids(pool, platform::path_from_text(options.file)); !loaded)
        return fail(loaded);
    DeviceGuid guid{};
    // Collected first and printed after the loop, so a bad index prints no GUID at all: indexes 0
    // and 9 on a pool of 3 fail at 9, and GUID 0 is not shown either. The order is that of the
    // command line, and a repeated index gives a repeated line.
    std::string lines;
    for (const std::int64_t index : options.indexes) {
        if (!get_guid(pool, index, guid))
            return fail("no GUID " + std::to_string(index) + " in " + options.file + " (it holds " +
                        std::to_string(pool.size()) + ")");
        lines += to_hex(guid.data(), guid.size()) + '\n';
    }
    std::cout << lines;
    return kExitSuccess;
}

} // namespace

void setup_guids(CLI::App& app, int& status)
{
    auto* guids = app.add_subcommand("guids", "A file of fresh GUIDs, handed out by index");
    guids->require_subcommand(1);

    auto generate = std::make_shared<GuidsGenerateOptions>();
    auto* generate_cmd = guids->add_subcommand("generate", "Write COUNT fresh GUIDs (16 bytes each) to FILE");
    generate_cmd->add_option("file", generate->file, "GUID file (replaced)")->required();
    // The upper bound is that of the std::int32_t the count is stored in; 0 is accepted here and
    // passed on as it is.
    generate_cmd->add_option("count", generate->count, "Number of GUIDs")->required()->transform(decimal(0, std::numeric_limits<std::int32_t>::max()));
    add_wait_option(generate_cmd);
    generate_cmd->callback([generate, &status] {
        status = guarded([&] {
            apply_wait_option();
            return run_generate(*generate);
        });
    });

    auto get = std::make_shared<GuidsGetOptions>();
    auto* get_cmd = guids->add_subcommand(
        "get", "Load FILE, then print the GUID at each INDEX (from 0) as 32 hex digits in stored byte order");
    get_cmd->add_option("file", get->file, "GUID file")->required();
    get_cmd->add_option("index", get->indexes, "GUID indexes")
        ->required()
        ->transform(decimal(0, std::numeric_limits<std::int64_t>::max()));
    get_cmd->callback([get, &status] { status = guarded([&] { return run_get(*get); }); });
}

} // namespace keyloom::cli
