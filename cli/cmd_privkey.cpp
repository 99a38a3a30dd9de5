// keyloom privkey: the private key record file and the private key CSV file.
#include "commands.h"
#include "common.h"

#include "keyloom.h"
#include "secure_memory.h"

#include <CLI/CLI.hpp>

#include <array>
#include <iostream>
#include <memory>
#include <sstream>

namespace keyloom::cli {

namespace {

struct PrivkeySaveOptions {
    std::string format;
    std::string file;
    std::string guid; // empty: pairs come from standard input
    std::string blob;
};

struct PrivkeyGetOptions {
    std::string format;
    std::string file;
    std::vector<std::int32_t> indexes;
};

// Wipes a string that held key material when it goes out of scope.
struct WipeString {
    std::string& s;
    ~WipeString() { secure_wipe(s.data(), s.size()); }
};

int save_one(const PrivkeySaveOptions& options, const std::vector<std::uint8_t>& guid, std::vector<std::uint8_t>& blob)
{
    const LibraryMessage message;
    const keyloom_bool saved = options.format == "bin" ? RSA_SavePrivateKeyBin(options.file.c_str(), guid.data(), blob.data())
                                                       : RSA_SavePrivateKeyCsv(options.file.c_str(), guid.data(), blob.data());
    secure_wipe(blob.data(), blob.size());
    if (!saved)
        return fail(message.reason("cannot save to " + options.file));
    return kExitSuccess;
}

int run_save(const PrivkeySaveOptions& options)
{
    if (!options.guid.empty()) {
        auto blob = *parse_hex(options.blob, KEYLOOM_KEY_BLOB_SIZE);
        return save_one(options, *parse_hex(options.guid, KEYLOOM_GUID_SIZE), blob);
    }

    // One pair a line: GUID and blob in hex, separated by blanks or a comma.
    std::string line;
    WipeString wipe_line{line};
    std::uint64_t number = 0;
    while (std::getline(std::cin, line)) {
        ++number;
        for (char& c : line)
            if (c == ',' || c == '\t' || c == '\r')
                c = ' ';
        std::istringstream fields(line);
        std::string guid_hex;
        std::string blob_hex;
        std::string extra;
        WipeString wipe_blob{blob_hex};
        fields >> guid_hex >> blob_hex >> extra;
        if (guid_hex.empty())
            continue;
        auto guid = parse_hex(guid_hex, KEYLOOM_GUID_SIZE);
        auto blob = parse_hex(blob_hex, KEYLOOM_KEY_BLOB_SIZE);
        if (!guid || !blob || !extra.empty()) {
            if (blob)
                secure_wipe(blob->data(), blob->size());
            return fail("standard input line " + std::to_string(number) +
                        ": expected a GUID (32 hex digits) and a key blob (224 hex digits)");
        }
        if (int status = save_one(options, *guid, *blob); status != kExitSuccess)
            return status;
    }
    return kExitSuccess;
}

int run_get(const PrivkeyGetOptions& options)
{
    std::array<unsigned char, KEYLOOM_GUID_SIZE> guid{};
    std::array<unsigned char, KEYLOOM_KEY_BLOB_SIZE> blob{};
    WipeOnExit wipe_blob(blob);
    for (const std::int32_t index : options.indexes) {
        const LibraryMessage message;
        const keyloom_bool found = options.format == "bin"
                                       ? RSA_GetPrivateKeyBin(guid.data(), blob.data(), options.file.c_str(), index)
                                       : RSA_GetPrivateKeyCsv(guid.data(), blob.data(), options.file.c_str(), index);
        if (!found)
            return fail(message.reason("no entry " + std::to_string(index) + " in " + options.file));
        std::string blob_hex = to_hex(blob.data(), blob.size());
        std::cout << to_hex(guid.data(), guid.size()) << ' ' << blob_hex << '\n';
        secure_wipe(blob_hex.data(), blob_hex.size());
    }
    std::cout.flush();
    return std::cout ? kExitSuccess : fail("cannot write to standard output");
}

void add_format(CLI::App* sub, std::string& format)
{
    sub->add_option("--format", format, "File form: bin (128-byte records) or csv (GUID,blob lines)")
        ->required()
        ->check(CLI::IsMember({"bin", "csv"}));
}

} // namespace

void setup_privkey(CLI::App& app, int& status)
{
    auto* privkey = app.add_subcommand("privkey", "Store device GUIDs with their key blobs, and read them back by index");
    privkey->require_subcommand(1);

    auto save = std::make_shared<PrivkeySaveOptions>();
    auto* save_cmd = privkey->add_subcommand(
        "save", "Append a GUID and its key blob; without them, one pair a line from standard input");
    add_format(save_cmd, save->format);
    save_cmd->add_option("file", save->file, "Private key file")->required();
    save_cmd->add_option("guid", save->guid, "Device GUID, 32 hex digits in stored byte order")
        ->check(hex_bytes(KEYLOOM_GUID_SIZE));
    save_cmd->add_option("blob", save->blob, "Key blob, 224 hex digits")->check(hex_bytes(KEYLOOM_KEY_BLOB_SIZE));
    save_cmd->callback([save, &status] {
        if (save->guid.empty() != save->blob.empty())
            throw CLI::ValidationError("privkey save", "give both GUID and BLOB, or neither to read pairs from standard input");
        status = guarded([&] { return run_save(*save); });
        secure_wipe(save->blob.data(), save->blob.size());
    });

    auto get = std::make_shared<PrivkeyGetOptions>();
    auto* get_cmd = privkey->add_subcommand("get", "Print the GUID and key blob of each entry by index (from 0)");
    add_format(get_cmd, get->format);
    get_cmd->add_option("file", get->file, "Private key file")->required();
    get_cmd->add_option("index", get->indexes, "Entry indexes")->required()->check(CLI::NonNegativeNumber);
    get_cmd->callback([get, &status] { status = guarded([&] { return run_get(*get); }); });
}

} // namespace keyloom::cli
