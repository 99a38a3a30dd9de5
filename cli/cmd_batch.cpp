// keyloom batch: the main job, many devices into one folder.
#include "commands.h"
#include "common.h"
#include "progress.h"

#include "batch.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace keyloom::cli {

namespace {

struct BatchOptions {
    std::int32_t count = 1024;
    std::string directory = "devices";
};

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int signal)
{
    interrupted = signal;
}

struct Interrupted {};

// An interrupted run unwinds out of the batch routine, which then removes its
// temporary files (they hold private keys) and leaves the earlier files as
// they were; a signal's default action would leave the temporary files behind.
// Every signal whose default ends the process and that can be caught is
// handled, except those raised by a fault in the program itself; a signal
// that was ignored when the tool started (nohup) stays ignored.
class InterruptGuard {
public:
    InterruptGuard()
    {
        struct sigaction action {};
        action.sa_handler = on_interrupt;
        sigemptyset(&action.sa_mask);
        const auto signals = ending_signals();
        for (std::size_t i = 0; i < signals.size(); ++i) {
            struct sigaction previous {};
            if (::sigaction(signals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN)
                continue;
            if (::sigaction(signals[i], &action, &previous) == 0)
                saved_.push_back({signals[i], previous});
        }
    }
    ~InterruptGuard()
    {
        for (const auto& [signal, previous] : saved_)
            ::sigaction(signal, &previous, nullptr);
    }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    static std::vector<int> ending_signals()
    {
        std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGPIPE,
                                    SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO,   SIGPWR};
#ifdef SIGSTKFLT
        signals.push_back(SIGSTKFLT);
#endif
        for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
            signals.push_back(s);
        return signals;
    }

    std::vector<std::pair<int, struct sigaction>> saved_;
};

int run(const BatchOptions& options)
{
    const auto start = std::chrono::steady_clock::now();

    std::optional<ProgressBar> bar;
    if (is_terminal(2))
        bar.emplace(std::cerr, "devices", terminal_width(2));
    const BatchProgress progress = [&bar](std::uint64_t done, std::uint64_t total) {
        if (interrupted != 0)
            throw Interrupted{};
        if (bar)
            bar->update(done, total);
    };

    Status status;
    {
        const InterruptGuard guard;
        try {
            status = generate_batch(options.directory, options.count, progress);
        } catch (const Interrupted&) {
            if (bar)
                bar->finish();
            return fail("interrupted; no files were changed");
        }
    }
    if (bar)
        bar->finish();
    if (!status)
        return fail(status.message().empty() ? std::string(errc_name(status.code())) : status.message());

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << options.count << (options.count == 1 ? " device" : " devices") << " written to "
              << options.directory << " (" << kPrivateKeysFile << ", " << kPublicKeysFile << ") in "
              << format_duration(seconds) << '\n';
    return kExitSuccess;
}

} // namespace

void setup_batch(CLI::App& app, int& status)
{
    auto options = std::make_shared<BatchOptions>();
    auto* sub = app.add_subcommand("batch", "Generate a batch of devices: privateKeys.csv and publicKeys.csv in a folder");
    sub->add_option("-n,--count", options->count, "Number of devices")->capture_default_str();
    sub->add_option("-o,--output", options->directory, "Output folder (created if missing, one level)")
        ->capture_default_str();
    sub->callback([options, &status] { status = guarded([&] { return run(*options); }); });
}

} // namespace keyloom::cli
