// keyloom privkey: the private key record file and the private key CSV file.
#include "commands.h"
#include "common.h"

#include "hex_codec.h"
#include "platform/system.h"
#include "private_key_files.h"
#include "secure_memory.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <sstream>

namespace keyloom::cli {

namespace {

constexpr std::size_t kGuidSize = sizeof(DeviceGuid);

// A key blob in hex, with a line end and blanks around it to spare.
constexpr std::size_t kBlobTextLimit = 4096;

struct PrivkeySaveOptions {
    std::string format;
    std::string file;
    std::string guid;      // empty: pairs come from standard input
    std::string blob_file; // empty: the blob comes from standard input
};

struct PrivkeyGetOptions {
    std::string format;
    std::string file;
    std::vector<std::int64_t> indexes;
};

// GUID and blob of one entry as bytes, held until every line has been checked.
using PairBytes = std::array<std::uint8_t, kGuidSize + kKeyBlobSize>;

// Entries gathered from standard input; each buffer is wiped before it is
// left, also when a larger one takes its place.
class Pairs {
public:
    Pairs() = default;
    Pairs(const Pairs&) = delete;
    Pairs& operator=(const Pairs&) = delete;
    ~Pairs() { wipe(items_); }

    void push_back(const PairBytes& pair)
    {
        if (items_.size() == items_.capacity()) {
            std::vector<PairBytes> larger;
            larger.reserve(std::max<std::size_t>(16, 2 * items_.capacity()));
            larger.assign(items_.begin(), items_.end());
            wipe(items_);
            items_.swap(larger);
        }
        items_.push_back(pair);
    }
    const std::vector<PairBytes>& items() const noexcept { return items_; }

private:
    static void wipe(std::vector<PairBytes>& v) noexcept
    {
        secure_wipe(v.data(), v.capacity() * sizeof(PairBytes));
        v.clear();
    }
    std::vector<PairBytes> items_;
};

int save_one(const PrivkeySaveOptions& options, std::span<const std::uint8_t, kGuidSize> guid,
             std::span<const std::uint8_t, kKeyBlobSize> blob)
{
    const PrivateKeyIn entry{guid, blob};
    const Status saved =
        options.format == "bin" ? save_private_key_bin(platform::path_from_text(options.file), entry) : save_private_key_csv(platform::path_from_text(options.file), entry);
    return saved ? kExitSuccess : fail(saved);
}

int save_one(const PrivkeySaveOptions& options, const std::vector<std::uint8_t>& guid, std::vector<std::uint8_t>& blob)
{
    const int status = save_one(options, std::span<const std::uint8_t, kGuidSize>(guid.data(), kGuidSize),
                                std::span<const std::uint8_t, kKeyBlobSize>(blob.data(), kKeyBlobSize));
    secure_wipe(blob.data(), blob.size());
    return status;
}

// One GUID from the command line, its blob from --blob-file or standard input.
int save_with_guid(const PrivkeySaveOptions& options)
{
    const std::string source = options.blob_file.empty() ? "-" : options.blob_file;
    std::string error;
    auto text = read_secret_input(source, kBlobTextLimit, error);
    if (!text)
        return fail(error);
    WipeStorageOnExit wipe_text(*text);
    const auto begin = text->find_first_not_of(" \t\r\n");
    const auto end = text->find_last_not_of(" \t\r\n");
    auto blob = begin == std::string::npos ? std::nullopt
                                           : parse_hex(std::string_view(*text).substr(begin, end + 1 - begin),
                                                       kKeyBlobSize);
    if (!blob)
        return fail((source == "-" ? std::string("standard input") : source) +
                    ": expected a key blob (224 hex digits)");
    return save_one(options, *parse_hex(options.guid, kGuidSize), *blob);
}

int run_save(const PrivkeySaveOptions& options)
{
    if (!options.guid.empty())
        return save_with_guid(options);

    // One pair a line: GUID and blob in hex, separated by blanks or a comma.
    // Every line is checked before the first entry is saved, so a bad line
    // leaves the file as it was and a corrected re-run adds nothing twice.
    std::string line;
    WipeStorageOnExit wipe_line(line);
    std::uint64_t number = 0;
    bool too_long = false;
    Pairs pairs;
    // Reserved once, so that no copy of a line is left behind by a reallocation.
    line.reserve(kBlobTextLimit);
    while (read_line(std::cin, line, kBlobTextLimit, too_long)) {
        ++number;
        if (too_long)
            return fail("standard input line " + std::to_string(number) + ": longer than " +
                        std::to_string(kBlobTextLimit) + " bytes");
        for (char& c : line)
            if (c == ',' || c == '\t' || c == '\r')
                c = ' ';
        std::istringstream fields(line);
        std::string guid_hex;
        std::string blob_hex;
        std::string extra;
        WipeStorageOnExit wipe_blob(blob_hex);
        fields >> guid_hex >> blob_hex >> extra;
        if (guid_hex.empty())
            continue;
        PairBytes pair{};
        WipeOnExit wipe_pair(pair);
        const bool parsed = hex_decode_strict(guid_hex, std::span(pair).first(kGuidSize)) &&
                            hex_decode_strict(blob_hex, std::span(pair).subspan(kGuidSize)) && extra.empty();
        if (!parsed)
            return fail("standard input line " + std::to_string(number) +
                        ": expected a GUID (32 hex digits) and a key blob (224 hex digits)");
        pairs.push_back(pair);
    }
    if (std::cin.bad())
        return fail("cannot read standard input");
    for (const PairBytes& pair : pairs.items()) {
        const std::span<const std::uint8_t> bytes(pair);
        if (int status = save_one(options, bytes.first<kGuidSize>(), bytes.subspan<kGuidSize, kKeyBlobSize>());
            status != kExitSuccess)
            return status;
    }
    return kExitSuccess;
}

int run_get(const PrivkeyGetOptions& options)
{
    DeviceGuid guid{};
    KeyBlob blob{};
    WipeOnExit wipe_blob(blob);
    const PrivateKeyOut out{guid, blob};
    // Every entry is read before any is printed, so a failure leaves nothing on standard output.
    std::string lines;
    WipeStorageOnExit wipe_lines(lines);
    for (const std::int64_t index : options.indexes) {
        const Status found = options.format == "bin" ? get_private_key_bin(platform::path_from_text(options.file), index, out)
                                                     : get_private_key_csv_strict(platform::path_from_text(options.file), index, out);
        if (!found)
            return fail(found);
        std::string blob_hex = to_hex(blob.data(), blob.size());
        lines += to_hex(guid.data(), guid.size()) + ' ' + blob_hex + '\n';
        secure_wipe(blob_hex.data(), blob_hex.size());
    }
    std::cout << lines;
    return kExitSuccess;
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
        "save", "Append a GUID and its key blob. Key blobs are never taken from the command line, where other users "
                "could see them: with GUID, the blob comes from --blob-file or standard input; without, standard "
                "input holds one \"GUID BLOB\" pair a line");
    add_format(save_cmd, save->format);
    save_cmd->add_option("file", save->file, "Private key file")->required();
    auto* guid = save_cmd->add_option("guid", save->guid, "Device GUID, 32 hex digits in stored byte order")
                     ->check(hex_bytes(kGuidSize));
    save_cmd->add_option("--blob-file", save->blob_file, "File holding the key blob as 224 hex digits")
        ->needs(guid);
    save_cmd->callback([save, &status] { status = guarded([&] { return run_save(*save); }); });

    auto get = std::make_shared<PrivkeyGetOptions>();
    auto* get_cmd = privkey->add_subcommand("get", "Print the GUID and key blob of each entry by index (from 0)");
    add_format(get_cmd, get->format);
    get_cmd->add_option("file", get->file, "Private key file")->required();
    get_cmd->add_option("index", get->indexes, "Entry indexes")
        ->required()
        ->transform(decimal(0, std::numeric_limits<std::int64_t>::max()));
    get_cmd->callback([get, &status] { status = guarded([&] { return run_get(*get); }); });
}

} // namespace keyloom::cli
