/*
 * Opens a batch folder and its two key files as handles, and turns what would let another user
 * read or alter them into findings. The folder walk comes first, because both files are opened
 * relative to the folder handle it yields. Each file is then judged by the facts of its open
 * handle, not by looking its path up again, and leftover temporaries are listed last. Handles and
 * error codes travel to the caller in CheckedBatch. Only a refused link sets its refused flag; the
 * other findings leave it alone.
 */
#include "folder_safety.h"

#include "batch_format.h"
#include "platform/file_system.h"
#include "platform/folder_walk.h"
#include "platform/ownership.h"
#include "platform/system.h"

#include <algorithm>
#include <cstdio>

namespace keyloom {

namespace fs = std::filesystem;

namespace {

// The mask drops the file type bits and leaves at most four octal digits, which fit the buffer
// with their terminator: 0100644 becomes "0644".
std::string mode_text(unsigned mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

std::string owner_and_mode(const std::string& owner, unsigned mode)
{
    return "owner " + owner + ", mode " + mode_text(mode);
}

} // namespace

std::vector<Finding> open_checked_batch(const fs::path& folder, const std::string& private_name,
                                        const std::string& public_name, CheckedBatch& out)
{
    std::vector<Finding> findings;
    const std::string folder_text = platform::text_from_path(folder);
    // A step at the reached folder itself is reported under the name the caller gave, any other
    // step under its own path. Only a foreign owner of that folder counts as foreign_owner; the
    // rest become untrusted_folder.
    const auto add_steps = [&](const std::vector<platform::UntrustedStep>& steps, const fs::path& reached) {
        for (const auto& step : steps) {
            if (step.path == reached && step.why == platform::kForeignOwnerWhy)
                findings.push_back({folder_text, 0, Check::foreign_owner,
                                    "the folder belongs to " + step.owner + " (mode " + mode_text(step.mode) +
                                        "), who could replace the batch after this check"});
            else
                findings.push_back({step.path == reached ? folder_text : platform::text_from_path(step.path), 0,
                                    Check::untrusted_folder,
                                    owner_and_mode(step.owner, step.mode) + ": " + step.why +
                                        "; the batch could be changed after this check"});
        }
    };
    const auto refused_link = [&](const std::string& file, const platform::UntrustedStep& link) {
        findings.push_back({file, 0, Check::foreign_link,
                            "a link of " + link.owner + " (" + platform::text_from_path(link.path) + "), who may point it elsewhere after this check"});
    };

    std::vector<platform::UntrustedStep> steps;
    platform::WalkDetail walk;
    const std::error_code walked = platform::open_checked_folder(folder, out.folder, steps, walk);
    // Handled apart from other errors: the link is named in a finding, the batch is marked
    // refused, and neither file is opened.
    if (walked == platform::FileError::foreign_link) {
        refused_link(folder_text, walk.refused_link);
        out.refused = true;
        return findings;
    }
    if (walked) {
        // Missing or not a folder: the readers say so for each file.
        out.private_error = out.public_error = walked;
        return findings;
    }
    add_steps(steps, walk.reached);

    // The reference members bind each row to fields of the caller's CheckedBatch, so the loop
    // below fills that struct directly and both files go through the same checks.
    struct File {
        std::string_view name;
        const std::string& reported;
        platform::FileHandle& handle;
        std::error_code& error;
        bool secret;
    };
    const File files[] = {{kPrivateKeysFile, private_name, out.private_file, out.private_error, true},
                          {kPublicKeysFile, public_name, out.public_file, out.public_error, false}};
    for (const File& f : files) {
        std::vector<platform::UntrustedStep> on_the_way;
        platform::WalkDetail detail;
        // The name is resolved from the open folder handle, so the file comes from the folder that
        // was walked even if its path now leads elsewhere.
        f.error = platform::open_checked_file(out.folder, walk.reached, fs::path(f.name), f.handle, on_the_way, detail);
        if (f.error == platform::FileError::foreign_link) {
            refused_link(f.reported, detail.refused_link);
            out.refused = true;
            // Only this file is given up; the other one is still opened and checked.
            continue;
        }
        // With an empty reached path, a step that has a path never counts as the batch folder, so
        // it is reported as untrusted_folder under its own path.
        add_steps(on_the_way, {});
        if (f.error)
            continue; // what is not a regular file is the readers' to report
        platform::OwnerFacts facts;
        // Where ownership cannot be read or is not known, the three checks below are skipped
        // without a finding; the file stays open for the readers.
        if (platform::owner_facts(f.handle, facts) || !facts.known)
            continue;
        if (!facts.caller_or_root)
            findings.push_back({f.reported, 0, Check::foreign_owner,
                                "belongs to " + facts.owner + " (mode " + mode_text(facts.permissions) + "), who " +
                                    (f.secret ? "can read and replace the private keys"
                                              : "can change the public keys after this check")});
        if (facts.names > 1)
            findings.push_back({f.reported, 0, Check::extra_name,
                                "has " + std::to_string(facts.names) + " names (hard links): " +
                                    (f.secret ? "the keys can be read or changed through another name"
                                              : "it can be changed through another name") +
                                    "; a batch file must have one name"});
        // Applies to the private key file alone; the public one may be open to group or others
        // without a finding here.
        if (f.secret && facts.group_or_others)
            findings.push_back({f.reported, 0, Check::open_mode,
                                "mode " + mode_text(facts.permissions) +
                                    " lets group or others at the private keys; it must be 0600"});
    }

    std::vector<platform::Leftover> leftovers;
    if (!platform::leftovers_in(out.folder, folder, leftovers)) {
        // Sorted by path so that the findings do not depend on the order in which the directory
        // lists its entries.
        std::sort(leftovers.begin(), leftovers.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
        for (const auto& leftover : leftovers)
            findings.push_back({platform::text_from_path(leftover.path), 0, Check::leftover_temporary,
                                "temporary file of an interrupted save; it may hold private keys"});
    }
    return findings;
}

} // namespace keyloom
