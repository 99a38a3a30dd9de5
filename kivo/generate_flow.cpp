#include "generate_flow.h"

#include "batch_defaults.h"

#include <cstdio>
#include <limits>
#include <system_error>
#include <utility>

namespace kivo {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

} // namespace

std::optional<std::uint32_t> parse_count(std::string_view text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string format_elapsed(std::chrono::seconds elapsed)
{
    const long long total = elapsed.count() < 0 ? 0 : elapsed.count();
    const long long hours = total / 3600;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    char text[64];
    if (hours > 0)
        std::snprintf(text, sizeof text, "Elapsed %lld:%02lld:%02lld", hours, minutes, seconds);
    else
        std::snprintf(text, sizeof text, "Elapsed %lld:%02lld", minutes, seconds);
    return text;
}

GenerateFlow::GenerateFlow(GenerateView& view, BatchGenerateFunction batch, Clock clock)
    : view_(view)
    , batch_(std::move(batch))
    , clock_(std::move(clock))
    , count_(static_cast<std::uint32_t>(keyloom::kDefaultDeviceCount))
{
}

GenerateFlow::~GenerateFlow()
{
    if (worker_.joinable())
        worker_.join();
}

bool GenerateFlow::update_data()
{
    const std::optional<std::uint32_t> count = parse_count(view_.count_text());
    if (!count) {
        view_.reject_count({kCountInvalidText, kCountInvalidCaption, MessageIcon::warning});
        return false;
    }
    count_ = *count;
    output_directory_ = view_.directory_text();
    return true;
}

void GenerateFlow::generate()
{
    // One batch at a time: the buttons are off, but a click may already be
    // queued behind the one that started it.
    if (busy_)
        return;

    // 1. Fields into members. A failed exchange has already said why and
    //    selected the field; going on would send the previous values.
    if (!update_data())
        return;

    // 2. Without a directory there is nothing to do.
    if (output_directory_.empty()) {
        view_.show_message({kNoDirectoryText, kWarningCaption, MessageIcon::warning});
        return;
    }

    // 3. and 4. Busy until the outcome has been read.
    busy_ = true;
    view_.enable_buttons(false);
    view_.set_generate_text(kGeneratingText);
    started_ = clock_();
    view_.show_elapsed(format_elapsed(std::chrono::seconds(0)));
    view_.start_ticking();

    // 5. One batch, off the window's thread so that the window keeps painting
    //    for the minute a large batch takes. The members stay untouched until
    //    batch_ended: the exchange runs only when idle.
    running_ = true;
    auto run = [this] {
        result_ = batch_(output_directory_.c_str(), static_cast<std::int32_t>(count_), module_type_.c_str(),
                         module_version_.c_str(), ota_version_.c_str());
        view_.post_batch_ended();
    };
    try {
        worker_ = std::thread(run);
    } catch (const std::system_error&) {
        // No thread to be had: a window that stops painting beats no batch.
        run();
    }
}

void GenerateFlow::batch_ended()
{
    if (!running_)
        return;
    if (worker_.joinable())
        worker_.join();
    running_ = false;
    view_.stop_ticking();

    // 6. The label comes back without its mnemonic.
    view_.set_generate_text(kGenerateAgainText);

    // 7. Success is exactly the count coming back.
    if (result_ == static_cast<std::int32_t>(count_))
        view_.show_message({kCompleteText, kInformationCaption, MessageIcon::information});
    else
        view_.show_message({kFailedText, kWarningCaption, MessageIcon::warning});

    // 8. Idle again once the outcome has been read; the focus goes back to
    //    Generate, where Enter cannot end the program or a digit overwrite
    //    the count.
    view_.show_elapsed({});
    view_.enable_buttons(true);
    view_.focus_generate();
    busy_ = false;
}

void GenerateFlow::tick()
{
    if (running_)
        view_.show_elapsed(format_elapsed(std::chrono::duration_cast<std::chrono::seconds>(clock_() - started_)));
}

} // namespace kivo
