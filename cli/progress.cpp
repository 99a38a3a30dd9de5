#include "progress.h"

#include "common.h"
#include "platform/console.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace keyloom::cli {

ProgressBar::ProgressBar(std::ostream& out, std::string unit, int width)
    : out_(out), unit_(std::move(unit)), width_(width), start_(Clock::now())
{
}

ProgressBar::~ProgressBar()
{
    finish();
}

void ProgressBar::update(std::uint64_t done, std::uint64_t total)
{
    const auto now = Clock::now();
    // The first item is drawn at once so that even short runs show the bar.
    if (shown_ && now - last_draw_ < kRedrawInterval)
        return;
    last_draw_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    // Padded to the width so that a shorter line leaves nothing of the last one.
    std::string line = render(done, total, seconds, unit_, width_);
    line.resize(static_cast<std::size_t>(std::max(width_ - 1, 0)), ' ');
    out_ << '\r' << line << std::flush;
    shown_ = true;
}

void ProgressBar::finish()
{
    if (!shown_)
        return;
    // Spaces rather than an escape sequence: works on every terminal.
    out_ << '\r' << std::string(static_cast<std::size_t>(std::max(width_ - 1, 0)), ' ') << '\r' << std::flush;
    shown_ = false;
}

std::string ProgressBar::render(std::uint64_t done, std::uint64_t total, double seconds, const std::string& unit, int width)
{
    char counts[160];
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
    std::string left = "--:--";
    if (rate > 0 && done <= total)
        left = format_duration(static_cast<double>(total - done) / rate);
    std::snprintf(counts, sizeof counts, " %llu/%llu %s  %.0f/s  %s left", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), unit.c_str(), rate, left.c_str());

    // The bar takes what the text leaves of the line, never less than 10 cells;
    // one column stays free so the terminal does not wrap.
    const int text = static_cast<int>(std::string_view(counts).size());
    const int cells = std::max(10, std::min(40, width - 1 - text - 2));
    const double fraction = total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    const int filled = static_cast<int>(std::floor(fraction * cells));
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '#');
    line.append(static_cast<std::size_t>(cells - filled), ' ');
    line += ']';
    line += counts;
    if (static_cast<int>(line.size()) > width - 1)
        line.resize(static_cast<std::size_t>(std::max(width - 1, 0)));
    return line;
}

int terminal_width(int fd) noexcept
{
    return platform::terminal_columns(fd);
}

} // namespace keyloom::cli
