#include "lot.h"

#include <algorithm>

namespace keyloom {

std::string_view burn_event_name(BurnEvent event) noexcept
{
    switch (event) {
    case BurnEvent::claimed:
        return "claimed";
    case BurnEvent::sent:
        return "sent";
    case BurnEvent::failed:
        return "failed";
    case BurnEvent::settled_sent:
        return "settled_sent";
    case BurnEvent::settled_unsent:
        return "settled_unsent";
    case BurnEvent::registered:
        return "registered";
    }
    return "unknown";
}

bool LotStatus::consistent() const noexcept
{
    if (in_doubt != 0)
        return false;
    // Failed sends and repeated sends are listed for the operator; a history
    // that disagrees with the batch is not a lot one can trust at all.
    return std::none_of(problems.begin(), problems.end(),
                        [](const LotProblem& p) { return p.kind == "mismatch"; });
}

} // namespace keyloom
