// keyloom keypair: one key pair on standard output.
#include "commands.h"
#include "common.h"

#include "device_key.h"
#include "secure_memory.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

// Makes one key pair, prints it as two lines and wipes the local buffers that held it. The
// callback runs this inside guarded and hands the exit code out through status.
struct KeypairOptions {};

int run(const KeypairOptions&)
{
    PublicKeyText text{};
    KeyBlob blob{};
    // Both wipers stand before the key is made, so they also run on the early return when
    // GenerateDeviceKey fails.
    WipeOnExit wipe_text(text);
    WipeOnExit wipe_blob(blob);
    if (Status s = GenerateDeviceKey(text, blob); !s)
        return fail(s.message().empty() ? std::string(errc_name(s.code())) : s.message());

    std::string hex = to_hex(blob.data(), blob.size());
    // The flush brings a write error out before the stream is tested below.
    std::cout << text.data() << '\n' << hex << '\n' << std::flush;
    secure_wipe(hex.data(), hex.size());
    return std::cout ? kExitSuccess : fail("cannot write to standard output");
}

} // namespace

void setup_keypair(CLI::App& app, int& status)
{
    auto options = std::make_shared<KeypairOptions>();
    auto* sub = app.add_subcommand(
        "keypair", "Make one key pair: the public key text, then the 112-byte key blob in hex, one per line");
    sub->callback([options, &status] { status = guarded([&] { return run(*options); }); });
}

} // namespace keyloom::cli
