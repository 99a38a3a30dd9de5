// keyloom batch: the main job, many devices into one folder.
#include "commands.h"
#include "common.h"
#include "progress.h"

#include "batch.h"
#include "batch_defaults.h"
#include "platform/console.h"
#include "platform/system.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>

namespace keyloom::cli {

namespace {

struct BatchOptions {
    std::int32_t count = kDefaultDeviceCount;
    std::string directory = "devices";
    unsigned jobs = 0; // 0: one per online core
};

struct Interrupted {};

// What the contract's key size is worth, measured (docs/security.md, "How strong the keys are").
constexpr const char* kStrengthNotice =
    "Note: a 256-bit RSA modulus can be factored on one PC in minutes with public tools (PARI/GP factorint: about "
    "2 minutes of one core); these keys do "
    "not withstand a determined attacker.";

// Far more threads than any station has cores; beyond it a typo, not a choice.
constexpr std::int64_t kMaxJobs = 1024;

int run(const BatchOptions& options)
{
    const auto start = std::chrono::steady_clock::now();

    std::optional<ProgressBar> bar;
    if (is_terminal(2))
        bar.emplace(std::cerr, "devices", terminal_width(2));
    const BatchProgress progress = [&bar](std::uint64_t done, std::uint64_t total) {
        // An interrupted run unwinds out of the batch routine, which then
        // removes its temporary files (they hold private keys) and leaves
        // the earlier files as they were.
        if (platform::InterruptCatcher::caught())
            throw Interrupted{};
        if (bar)
            bar->update(done, total);
    };

    Status status;
    std::size_t leftovers = 0;
    bool interrupted = false;
    {
        const platform::InterruptCatcher catcher;
        try {
            status = generate_batch(platform::path_from_text(options.directory), options.count, progress, options.jobs,
                                    &leftovers);
        } catch (const Interrupted&) {
            status = {Errc::io_error, "interrupted"};
        }
        // A signal that came while the batch waited for the folder's lock
        // ended the wait with a failure of its own.
        interrupted = platform::InterruptCatcher::caught();
    }
    if (bar)
        bar->finish();
    if (leftovers != 0)
        std::cerr << kProgramName << ": removed " << leftovers << " temporary "
                  << (leftovers == 1 ? "file" : "files") << " of earlier interrupted batches from "
                  << options.directory << '\n';
    if (interrupted && !status) {
        fail("interrupted; no files were changed");
        // The temporary files are gone: end as the signal would have, so a
        // shell loop of batches stops too.
        std::cout.flush();
        platform::end_by_signal(platform::InterruptCatcher::caught_signal());
        return kExitFailure;
    }
    if (!status)
        return fail(status.message().empty() ? std::string(errc_name(status.code())) : status.message());

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << options.count << (options.count == 1 ? " device" : " devices") << " written to "
              << options.directory << " (" << kPrivateKeysFile << ", " << kPublicKeysFile << ") in "
              << format_duration(seconds) << '\n';
    if (interrupted) {
        // Too late to stop this run, yet the signal still ends the loop around it.
        std::cout.flush();
        platform::end_by_signal(platform::InterruptCatcher::caught_signal());
    }
    return kExitSuccess;
}

} // namespace

void setup_batch(CLI::App& app, int& status)
{
    auto options = std::make_shared<BatchOptions>();
    auto* sub = app.add_subcommand("batch", "Generate a batch of devices: privateKeys.csv and publicKeys.csv in a folder");
    sub->add_option("-n,--count", options->count, "Number of devices")->capture_default_str()->transform(decimal());
    sub->add_option("-o,--output", options->directory, "Output folder (created if missing, one level)")
        ->capture_default_str();
    sub->add_option("-j,--jobs", options->jobs, "Threads making keys (default: one per online core)")
        ->transform(decimal(1, kMaxJobs));
    sub->footer(kStrengthNotice);
    add_wait_option(sub);
    sub->callback([options, &status] {
        status = guarded([&] {
            apply_wait_option();
            return run(*options);
        });
    });
}

} // namespace keyloom::cli
