// keyloom: the provisioning library from the shell.
#include "commands.h"
#include "common.h"
#include "keyloom_version.h"

#include <CLI/CLI.hpp>

#include <iostream>

// Registers the subcommands, parses the command line and returns the exit code that finish_output
// settles.
int main(int argc, char** argv)
{
    using namespace keyloom::cli;

    CLI::App app{"Device identity provisioning: key batches, their verification and the library's functions.",
                 std::string(kProgramName)};
    app.set_version_flag("--version", std::string(kProgramName) + " " KEYLOOM_VERSION);
    app.require_subcommand(1);

    // Declared before the setup calls and alive until after the parse, because every subcommand is
    // handed it.
    int status = kExitSuccess;
    setup_batch(app, status);
    setup_verify(app, status);
    setup_keypair(app, status);
    setup_privkey(app, status);
    setup_registry(app, status);
    setup_guids(app, status);
    setup_config(app, status);
    setup_burn(app, status);
    setup_ports(app, status);
    setup_lot(app, status);

    // The help and version requests derive from CLI::ParseError, so they are caught first;
    // otherwise --help would be reported as an error with exit 2. A missing subcommand does end in
    // that last handler.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        status = app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        status = app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        status = app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << kProgramName << ": " << e.what() << " (see " << kProgramName << " --help)\n";
        status = kExitUsage;
    }
    // Whatever the command printed must have arrived.
    return finish_output(status);
}
