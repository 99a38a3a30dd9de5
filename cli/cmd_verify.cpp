// keyloom verify: everything a factory must trust before burning keys.
#include "commands.h"
#include "common.h"
#include "verify.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

struct VerifyCommandOptions {
    std::vector<std::string> folders;
    bool json = false;
};

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

void print_json(const VerifyReport& report, double seconds)
{
    std::cout << "{\n  \"ok\": " << (report.ok() ? "true" : "false") << ",\n  \"folders\": [";
    for (std::size_t i = 0; i < report.folders.size(); ++i)
        std::cout << (i ? ", " : "") << json_string(report.folders[i]);
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.3f", seconds);
    std::cout << "],\n  \"devices\": " << report.devices << ",\n  \"problems\": " << report.problems
              << ",\n  \"seconds\": " << elapsed << ",\n  \"findings\": [";
    for (std::size_t i = 0; i < report.findings.size(); ++i) {
        const Finding& f = report.findings[i];
        std::cout << (i ? "," : "") << "\n    {\"file\": " << json_string(f.file) << ", \"line\": " << f.line
                  << ", \"check\": " << json_string(check_name(f.check)) << ", \"message\": " << json_string(f.message)
                  << "}";
    }
    std::cout << (report.findings.empty() ? "]\n}\n" : "\n  ]\n}\n");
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

int run(const VerifyCommandOptions& options)
{
    const auto start = std::chrono::steady_clock::now();
    const std::vector<std::filesystem::path> folders(options.folders.begin(), options.folders.end());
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
    sub->add_flag("--json", options->json, "Print the report as JSON");
    sub->callback([options, &status] { status = guarded([&] { return run(*options); }); });
}

} // namespace keyloom::cli
