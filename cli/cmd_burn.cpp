// keyloom burn: bytes to a device over a serial port.
#include "commands.h"
#include "common.h"

#include "serial_port.h"

#include <CLI/CLI.hpp>

#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

// At 9600 baud about a kilobyte goes out a second: 16 MiB take hours, so
// anything larger is a wrong file, not a burn.
constexpr std::size_t kMaxBurnBytes = std::size_t{16} << 20;

struct BurnOptions {
    std::int32_t port = 0;
    std::string file;
    std::string hex;
};

int run(const BurnOptions& options)
{
    std::vector<std::uint8_t> data;
    if (!options.file.empty()) {
        std::string error;
        auto bytes = read_input(options.file, kMaxBurnBytes, error);
        if (!bytes)
            return fail(error);
        data.assign(bytes->begin(), bytes->end());
    } else {
        data = *parse_hex(options.hex, options.hex.size() / 2);
    }
    SerialPort port;
    if (Status opened = port.InitPort(options.port); !opened)
        return fail("cannot open port " + std::to_string(options.port) + ": " + opened.message());
    if (Status written = port.WriteData(data); !written)
        return fail("cannot send to port " + std::to_string(options.port) + ": " + written.message());
    std::cout << data.size() << (data.size() == 1 ? " byte" : " bytes") << " sent to port " << options.port << '\n';
    return kExitSuccess;
}

} // namespace

void setup_burn(CLI::App& app, int& status)
{
    auto options = std::make_shared<BurnOptions>();
    auto* sub = app.add_subcommand("burn", "Send bytes to a device on a serial port (9600 baud, 8N1)");
    sub->add_option("--port", options->port, "Port number N")->required()->transform(decimal());
    auto* source = sub->add_option_group("source", "What to send: exactly one of");
    auto* file = source->add_option("--file", options->file, "File of bytes to send; - for standard input");
    auto* hex = source->add_option("--hex", options->hex, "Bytes to send in hex")
                    ->check(CLI::Validator(
                        [](std::string& text) -> std::string {
                            if (text.size() % 2 == 0 && parse_hex(text, text.size() / 2))
                                return {};
                            return "expected an even number of hex digits";
                        },
                        "HEX"));
    file->excludes(hex);
    source->require_option(1);
    sub->callback([options, &status] { status = guarded([&] { return run(*options); }); });
}

} // namespace keyloom::cli
