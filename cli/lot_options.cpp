/*
 * Turns the options shared by the lot commands into a station identity and an open lot. The parsed
 * LotCommonOptions feed both: this_station fills in names the operator left out, and open_lot
 * picks the server when one is given and otherwise a SQLite journal in a folder. The options must
 * be registered and parsed before either is called, because both read the struct as it stands.
 */
#include "lot_options.h"

#include "common.h"
#include "keyloom_version.h"
#if KEYLOOM_SERVER_LOT
#include "lot_server_options.h"
#endif
#include "platform/console.h"
#include "platform/lot_files.h"
#include "platform/system.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace keyloom::cli {

// CLI11 keeps references to the fields of `options` and writes them while parsing, so the struct
// must outlive the parse.
void add_lot_station_options(CLI::App* subcommand, LotCommonOptions& options)
{
    subcommand->add_option("--station", options.station, "This station's name in the lot's journal (default: the host name)");
    subcommand
        ->add_option("--wait", options.wait_seconds,
                     "Seconds to wait for the lot's journal while another station writes to it (0: fail at once)")
        ->capture_default_str()
        ->check(wait_seconds());
#if KEYLOOM_SERVER_LOT
    subcommand->add_option("--server", options.server,
                           "The lot is on this PostgreSQL server (a libpq connection string; no password in it: "
                           "~/.pgpass, PGPASSFILE or PGSERVICE); the lot is then named, not a folder");
    add_server_wait_option(subcommand, options.server_wait_seconds);
#endif
}

Station this_station(const LotCommonOptions& options)
{
    Station station;
    station.name = options.station.empty() ? platform::host_name() : options.station;
    station.user = platform::login_name();
    station.tool_version = std::string(kProgramName) + " " KEYLOOM_VERSION;
    return station;
}

Status open_lot(const LotCommonOptions& options, bool create, std::unique_ptr<Lot>& out)
{
#if KEYLOOM_SERVER_LOT
    // A server's lot exists once published; nothing is created for it.
    if (!options.server.empty())
        return open_server_lot(options.server, options.folder, options.server_wait_seconds, out);
#endif
    LotOpenOptions open;
    open.create = create;
    const double seconds = options.wait_seconds;
    // Rounded, not truncated: 0.0006 s becomes 1 ms, where truncation would give 0, which means
    // fail at once.
    open.wait = std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
    // Never silent: a station that waits says what for.
    open.announce = [seconds](const std::filesystem::path& journal) {
        std::cerr << kProgramName << ": waiting for " << platform::text_from_path(journal)
                  << ": another station is writing to the lot's journal (up to " << seconds << " s)" << std::endl;
    };
    open.stop = [] { return platform::InterruptCatcher::caught(); };
    // Tests stop a burn at a chosen point here, to kill it there.
    if (const char* at = std::getenv("KEYLOOM_TEST_PAUSE_AT"); at != nullptr && std::string_view(at) == "claiming")
        open.before_claim_commit = [] { pause_for_test("claiming"); };
    return open_sqlite_lot(platform::path_from_text(options.folder), open, out);
}

// Never returns, as [[noreturn]] in the header promises: the endless sleep leaves a signal as the
// way out, and the line printed first tells the test when to send it.
void pause_for_test(std::string_view point)
{
    std::cerr << kProgramName << ": paused at " << point << std::endl;
    for (;;)
        std::this_thread::sleep_for(std::chrono::seconds(1));
}

} // namespace keyloom::cli
