// The progress bar of long runs: devices done, rate and time left on one
// line of standard error, redrawn a few times a second, erased at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace keyloom::cli {

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;

    // `out` must be a terminal; `width` is its number of columns.
    ProgressBar(std::ostream& out, std::string unit, int width);
    ~ProgressBar(); // erases the line if it is still shown
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Cheap when called per item: draws at most every kRedrawInterval.
    void update(std::uint64_t done, std::uint64_t total);
    void finish();

    // The line shown for a state; public so that it can be tested without a terminal.
    static std::string render(std::uint64_t done, std::uint64_t total, double seconds, const std::string& unit, int width);

    static constexpr std::chrono::milliseconds kRedrawInterval{200};

private:
    std::ostream& out_;
    std::string unit_;
    int width_;
    Clock::time_point start_;
    Clock::time_point last_draw_;
    bool shown_ = false;
};

// Columns of the terminal on `fd`, or 80 when unknown.
int terminal_width(int fd) noexcept;

} // namespace keyloom::cli
