// keyloom lot: what a lot's journal says (status), the operator's
// decision on a device (settle), and the registry of what was burned.
#include "commands.h"
#include "common.h"
#include "lot_options.h"

#include "platform/system.h"
#include "public_key_registry.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iomanip>
#include <iostream>
#include <memory>

namespace keyloom::cli {

namespace {

// Reports on a lot, records an operator's decision about one device, or copies the public keys of
// its unregistered devices to a registry file. Each command opens the lot anew through open_lot
// and works on it through the Lot interface, so nothing passes between runs except what the lot
// and the registry file hold. A failed step ends the run with its status turned into an exit code.
// In builds with the lot server, the publish command joins the same group.
struct StatusOptions {
    LotCommonOptions lot;
    bool json = false;
};

// The option group in setup_lot lets exactly one of sent and unsent be set, which is why
// run_settle looks at sent alone.
struct SettleOptions {
    LotCommonOptions lot;
    std::string device;
    bool sent = false;
    bool unsent = false;
    std::string note;
};

struct RegisterOptions {
    LotCommonOptions lot;
    std::string registry;
    std::string module_type;
    std::string module_version;
    std::string ota_version;
    bool master = false;
};

int run_status(const StatusOptions& options)
{
    std::unique_ptr<Lot> lot;
    if (Status opened = open_lot(options.lot, false, lot); !opened)
        return fail(opened);
    LotStatus status;
    if (Status read = lot->status(status); !read)
        return fail(read);
    // Taken once, so the JSON field, the closing hint and the exit code rest on the same answer.
    const bool consistent = status.consistent();
    if (options.json) {
        using Json = nlohmann::ordered_json;
        Json problems = Json::array();
        for (const LotProblem& p : status.problems)
            problems.push_back({{"kind", p.kind},
                                {"device", p.device.id},
                                {"line", p.device.index + 2},
                                {"port", p.port},
                                {"station", p.station},
                                {"message", p.message}});
        const Json out = {{"lot", options.lot.folder},
                          {"devices", status.devices},
                          {"unburned", status.unburned},
                          {"sent", status.sent},
                          {"failed", status.failed},
                          {"in_doubt", status.in_doubt},
                          {"settled", status.settled},
                          {"sent_more_than_once", status.sent_more_than_once},
                          {"consistent", consistent},
                          {"problems", problems}};
        std::cout << out.dump(2) << '\n';
    } else {
        std::cout << "lot " << options.lot.folder << ": " << status.devices << " devices\n";
        const std::pair<const char*, std::uint64_t> rows[] = {
            {"unburned", status.unburned}, {"sent", status.sent},       {"failed", status.failed},
            {"in doubt", status.in_doubt}, {"settled", status.settled}, {"sent more than once", status.sent_more_than_once},
        };
        // The width of 21 is the longest label, "sent more than once" with 19 characters, plus two
        // spaces. setw holds for one output only, but left stays set on the stream, so right is
        // put back before the number.
        for (const auto& [name, value] : rows)
            std::cout << "  " << std::left << std::setw(21) << name << std::right << value << '\n';
        for (const LotProblem& p : status.problems) {
            std::cout << p.kind << ": ";
            // A problem that belongs to no single device has an empty id; only its kind and
            // message are printed.
            if (!p.device.id.empty())
                std::cout << p.device.id << " (line " << p.device.index + 2 << ") on " << p.port << " at station "
                          << p.station << ": ";
            std::cout << p.message << '\n';
        }
        // Devices in doubt come first: while there are some, the hint is to settle them, even if
        // the journal disagrees in other ways too. The second hint appears only when the count in
        // doubt is 0.
        if (!consistent)
            std::cout << (status.in_doubt != 0 ? "devices in doubt: settle each with keyloom lot settle\n"
                                               : "the journal does not agree with the batch files\n");
    }
    // The exit code follows the lot's state and not just the success of the reading, in JSON as in
    // text, so a script can test it without parsing the output.
    return consistent ? kExitSuccess : kExitFailure;
}

int run_settle(const SettleOptions& options)
{
    std::unique_ptr<Lot> lot;
    if (Status opened = open_lot(options.lot, false, lot); !opened)
        return fail(opened);
    const BurnEvent decision = options.sent ? BurnEvent::settled_sent : BurnEvent::settled_unsent;
    // Whether this device may be settled is for the lot to decide; nothing is checked here
    // beforehand, and a refusal comes back as the status. The station and the note go along with
    // the decision.
    if (Status settled = lot->settle(options.device, decision, this_station(options.lot), options.note); !settled)
        return fail(settled);
    std::cout << options.device
              << (options.sent ? " settled as sent: its key stays with that device\n"
                               : " settled as unsent: its key is back in the lot\n");
    return kExitSuccess;
}

// Handles the devices one by one, each with its append to the registry followed by its mark in the
// lot. A failure at the third of five leaves the first two added and marked, and a later run goes
// on with those still unmarked.
int run_register(const RegisterOptions& options)
{
    std::unique_ptr<Lot> lot;
    if (Status opened = open_lot(options.lot, false, lot); !opened)
        return fail(opened);
    // With nothing left to register the list is empty: the loop is skipped, no registry file is
    // created, and the run succeeds with "0 devices added".
    std::vector<std::pair<LotDevice, PublicKeyText>> devices;
    if (Status listed = lot->unregistered(devices); !listed)
        return fail(listed);
    const auto registry = platform::path_from_text(options.registry);
    const Station station = this_station(options.lot);
    std::size_t added = 0;
    for (const auto& [device, text] : devices) {
        // The GUID is kept nowhere: the ID is the identifier as the batch files write it.
        const std::string id_digits = to_hex(reinterpret_cast<const std::uint8_t*>(device.id.data()), device.id.size());
        // The ID text is two hex digits for each character of the identifier, so the 8 characters
        // AB12CD34 become 4142313243443334.
        DeviceEntry entry;
        entry.id_text = id_digits;
        entry.public_key = text.data();
        entry.module_type = options.module_type;
        entry.module_version = options.module_version;
        entry.ota_version = options.ota_version;
        entry.is_master = options.master;
        // Checked before the registry is created, so texts refused for the first device do not
        // leave a new registry behind.
        if (Status texts = check_device_texts(registry, entry); !texts)
            return fail(texts);
        if (Status created = create_registry_if_missing(registry); !created)
            return fail(created);
        // The append comes before the mark. If the run stops between the two, the device is in the
        // registry but unmarked and is added again later; in the reverse order it would be marked
        // and missing from the registry, with no later run to add it.
        if (Status appended = append_device(registry, entry); !appended)
            return fail_xml(options.registry, appended);
        if (Status marked = lot->mark_registered(device, station, options.registry); !marked)
            return fail(marked.message() + "; " + device.id + " is in " + options.registry +
                        " but a later run adds it again");
        ++added;
    }
    std::cout << added << (added == 1 ? " device" : " devices") << " added to " << options.registry << '\n';
    return kExitSuccess;
}

} // namespace

// The callbacks run during parsing, after this function has returned, so each holds its options
// through a shared pointer. status is captured by reference and must outlive the parse.
void setup_lot(CLI::App& app, int& status)
{
    auto* sub = app.add_subcommand("lot", "A batch folder's burns: their status, an operator's decision, the registry");
    sub->require_subcommand(1);

    auto status_options = std::make_shared<StatusOptions>();
    auto* status_cmd = sub->add_subcommand(
        "status", "Devices unburned, sent, failed and in doubt; exit 0 only when nothing is in doubt and the journal "
                  "agrees with the batch");
    status_cmd->add_option("folder", status_options->lot.folder, "Batch folder (with --server: the lot's name)")->required();
    status_cmd->add_flag("--json", status_options->json, "Print JSON");
    add_lot_station_options(status_cmd, status_options->lot);
    status_cmd->callback([status_options, &status] { status = guarded([&] { return run_status(*status_options); }); });

    auto settle = std::make_shared<SettleOptions>();
    auto* settle_cmd = sub->add_subcommand(
        "settle", "Record the operator's decision on a device in doubt or failed (or a sent one whose device is gone)");
    settle_cmd->add_option("folder", settle->lot.folder, "Batch folder (with --server: the lot's name)")->required();
    settle_cmd->add_option("device", settle->device, "The device's identifier (8 characters)")->required();
    auto* decision = settle_cmd->add_option_group("decision", "Exactly one of");
    decision->add_flag("--sent", settle->sent, "The device holds the key");
    decision->add_flag("--unsent", settle->unsent, "The key goes back to the lot for another device");
    // Neither flag or both is a parse error, so a decision is never assumed by default.
    decision->require_option(1);
    settle_cmd->add_option("--note", settle->note, "Why, for the journal");
    add_lot_station_options(settle_cmd, settle->lot);
    settle_cmd->callback([settle, &status] { status = guarded([&] { return run_settle(*settle); }); });

    auto reg = std::make_shared<RegisterOptions>();
    auto* reg_cmd = sub->add_subcommand(
        "register", "Add the public keys of the lot's sent devices to a registry, each device once");
    reg_cmd->add_option("folder", reg->lot.folder, "Batch folder (with --server: the lot's name)")->required();
    reg_cmd->add_option("registry", reg->registry, "Registry file")->required();
    reg_cmd->add_option("--module-type", reg->module_type, "Module type")->required();
    reg_cmd->add_option("--module-version", reg->module_version, "Module version")->required();
    reg_cmd->add_option("--ota-version", reg->ota_version, "Firmware (OTA) version")->required();
    reg_cmd->add_flag("--master", reg->master, "Mark the devices as masters");
    add_lot_station_options(reg_cmd, reg->lot);
    reg_cmd->callback([reg, &status] { status = guarded([&] { return run_register(*reg); }); });
#if KEYLOOM_SERVER_LOT
    setup_lot_server(*sub, status);
#endif
}

} // namespace keyloom::cli
