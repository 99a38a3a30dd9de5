/*
 * Walks to a folder or file one component at a time, each opened relative to the handle of the one
 * before, so that what fstat judged is the very object the next step starts from. open_folder
 * keeps a stack of pending components and a stack of held folder handles; a link is read through
 * its own handle and its target is pushed onto the pending stack. open_file opens the last
 * component without following a link and, when it meets one, sends the target's folder back
 * through open_checked_folder. Untrusted folders are only listed, while another user's link ends
 * the walk.
 */
#include "folder_walk.h"

#include "file_system.h"
#include "posix_support.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;
using posix::link_room;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool trusted_owner(uid_t uid) noexcept { return uid == ::geteuid() || uid == 0; }

// Why another user could change or replace what is under this folder, or
// nothing when nobody but the caller and root can.
std::string untrusted_because(const struct stat& st)
{
    // The owner is tested first because an owner can change the mode at will. Write bits count
    // only for folders: 0775 is reported, 0755 is not, and 01777 passes because the sticky bit
    // keeps users from renaming each other's entries.
    if (!trusted_owner(st.st_uid))
        return std::string(kForeignOwnerWhy);
    if (S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "others may write it without the sticky bit, so they may rename or replace what is in it";
    return {};
}

std::error_code open_path(int at, const char* name, FileHandle& out) noexcept
{
    // With O_PATH and O_NOFOLLOW a link is opened itself instead of its target. Such a handle
    // needs no read permission on the object and serves for fstat, readlinkat and as the base of
    // the next openat, but not for reading contents.
    const int fd = posix::retry_interrupted([&] { return ::openat(at, name, O_PATH | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return last_system_error();
    out = FileHandle(fd);
    return {};
}

} // namespace

std::error_code walk_steps::open_folder(const fs::path& folder, FileHandle& out, std::vector<UntrustedStep>& untrusted,
                                       WalkDetail& detail)
{
    fs::path start = folder;
    if (!start.has_root_directory()) {
        std::error_code ec;
        // A relative folder is made absolute so that the folders above the current one are checked
        // too.
        start = fs::current_path(ec) / folder;
        if (ec)
            return ec;
    }

    std::vector<fs::path> pending; // back() is the next component
    // Puts a path's components in front of what is still to be walked. They go in reversed because
    // the back is taken next: with "c" pending, a link to "a/b" makes the vector c, b, a, so a is
    // walked first. relative_path() drops the leading slash, which restart_at_root deals with.
    const auto push_front = [&pending](const fs::path& p) {
        const fs::path relative = p.relative_path();
        const std::vector<fs::path> parts(relative.begin(), relative.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    // The folders reached so far, from the root: ".." goes back one
    // without asking the path again.
    std::vector<FileHandle> held;
    // Grows and shrinks in step with `held`: names[i] is the path of held[i], free of links and
    // "..".
    std::vector<fs::path> names;
    const auto check = [&](const fs::path& where, const struct stat& st) {
        if (std::string why = untrusted_because(st); !why.empty())
            untrusted.push_back({where, posix::user_name(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                                 std::move(why)});
    };
    // Goes back to "/" for the start and for absolute link targets. `untrusted` is not cleared,
    // because the folders that led to the link still decide where it points; an untrusted root can
    // therefore be listed more than once.
    const auto restart_at_root = [&]() -> std::error_code {
        held.clear();
        names.assign(1, fs::path("/"));
        FileHandle root;
        if (const auto ec = open_path(AT_FDCWD, "/", root))
            return ec;
        struct stat st {};
        if (::fstat(static_cast<int>(root.native()), &st) != 0)
            return last_system_error();
        check("/", st);
        held.push_back(std::move(root));
        return {};
    };
    if (const auto ec = restart_at_root())
        return ec;
    push_front(start);
    int links = 0;
    while (!pending.empty()) {
        const fs::path name = std::move(pending.back());
        pending.pop_back();
        if (name.empty() || name == ".")
            continue;
        if (name == "..") {
            // At the root ".." stays at the root, as in the kernel, so `held` is never empty and
            // back() is valid throughout.
            if (held.size() > 1) {
                held.pop_back();
                names.pop_back();
            }
            continue;
        }
        FileHandle next;
        if (const auto ec = open_path(static_cast<int>(held.back().native()), name.c_str(), next))
            return ec;
        struct stat st {};
        if (::fstat(static_cast<int>(next.native()), &st) != 0)
            return last_system_error();
        const fs::path here = names.back() / name;
        if (S_ISLNK(st.st_mode)) {
            // Checked before the link is read, so another user's target never steers the walk.
            if (!trusted_owner(st.st_uid)) {
                detail.refused_link = {here, posix::user_name(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                                       "a link of another user, who may point it elsewhere at any time"};
                return make_error_code(FileError::foreign_link);
            }
            // The count runs over the whole walk, which also ends loops: 40 links are followed and
            // the 41st is refused.
            if (++links > kMaxLinks)
                return std::make_error_code(std::errc::too_many_symbolic_link_levels);
            std::string target(link_room(st), '\0');
            // The empty name makes readlinkat read the link behind the handle itself, the same one
            // whose owner was just checked.
            const ssize_t n = ::readlinkat(static_cast<int>(next.native()), "", target.data(), target.size());
            if (n < 0)
                return last_system_error();
            // readlinkat cuts a long target silently, so a completely filled buffer may hold only
            // part of it. The result counts only when at least one byte stayed free.
            if (static_cast<std::size_t>(n) >= target.size()) // grew since the fstat
                return std::make_error_code(std::errc::resource_unavailable_try_again);
            target.resize(static_cast<std::size_t>(n));
            const fs::path to(target);
            // A relative target goes on from the folder that holds the link, which is still
            // held.back(), since the link itself was never pushed.
            if (to.has_root_directory())
                if (const auto ec = restart_at_root())
                    return ec;
            push_front(to);
            continue;
        }
        if (!S_ISDIR(st.st_mode))
            return std::make_error_code(std::errc::not_a_directory);
        // Checked on the way down, so a folder that a later ".." leaves again stays listed.
        check(here, st);
        held.push_back(std::move(next));
        names.push_back(here);
    }
    // An O_PATH handle of the folder itself, as the walk's last step found it.
    out = std::move(held.back());
    detail.reached = names.back();
    return {};
}

std::error_code walk_steps::open_file(const FileHandle& folder, const fs::path& folder_path, const fs::path& name,
                                     FileHandle& out, std::vector<UntrustedStep>& untrusted, WalkDetail& detail)
{
    FileHandle held; // the folder of a link's target, once a link was followed
    // Borrowed, not owned: it belongs to `folder` at first and to `held` after a link, so `held`
    // must live as long as the loop.
    int at = static_cast<int>(folder.native());
    fs::path at_path = folder_path;
    fs::path leaf = name;
    for (int links = 0;; ++links) {
        // A link in the last component fails with ELOOP and is followed below.
        const std::error_code opened = posix::open_for_reading_at(at, leaf.c_str(), O_NOFOLLOW, out);
        // Success and every other error end here; only ELOOP goes on to the link handling.
        if (opened != std::errc::too_many_symbolic_link_levels)
            return opened;
        FileHandle link;
        if (const auto ec = open_path(at, leaf.c_str(), link))
            return ec;
        struct stat st {};
        if (::fstat(static_cast<int>(link.native()), &st) != 0)
            return last_system_error();
        if (!S_ISLNK(st.st_mode)) // replaced since; a file never gives ELOOP
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        if (!trusted_owner(st.st_uid)) {
            detail.refused_link = {at_path / leaf, posix::user_name(st.st_uid),
                                   static_cast<unsigned>(st.st_mode & 07777),
                                   "a link of another user, who may point it elsewhere at any time"};
            return make_error_code(FileError::foreign_link);
        }
        // `links` counts from 0, so here too 40 links are followed and the 41st is refused. Links
        // met inside the folder walks below have their own count.
        if (links >= kMaxLinks)
            return std::make_error_code(std::errc::too_many_symbolic_link_levels);
        std::string target(link_room(st), '\0');
        const ssize_t n = ::readlinkat(static_cast<int>(link.native()), "", target.data(), target.size());
        if (n < 0)
            return last_system_error();
        if (static_cast<std::size_t>(n) >= target.size())
            return std::make_error_code(std::errc::resource_unavailable_try_again);
        target.resize(static_cast<std::size_t>(n));
        // For example, "../b/key" found in /srv/a gives /srv/a/../b/key: the walk opens /srv/b,
        // and "key" is the next leaf.
        const fs::path to = at_path / fs::path(target); // an absolute target replaces at_path
        // The walk clears the list and the detail it is given, so it gets its own; passing the
        // caller's would lose the steps gathered so far.
        std::vector<UntrustedStep> more;
        WalkDetail walked;
        const std::error_code ec = open_checked_folder(to.parent_path(), held, more, walked);
        if (ec) {
            // If the walk stopped at another user's link, the caller learns which one.
            detail.refused_link = walked.refused_link;
            return ec;
        }
        untrusted.insert(untrusted.end(), more.begin(), more.end());
        at = static_cast<int>(held.native());
        // The link-free path, so that a relative target of a further link is joined to the folder
        // really reached.
        at_path = walked.reached;
        leaf = to.filename();
        // A target such as "dir/" or ".." names a folder, not a file. Refusing it also keeps the
        // next open to a plain name inside the folder just walked.
        if (leaf.empty() || leaf == "." || leaf == "..")
            return std::make_error_code(std::errc::is_a_directory);
    }
}

} // namespace keyloom::platform
