#include "folder_safety.h"

#include "batch_format.h"
#include "platform/ownership.h"
#include "platform/path_text.h"

#include <algorithm>
#include <cstdio>

namespace keyloom {

namespace fs = std::filesystem;

std::vector<Finding> folder_safety_findings(const fs::path& folder, const std::string& private_file)
{
    std::vector<Finding> out;
    const std::string folder_text = platform::text_from_path(folder);

    platform::OwnerFacts facts;
    if (!platform::owner_facts(folder, facts) && facts.known && !facts.caller_or_root)
        out.push_back({folder_text, 0, Check::foreign_owner,
                       "the folder belongs to " + facts.owner + ", who could replace the batch after this check"});
    facts = {};
    // What is not a regular file there is the readers' to report.
    if (!platform::owner_facts(folder / kPrivateKeysFile, facts) && facts.known && facts.regular) {
        if (!facts.caller_or_root)
            out.push_back({private_file, 0, Check::foreign_owner,
                           "belongs to " + facts.owner + ", who can read and replace the private keys"});
        if (facts.group_or_others) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", facts.permissions);
            out.push_back({private_file, 0, Check::open_mode,
                           std::string("mode ") + mode + " lets group or others at the private keys; it must be 0600"});
        }
    }

    std::vector<platform::Leftover> leftovers;
    if (!platform::leftovers_in(folder, leftovers)) {
        std::sort(leftovers.begin(), leftovers.end(),
                  [](const auto& a, const auto& b) { return a.path < b.path; });
        for (const auto& leftover : leftovers)
            out.push_back({platform::text_from_path(leftover.path), 0, Check::leftover_temporary,
                           "temporary file of an interrupted save; it may hold private keys"});
    }
    return out;
}

} // namespace keyloom
