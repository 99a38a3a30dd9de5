// keyloom lot publish: a verified batch copied to the lot server, for
// stations on several machines.
#include "commands.h"
#include "common.h"
#include "keyloom_version.h"
#include "lot_server_options.h"

#include "platform/console.h"
#include "platform/system.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

namespace keyloom::cli {

// Copies a batch folder to a PostgreSQL lot server, and gives other commands the means to open a
// lot there and wait for it. A number of seconds from the command line becomes a ServerWait, which
// carries the time limit, the message to print and the test for stopping; publish_lot and
// PgLot::open both take one. An interrupt ends a wait through InterruptCatcher, so a catcher has
// to be in place before the waiting starts.
void add_server_wait_option(CLI::App* subcommand, double& seconds)
{
    subcommand
        ->add_option("--server-wait", seconds,
                     "Seconds to wait for the lot server while it cannot be reached (0: one attempt)")
        ->capture_default_str()
        ->check(wait_seconds());
}

ServerWait server_wait(double seconds)
{
    ServerWait wait;
    // Rounded to whole milliseconds: 1.5 gives 1500, while 0.0004 gives 0 and so means the same as
    // no waiting.
    wait.limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
    // Never silent: a station that waits says for what, and for how long.
    wait.announce = [seconds](const std::string& what) {
        std::cerr << kProgramName << ": waiting for the lot server: " << what << " (up to " << seconds
                  << " s; Ctrl-C stops)" << std::endl;
    };
    // run_publish makes its own catcher before it waits; open_server_lot makes none and leaves
    // that to its caller.
    wait.stop = [] { return platform::InterruptCatcher::caught(); };
    return wait;
}

Status open_server_lot(const std::string& conninfo, const std::string& name, double wait_seconds,
                       std::unique_ptr<Lot>& out)
{
    // Opened into a pointer of the derived type and moved to out only on success, so after a
    // failure out still holds what it held before.
    std::unique_ptr<PgLot> lot;
    if (Status s = PgLot::open(conninfo, name, server_wait(wait_seconds), lot); !s.ok())
        return s;
    out = std::move(lot);
    return {};
}

namespace {

struct LotPublishOptions {
    std::string folder;
    std::string conninfo;
    std::string name;
    double wait = kDefaultServerWaitSeconds;
};

std::string hex_digest(const Sha256& digest)
{
    std::ostringstream out;
    // The cast is needed because a std::uint8_t would print as a character. The width lapses after
    // each output and is set again for every byte, so 0x0a comes out as "0a" and not "a".
    for (std::uint8_t b : digest)
        out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(b);
    return out.str();
}

int run_publish(const LotPublishOptions& options)
{
    // Declared first so that it lives through the whole publish, including each wait for the
    // server.
    platform::InterruptCatcher interrupts;
    const auto start = std::chrono::steady_clock::now();
    PublishResult result;
    const Status s = publish_lot(platform::path_from_text(options.folder), options.conninfo, options.name,
                                 KEYLOOM_VERSION, server_wait(options.wait), result);
    if (!s.ok())
        return fail(s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The name comes from the result, since --name may have been left empty and the folder's name
    // used instead.
    std::cout << "published " << result.devices << (result.devices == 1 ? " device" : " devices") << " of "
              << options.folder << " as the lot \"" << result.name << "\" in " << format_duration(seconds) << '\n'
              << "privateKeys.csv sha256 " << hex_digest(result.private_digest) << '\n'
              << "publicKeys.csv sha256 " << hex_digest(result.public_digest) << '\n';
    return kExitSuccess;
}

} // namespace

void setup_lot_server(CLI::App& lot, int& status)
{
    auto options = std::make_shared<LotPublishOptions>();
    auto* sub = lot.add_subcommand(
        "publish", "Copy a verified batch to a PostgreSQL lot server, for stations on several machines");
    sub->add_option("folder", options->folder, "Batch folder holding privateKeys.csv and publicKeys.csv")->required();
    sub->add_option("conninfo", options->conninfo,
                    "libpq connection string or URI (no password: use ~/.pgpass, PGPASSFILE or PGSERVICE)")
        ->required();
    sub->add_option("--name", options->name, "The lot's name on the server (default: the folder's name)");
    add_server_wait_option(sub, options->wait);
    sub->callback([options, &status] { status = guarded([&] { return run_publish(*options); }); });
}

} // namespace keyloom::cli
