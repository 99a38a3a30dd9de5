// What the lot commands share when the lot is on a server (Linux): the
// wait for an unreachable server, announced on standard error like every
// wait of the tool, and opening a lot by its connection string and name.
#pragma once

#include "lot_pg.h"

#include <memory>
#include <string>

namespace CLI {
class App;
}

namespace keyloom::cli {

inline constexpr double kDefaultServerWaitSeconds = 30;

// --server-wait SECONDS: how long a station waits for a server it cannot
// reach before it gives up (0: one attempt).
void add_server_wait_option(CLI::App* subcommand, double& seconds);

// Announced after a second; Ctrl-C ends it (needs an InterruptCatcher alive).
ServerWait server_wait(double seconds);

// The lot `name` on the server `conninfo`.
Status open_server_lot(const std::string& conninfo, const std::string& name, double wait_seconds,
                       std::unique_ptr<Lot>& out);

} // namespace keyloom::cli
