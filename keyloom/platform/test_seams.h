// Where tests fake the system, in one place; every seam is off unless a
// test sets it. The fault counter fails the Nth file operation, the save
// hook holds a save at a chosen step while another process acts, and the
// random source replaces the system generator behind fill_random.
#pragma once

#include <cstdint>
#include <span>
#include <system_error>

namespace keyloom::platform {

// --- The fault counter and the save hook, of the file layer ---

// The operations counted: tests fail the Nth open, write, flush, sync,
// rename or close, so every save path can be shown to leave the earlier
// files as they were.
enum class FileOp { open, write, flush, sync, rename, close };

struct FaultPlan {
    std::uint64_t fail_at = 0; // 1-based count of the operation that fails; 0 = off
    int error = 0;             // errno value to report, e.g. ENOSPC or EIO
    bool sticky = false;       // fail every operation from fail_at on
    bool no_exchange = false;  // the file system has no atomic exchange of two names (EINVAL)
    // The save hook: called at every counted operation before it runs, so a
    // test can hold a save at a chosen point while another process acts.
    void (*on_point)(FileOp op) = nullptr;
};

// Arms the plan and resets the operation counter.
void set_fault_plan(const FaultPlan& plan) noexcept;
// Operations counted since the last set_fault_plan (armed or not).
std::uint64_t fault_points_seen() noexcept;

// Counts one forward operation; returns the error the plan injects into
// it, or no error. Recovery steps (undoing a rename, removing a temporary
// file) do not pass through here: they must not be failed by the seam.
std::error_code injected_fault(FileOp op) noexcept;

// Whether the armed plan takes the atomic exchange away, as network and
// FAT-family file systems do, so the commit's other way is tested too.
bool exchange_unavailable() noexcept;

// --- The random source ---

// Fills `out` completely or reports why not.
using RandomSource = std::error_code (*)(std::span<std::uint8_t> out) noexcept;

// Replaces the source fill_random draws from; nullptr restores system_random.
void set_random_source(RandomSource source) noexcept;

} // namespace keyloom::platform
