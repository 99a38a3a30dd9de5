// One function per subcommand: it adds the subcommand to the app, binds its
// options and arranges for its run() to store the exit status in `status`.
#pragma once

namespace CLI {
class App;
}

namespace keyloom::cli {

void setup_batch(CLI::App& app, int& status);
void setup_verify(CLI::App& app, int& status);
void setup_keypair(CLI::App& app, int& status);
void setup_privkey(CLI::App& app, int& status);
void setup_registry(CLI::App& app, int& status);
void setup_guids(CLI::App& app, int& status);
void setup_config(CLI::App& app, int& status);
void setup_burn(CLI::App& app, int& status);
void setup_ports(CLI::App& app, int& status);
void setup_lot(CLI::App& app, int& status);
#if KEYLOOM_SERVER_LOT
// Adds `publish` to the `lot` subcommand: lots on a PostgreSQL server.
void setup_lot_server(CLI::App& lot, int& status);
#endif

} // namespace keyloom::cli
