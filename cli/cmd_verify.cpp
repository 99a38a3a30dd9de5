// keyloom verify: everything a factory must trust before burning keys.
#include "commands.h"
#include "common.h"
#include "platform/system.h"
#include "secret_int.h"
#include "verify.h"

#include <CLI/CLI.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

struct VerifyCommandOptions {
    std::vector<std::string> folders;
    bool json = false;
};

// The report as JSON. Folder and file names are byte strings on this
// system; bytes that do not form valid UTF-8 are each replaced by U+FFFD
// in the report, so it is always valid JSON (the text report keeps the bytes).
void print_json(const VerifyReport& report, double seconds)
{
    using Json = nlohmann::ordered_json;
    Json findings = Json::array();
    for (const Finding& f : report.findings)
        findings.push_back({{"file", f.file}, {"line", f.line}, {"check", check_name(f.check)}, {"message", f.message}});
    const Json out = {
        {"ok", report.ok()},
        {"folders", report.folders},
        {"devices", report.devices},
        {"problems", report.problems},
        {"seconds", std::round(seconds * 1000) / 1000},
        {"findings", std::move(findings)},
    };
    std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << '\n';
}

void print_text(const VerifyReport& report, double seconds)
{
    const bool colour = use_colour(1);
    for (const Finding& f : report.findings) {
        std::cout << f.file;
        if (f.line != 0)
            std::cout << ':' << f.line;
        std::cout << ": " << f.message << '\n';
    }
    if (report.problems > report.findings.size())
        std::cout << "... and " << report.problems - report.findings.size() << " more\n";

    const std::size_t folders = report.folders.size();
    std::cout << report.devices << (report.devices == 1 ? " device" : " devices") << " in " << folders
              << (folders == 1 ? " folder" : " folders") << " checked in " << format_duration(seconds) << ": ";
    if (report.ok())
        std::cout << (colour ? "\033[32m" : "") << "all checks passed" << (colour ? "\033[0m" : "") << '\n';
    else
        std::cout << (colour ? "\033[31m" : "") << report.problems << (report.problems == 1 ? " problem" : " problems")
                  << (colour ? "\033[0m" : "") << '\n';
}

// GMP cannot go on, nor unwind, when an allocation fails: the tool ends
// here with the message every other out-of-memory gives. Threads may run
// out at once; one says so.
void gmp_out_of_memory() noexcept
{
    static std::atomic_flag said = ATOMIC_FLAG_INIT;
    if (!said.test_and_set())
        std::fputs("keyloom: out of memory\n", stderr);
    std::_Exit(kExitFailure);
}

int run(const VerifyCommandOptions& options)
{
    // Out of memory (a low limit, a huge batch) is then a clear error, not
    // GMP's abort; what GMP held of the keys is wiped as it is freed.
    use_wiping_gmp_allocation(gmp_out_of_memory);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::filesystem::path> folders;
    for (const std::string& folder : options.folders)
        folders.push_back(platform::path_from_text(folder));
    const VerifyReport report = verify_batches(folders);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (options.json)
        print_json(report, seconds);
    else
        print_text(report, seconds);
    if (report.ok())
        return kExitSuccess;
    std::cout.flush();
    return fail("verify found " + std::to_string(report.problems) + (report.problems == 1 ? " problem" : " problems"));
}

} // namespace

void setup_verify(CLI::App& app, int& status)
{
    auto options = std::make_shared<VerifyCommandOptions>();
    auto* sub = app.add_subcommand("verify", "Check batch folders before their keys are trusted");
    sub->add_option("folders", options->folders, "Batch folders holding privateKeys.csv and publicKeys.csv")
        ->required();
    sub->add_flag("--json", options->json,
                  "Print the report as JSON (bytes of names that are not UTF-8 become U+FFFD)");
    sub->callback([options, &status] { status = guarded([&] { return run(*options); }); });
}

} // namespace keyloom::cli
