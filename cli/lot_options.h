// What the commands that work a lot share: the station's names, the wait
// for another station's transaction, and opening the lot.
#pragma once

#include "lot_sqlite.h"

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace keyloom::cli {

struct LotCommonOptions {
    std::string folder;  // the lot's name on the server when `server` is set
    std::string station; // empty: the host name
    double wait_seconds = 30;
    std::string server;  // a libpq connection string: the lot is on a PostgreSQL server
    double server_wait_seconds = 30;
};

// --station and --wait; on Linux also --server and --server-wait.
void add_lot_station_options(CLI::App* subcommand, LotCommonOptions& options);

// This station as the journal records it.
Station this_station(const LotCommonOptions& options);

// Opens the lot in options.folder; `create` makes its journal (a burn).
// Waits for another station's transaction are announced on standard error.
Status open_lot(const LotCommonOptions& options, bool create, std::unique_ptr<Lot>& out);

} // namespace keyloom::cli

namespace keyloom::cli {
// Tests only: says where on standard error and waits there for the signal
// that kills the process, as a power cut would at that point.
[[noreturn]] void pause_for_test(std::string_view point);
}
