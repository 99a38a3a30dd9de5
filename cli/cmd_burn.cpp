// keyloom burn: bytes to a device over a serial port, or the devices of a
// lot one after another, each recorded in the lot's journal.
#include "commands.h"
#include "common.h"
#include "lot_options.h"

#include "burn_lot.h"
#include "command_format.h"
#include "configuration.h"
#include "platform/console.h"
#include "platform/system.h"
#include "serial_port.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

// At 9600 baud about a kilobyte goes out a second: 16 MiB take hours, so
// anything larger is a wrong file, not a burn.
constexpr std::size_t kMaxBurnBytes = std::size_t{16} << 20;
// An operator's answer at --prompt: Enter, or q.
constexpr std::size_t kAnswerLimit = 256;

// Filled in by the command-line parser and read when the subcommand's callback runs. The two
// option pointers belong to the parser. Their count() tells a flag that was given from a field
// still at its default, which the value alone cannot show.
struct BurnOptions {
    std::int32_t port = 0;
    std::string file;
    std::string hex;
    LotCommonOptions lot;
    std::string format;
    std::string config;
    std::int64_t count = 1;
    bool prompt = false;
    CLI::Option* port_option = nullptr;
    CLI::Option* format_option = nullptr;
};

// Sends one block of bytes without any journal. The input is read completely before the port is
// opened, so an unreadable file leaves the port untouched.
int run_bytes(const BurnOptions& options)
{
    std::vector<std::uint8_t> data;
    if (!options.file.empty()) {
        std::string error;
        auto bytes = read_input(options.file, kMaxBurnBytes, error);
        if (!bytes)
            return fail(error);
        data.assign(bytes->begin(), bytes->end());
    } else {
        // The result is dereferenced unchecked because the validator of --hex has already parsed
        // the same text with the same size. Two digits make one byte, so "0a0b" gives 2 bytes.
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

// Where a test wants this run stopped (KEYLOOM_TEST_PAUSE_AT), or nothing.
std::function<void(std::string_view)> test_pause_points()
{
    const char* at = std::getenv("KEYLOOM_TEST_PAUSE_AT");
    if (at == nullptr || *at == '\0')
        return {};
    std::string wanted = at;
    // The wanted name is captured by value, since the returned function outlives this one's
    // locals.
    return [wanted](std::string_view point) {
        if (point == wanted)
            pause_for_test(point);
    };
}

// Burns up to count devices in turn. Port, format and lot are settled before the loop, so a
// mistake in them ends the run before a device is touched. Inside the loop the first device that
// fails ends the run.
int run_lot(const BurnOptions& options)
{
    // Port and format: the flags, else the configuration file's COM and CommandFormat.
    int port = options.port;
    std::string format_text = options.format;
    if (!options.config.empty()) {
        GuidSettings guid;
        DeviceSettings device;
        if (Status loaded = load_configuration(platform::path_from_text(options.config), guid, device); !loaded)
            return fail_xml(options.config, loaded);
        // A flag that was given wins over the file: --port 3 with a COM of 5 burns on port 3.
        if (options.port_option->count() == 0)
            port = device.COM;
        if (options.format_option->count() == 0)
            format_text = device.CommandFormat;
    }
    // Catches a run without --port whose configuration is absent or leaves COM at 0 or below. An
    // explicit --port passes this test whatever its value.
    if (port <= 0 && options.port_option->count() == 0)
        return fail("no port: give --port N, or a --config file whose COM is set");
    // A format that does not parse fails before anything is claimed.
    CommandFormat format;
    if (Status parsed = CommandFormat::parse(format_text, format); !parsed)
        return fail(parsed);

    std::unique_ptr<Lot> lot;
    if (Status opened = open_lot(options.lot, true, lot); !opened)
        return fail(opened);

    BurnRequest request;
    request.port = port;
    // The request holds only a pointer, so format must live as long as the loop below uses the
    // request.
    request.format = &format;
    request.station = this_station(options.lot);
    request.at_point = test_pause_points();

    std::int64_t sent = 0;
    for (std::int64_t n = 0; n < options.count; ++n) {
        if (options.prompt) {
            std::cout << "Place the next device on COM" << port << " and press Enter (q stops): " << std::flush;
            std::string answer;
            bool too_long = false;
            // End of input stops the run like q does, and "q\r" covers input whose lines end in CR
            // LF. Stopping here is a success, whatever number of devices was burned.
            if (!read_line(std::cin, answer, kAnswerLimit, too_long) || answer == "q" || answer == "q\r") {
                std::cout << '\n';
                break;
            }
        }
        BurnOutcome outcome;
        Status burned;
        bool interrupted = false;
        {
            // Ctrl-C lets the device in hand be recorded before the run ends.
            const platform::InterruptCatcher catcher;
            burned = burn_next_device(*lot, request, outcome);
            // The flag is copied while the catcher still exists, and acted on only after the
            // outcome has been printed. The catcher's scope is this one burn, so none is active
            // while the prompt waits.
            interrupted = platform::InterruptCatcher::caught();
        }
        // Printed before the status is examined, so that a device which was taken but failed is
        // still named. If the remaining count cannot be read, only that part of the line is left
        // out.
        if (outcome.device) {
            std::uint64_t left = 0;
            const bool counted = static_cast<bool>(lot->remaining(left));
            std::cout << outcome.device->id << " (line " << outcome.device->index + 2 << ") "
                      << (outcome.sent ? "sent to " : "FAILED on ") << outcome.port << ": " << outcome.message;
            if (counted)
                std::cout << "; " << left << " left in the lot";
            std::cout << std::endl;
        }
        // An error status is sorted by how far the burn got: the port did not open, so no device
        // was used up; the bytes went out but a later step failed, so the device needs settling;
        // or anything else, reported as it is.
        if (!burned) {
            if (burned.code() == Errc::port_unavailable)
                return fail("cannot open port " + std::to_string(port) + ": " + burned.message() + "; nothing claimed");
            if (outcome.device && outcome.sent)
                return fail(burned.message() + "; device " + outcome.device->id +
                            " was sent but stays in doubt: settle it with keyloom lot settle");
            return fail(burned);
        }
        // A good status without a device means the lot is exhausted. This is a failure even after
        // successful burns: --count 5 with 3 devices left burns 3, then ends here.
        if (!outcome.device)
            return fail("no unburned device left in the lot " + options.lot.folder + " (" + std::to_string(sent) +
                        " burned in this run)");
        if (!outcome.sent)
            return fail("device " + outcome.device->id + " failed; it stays failed until keyloom lot settle decides");
        // Counted before the interrupt is looked at, so the device in hand is included: Ctrl-C
        // during the third burn reports 3 devices.
        ++sent;
        if (interrupted)
            return fail("interrupted after " + std::to_string(sent) + " devices; every one of them is recorded");
    }
    return kExitSuccess;
}

int run(const BurnOptions& options)
{
    if (!options.lot.folder.empty())
        return run_lot(options);
    // The parser cannot mark --port as required, because a lot may take its port from the
    // configuration file. The check is therefore made here, with the exit code for wrong usage.
    if (options.port_option->count() == 0) {
        std::cerr << kProgramName << ": --port is required unless --lot is given (see " << kProgramName
                  << " burn --help)\n";
        return kExitUsage;
    }
    return run_bytes(options);
}

} // namespace

void setup_burn(CLI::App& app, int& status)
{
    // The parser writes into these fields and the callback reads them after this function has
    // returned, so the callback's copy of the shared pointer keeps them alive. The status is
    // captured by reference and must outlive the parsing.
    auto options = std::make_shared<BurnOptions>();
    auto* sub = app.add_subcommand(
        "burn", "Send bytes to a device on a serial port (9600 baud, 8N1), or burn the next devices of a lot");
    sub->footer("With --lot, each device is claimed in the lot's journal (burns.sqlite) before its bytes go out, and "
                "its outcome recorded after: see keyloom lot status and keyloom lot settle.");
    options->port_option =
        sub->add_option("--port", options->port, "Port number N of COMn")->transform(decimal());
    auto* source = sub->add_option_group("source", "What to send: exactly one of");
    auto* file = source->add_option("--file", options->file, "File of bytes to send; - for standard input");
    // A validator returns an empty string to accept and a message to refuse. An odd length such as
    // "abc" is refused before parse_hex is tried.
    auto* hex = source->add_option("--hex", options->hex, "Bytes to send in hex")
                    ->check(CLI::Validator(
                        [](std::string& text) -> std::string {
                            if (text.size() % 2 == 0 && parse_hex(text, text.size() / 2))
                                return {};
                            return "expected an even number of hex digits";
                        },
                        "HEX"));
    auto* lot = source->add_option("--lot", options->lot.folder,
                                   "Batch folder: burn its next unburned devices, recorded in its journal "
                                   "(with --server: the lot's name on the server)");
    file->excludes(hex);
    file->excludes(lot);
    hex->excludes(lot);
    // Together with the exclusions above, this makes the parser refuse both no source and more
    // than one.
    source->require_option(1);
    // The pointer is kept so that run_lot can ask whether the flag was given. The needs(lot) here
    // and below makes the parser refuse these options without --lot, as run_bytes would ignore
    // them.
    options->format_option =
        sub->add_option("--format", options->format,
                        "What each device gets (default: the identifier's 8 characters, then the 112 key bytes)")
            ->needs(lot);
    sub->add_option("--config", options->config, "Configuration file: its COM and CommandFormat, unless given here")
        ->needs(lot);
    // The lower bound of 1 means that the burn loop is entered at least once.
    sub->add_option("--count", options->count, "How many devices to burn, one after another")
        ->capture_default_str()
        ->transform(decimal(1, 1000000000))
        ->needs(lot);
    sub->add_flag("--prompt", options->prompt, "Wait for Enter before each device (q or end of input stops)")
        ->needs(lot);
    add_lot_station_options(sub, options->lot);
    sub->callback([options, &status] { status = guarded([&] { return run(*options); }); });
}

} // namespace keyloom::cli
