// The Generate sequence of the main dialog, written once for every toolkit:
// the dialog supplies its fields, buttons and message boxes through
// GenerateView; the flow decides what happens and when.
#pragma once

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

// The texts operators and their scripts know the dialogs by; they stay exactly as they are.
inline constexpr std::string_view kGenerateText = "&Generate";
inline constexpr std::string_view kGeneratingText = "Generating...";
inline constexpr std::string_view kGenerateAgainText = "Generate";
inline constexpr std::string_view kNoDirectoryText = "Please set output directory first.";
inline constexpr std::string_view kCompleteText = "Generate complete!";
inline constexpr std::string_view kFailedText = "Generate failed!";
inline constexpr std::string_view kWarningCaption = "Waring";
inline constexpr std::string_view kInformationCaption = "Infomation";
inline constexpr std::string_view kCountInvalidText = "Count must be a whole number from 0 to 2147483647.";
inline constexpr std::string_view kCountInvalidCaption = "Kivo";

enum class MessageIcon { information, warning };

struct Message {
    std::string_view text;
    std::string_view caption;
    MessageIcon icon;

    friend bool operator==(const Message&, const Message&) = default;
};

// Reads the count field: decimal digits, optionally surrounded by blanks, no
// sign, at most 2147483647 so that the library gets the number as typed.
std::optional<std::uint32_t> ParseCount(std::string_view text);

// "Elapsed 0:07", "Elapsed 12:34", "Elapsed 1:02:03".
std::string FormatElapsed(std::chrono::seconds elapsed);

// What the flow needs from a dialog. Every call comes on the window's thread,
// except PostBatchEnded.
class GenerateView {
public:
    virtual ~GenerateView() = default;

    // Field texts as bytes: the directory exactly as the library gets it.
    virtual std::string CountText() = 0;
    virtual std::string DirectoryText() = 0;
    // The count did not read: show `message`, then put the focus and the
    // selection on the count field.
    virtual void RejectCount(const Message& message) = 0;
    // A modal box owned by the dialog with an OK button; returns once it is
    // dismissed.
    virtual void ShowMessage(const Message& message) = 0;
    // Generate and Close together.
    virtual void EnableButtons(bool enabled) = 0;
    virtual void SetGenerateText(std::string_view text) = 0;
    // The elapsed-time display; an empty text hides it.
    virtual void ShowElapsed(std::string_view text) = 0;
    // Call GenerateFlow::Tick on the window's thread about once a second
    // until StopTicking.
    virtual void StartTicking() = 0;
    virtual void StopTicking() = 0;
    virtual void FocusGenerate() = 0;
    // Called on the batch's own thread once the library has returned: have
    // GenerateFlow::BatchEnded run on the window's thread.
    virtual void PostBatchEnded() = 0;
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
    bool UpdateData();

    // The Generate button: exchange, checks, the busy state, and the batch
    // started on a thread of its own. Does nothing while a batch runs.
    void Generate();
    // The batch has returned: label, outcome box, idle again, focus on
    // Generate.
    void BatchEnded();
    // Refreshes the elapsed-time display while a batch runs.
    void Tick();

    // From the start of the batch until its outcome box has been dismissed;
    // the dialog refuses to close meanwhile.
    bool Busy() const { return busy_; }

    std::uint32_t Count() const { return count_; }
    const std::string& OutputDirectory() const { return output_directory_; }

private:
    GenerateView& view_;
    BatchGenerateFunction batch_;
    Clock clock_;

    std::uint32_t count_ = 1024;
    std::string output_directory_;
    const std::string module_type_ = "other";
    const std::string module_version_ = "V1.0.0";
    const std::string ota_version_ = "V1.0.0";

    bool busy_ = false;
    // From the start of the batch until BatchEnded has taken its result.
    bool running_ = false;
    std::chrono::steady_clock::time_point started_;
    std::thread worker_;
    // Written by the worker before PostBatchEnded, read after the join.
    std::int32_t result_ = -1;
};

} // namespace kivo
