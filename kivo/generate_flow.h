// The Generate sequence of the main dialog, written once for every toolkit:
// the dialog supplies its fields, buttons and message boxes through
// GenerateView; the flow decides what happens and when.
#pragma once

#include "dialog_texts.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace kivo {

// The library's batch entry point as the dialog calls it. The texts are
// NUL-terminated and owned by the flow for the duration of the call.
// Tests put a recorder here; the programs use RSA_BatchGenerateDevices.
using BatchGenerateFunction = std::function<std::int32_t(const char* outputDirectory, std::int32_t count,
                                                         const char* moduleType, const char* moduleVersion,
                                                         const char* otaVersion)>;

inline constexpr std::string_view kGeneratingText = KIVO_GENERATING_TEXT;
inline constexpr std::string_view kGenerateAgainText = KIVO_GENERATE_AGAIN_TEXT;
inline constexpr std::string_view kNoDirectoryText = KIVO_NO_DIRECTORY_TEXT;
inline constexpr std::string_view kCompleteText = KIVO_COMPLETE_TEXT;
inline constexpr std::string_view kFailedText = KIVO_FAILED_TEXT;
inline constexpr std::string_view kWarningCaption = KIVO_WARNING_CAPTION;
inline constexpr std::string_view kInformationCaption = KIVO_INFORMATION_CAPTION;
inline constexpr std::string_view kCountInvalidText = KIVO_COUNT_INVALID_TEXT;
inline constexpr std::string_view kCountInvalidCaption = KIVO_COUNT_INVALID_CAPTION;

enum class MessageIcon { information, warning };

struct Message {
    std::string_view text;
    std::string_view caption;
    MessageIcon icon;

    friend bool operator==(const Message&, const Message&) = default;
};

// Reads the count field: decimal digits, optionally surrounded by blanks, no
// sign, at most 2147483647 so that the library gets the number as typed.
std::optional<std::uint32_t> parse_count(std::string_view text);

// "Elapsed 0:07", "Elapsed 12:34", "Elapsed 1:02:03".
std::string format_elapsed(std::chrono::seconds elapsed);

// What the flow needs from a dialog. Every call comes on the window's thread,
// except post_batch_ended.
class GenerateView {
public:
    virtual ~GenerateView() = default;

    // Field texts as bytes: the directory exactly as the library gets it.
    virtual std::string count_text() = 0;
    virtual std::string directory_text() = 0;
    // The count did not read: show `message`, then put the focus and the
    // selection on the count field.
    virtual void reject_count(const Message& message) = 0;
    // A modal box owned by the dialog with an OK button; returns once it is
    // dismissed.
    virtual void show_message(const Message& message) = 0;
    // Generate and Close together.
    virtual void enable_buttons(bool enabled) = 0;
    virtual void set_generate_text(std::string_view text) = 0;
    // The elapsed-time display; an empty text hides it.
    virtual void show_elapsed(std::string_view text) = 0;
    // Call GenerateFlow::tick on the window's thread about once a second
    // until stop_ticking.
    virtual void start_ticking() = 0;
    virtual void stop_ticking() = 0;
    virtual void focus_generate() = 0;
    // Called on the batch's own thread once the library has returned: have
    // GenerateFlow::batch_ended run on the window's thread.
    virtual void post_batch_ended() = 0;
};

class GenerateFlow {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    GenerateFlow(GenerateView& view, BatchGenerateFunction batch, Clock clock = &std::chrono::steady_clock::now);
    // Waits for a batch still running: it writes into the caller's folder and
    // is not abandoned half-way.
    ~GenerateFlow();

    GenerateFlow(const GenerateFlow&) = delete;
    GenerateFlow& operator=(const GenerateFlow&) = delete;

    // The data exchange: the fields into the members, count first. On a count
    // that does not read the view reports it and the directory is not read.
    bool update_data();

    // The Generate button: exchange, checks, the busy state, and the batch
    // started on a thread of its own. Does nothing while a batch runs.
    void generate();
    // The batch has returned: label, outcome box, idle again, focus on
    // Generate.
    void batch_ended();
    // Refreshes the elapsed-time display while a batch runs.
    void tick();

    // From the start of the batch until its outcome box has been dismissed;
    // the dialog refuses to close meanwhile.
    bool busy() const { return busy_; }

    std::uint32_t count() const { return count_; }
    const std::string& output_directory() const { return output_directory_; }

private:
    GenerateView& view_;
    BatchGenerateFunction batch_;
    Clock clock_;

    std::uint32_t count_;
    std::string output_directory_;
    const std::string module_type_ = "other";
    const std::string module_version_ = "V1.0.0";
    const std::string ota_version_ = "V1.0.0";

    bool busy_ = false;
    // From the start of the batch until batch_ended has taken its result.
    bool running_ = false;
    std::chrono::steady_clock::time_point started_;
    std::thread worker_;
    // Written by the worker before post_batch_ended, read after the join.
    std::int32_t result_ = -1;
};

} // namespace kivo
