/*
 * Keeps one process-wide fault plan, its counter and the current random source. Setting a plan
 * restarts the count, and each injected_fault call advances it before asking the plan whether to
 * fail.
 */
#include "test_seams.h"

#include "system.h"

#include <cerrno>

namespace keyloom::platform {

namespace {
FaultPlan g_plan;
std::uint64_t g_seen = 0;
RandomSource g_source = &system_random;
} // namespace

void set_fault_plan(const FaultPlan& plan) noexcept
{
    g_plan = plan;
    g_seen = 0;
}

std::uint64_t fault_points_seen() noexcept { return g_seen; }

bool exchange_unavailable() noexcept { return g_plan.no_exchange; }

std::error_code injected_fault(FileOp op) noexcept
{
    // Counted before the hook runs, so fault_points_seen read inside on_point already includes
    // this operation.
    ++g_seen;
    if (g_plan.on_point != nullptr)
        g_plan.on_point(op);
    // With fail_at 0 the counting and the hook have still happened.
    if (g_plan.fail_at == 0)
        return {};
    // With fail_at 3, the third call fails; sticky makes the fourth and later fail too.
    if (g_seen == g_plan.fail_at || (g_plan.sticky && g_seen > g_plan.fail_at))
        return {g_plan.error != 0 ? g_plan.error : EIO, std::generic_category()};
    return {};
}

// Declared with the system's services; here, as it draws from the seam.
std::error_code fill_random(std::span<std::uint8_t> out) noexcept { return g_source(out); }

void set_random_source(RandomSource source) noexcept { g_source = source != nullptr ? source : &system_random; }

} // namespace keyloom::platform
