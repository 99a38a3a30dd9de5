// The system-neutral half of whole-file reads and appends: the steps in
// their order, over the primitives of file_handle_<system>.cpp and
// file_append_<system>.cpp.
#include "file_append.h"

#include "file_system.h"
#include "save_target.h"
#include "test_seams.h"

#include <algorithm>
#include <array>

namespace keyloom::platform {

namespace fs = std::filesystem;

std::error_code read_file(const fs::path& path, std::string& out, std::size_t max_bytes)
{
    FileHandle file;
    if (auto ec = open_for_reading(path, file))
        return ec;
    std::uint64_t length = 0;
    if (auto ec = file_length(file, length))
        return ec;
    if (length > max_bytes)
        return make_error_code(FileError::too_large);
    std::string text;
    text.reserve(static_cast<std::size_t>(length));
    std::array<std::byte, 64 * 1024> chunk;
    for (;;) {
        std::size_t got = 0;
        if (auto ec = read_at(file, text.size(), chunk, got))
            return ec;
        // The file may have grown since its length was taken.
        if (text.size() + got > max_bytes)
            return make_error_code(FileError::too_large);
        text.append(reinterpret_cast<const char*>(chunk.data()), got);
        if (got < chunk.size())
            break;
    }
    out = std::move(text);
    return {};
}

namespace {

// Opens the file to append to and takes its lock, creating it if missing.
// A file that another writer removed while this one waited for the lock is
// not used: the next attempt opens or creates whatever the name holds then.
std::error_code open_locked(const fs::path& path, bool exists, FileAccess access, FileHandle& out, bool& created,
                            AppendRefusal& refusal) noexcept
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        FileHandle file;
        created = false;
        if (!exists) {
            const auto ec = append_steps::create_new(path, access, file);
            if (!ec)
                created = true;
            else if (ec != std::errc::file_exists)
                return ec;
        }
        if (!file.is_open()) {
            const auto ec = append_steps::open_existing(path, file);
            if (ec == std::errc::no_such_file_or_directory) {
                exists = false;
                continue;
            }
            if (ec)
                return ec;
        }
        bool regular = false;
        if (auto ec = append_steps::is_regular(file, regular))
            return ec;
        if (!regular)
            return make_error_code(FileError::not_regular);
        // Before the lock, so that a file someone else planted cannot make
        // this append wait on his lock either.
        if (!created && access == FileAccess::owner_only) {
            if (auto ec = append_steps::check_owner_only(file, refusal))
                return ec;
        }
        if (auto ec = append_steps::lock(file))
            return ec;
        bool linked = false;
        if (auto ec = append_steps::still_linked(file, linked))
            return ec;
        if (!linked) {
            exists = false;
            continue;
        }
        out = std::move(file);
        return {};
    }
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

// Where the entry that a crash cut short starts, or `length` when the file
// ends on a whole entry.
std::error_code whole_entries_end(const FileHandle& file, std::uint64_t length, EntryShape shape,
                                  std::uint64_t& out) noexcept
{
    out = shape.size != 0 ? length - length % shape.size : length;
    if (shape.end == 0 || out == 0)
        return {};
    // Back from the end to the last entry's end byte.
    std::array<std::byte, 4096> chunk;
    const auto end = static_cast<std::byte>(shape.end);
    for (std::uint64_t stop = out; stop > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(stop, chunk.size()));
        std::size_t got = 0;
        if (auto ec = read_at(file, stop - n, std::span(chunk).first(n), got))
            return ec;
        if (got != n)
            return std::make_error_code(std::errc::io_error);
        for (std::size_t i = n; i > 0; --i) {
            if (chunk[i - 1] == end) {
                out = stop - n + i;
                return {};
            }
        }
        stop -= n;
    }
    out = 0;
    return {};
}

} // namespace

std::error_code append_record(const fs::path& path, std::span<const std::byte> data, FileAccess access,
                              EntryShape shape, AppendRefusal* refusal) noexcept
{
    AppendRefusal found;
    const auto refuse = [&](std::error_code ec) {
        if (refusal != nullptr)
            *refusal = found;
        return ec;
    };
    // The folder is reached from handles and held; every step goes through it.
    SaveTarget where;
    FolderLock folder;
    if (auto ec = hold_for_append(path, folder, where))
        return ec;
    if (auto ec = injected_fault(FileOp::open))
        return ec;
    FileHandle file;
    bool created = false;
    if (auto ec = open_locked(where.path, where.exists, access, file, created, found))
        return refuse(ec);

    // Measured, checked, written and rolled back under the lock, so a
    // rollback never cuts a record that another writer appended.
    std::uint64_t before = 0;
    if (auto ec = file_length(file, before))
        return ec;
    std::uint64_t whole = 0;
    if (auto ec = whole_entries_end(file, before, shape, whole))
        return ec;
    if (whole != before) {
        found.partial_entry_at = whole;
        return refuse(make_error_code(FileError::partial_entry));
    }
    const auto roll_back = [&](const FileHandle& target) noexcept {
        // A failed first append leaves no empty file where there was none.
        if (created && before == 0)
            append_steps::remove_created(where.path, target);
        else
            append_steps::cut_back(target, before);
    };
    std::error_code ec = write_all(file, data);
    if (!ec)
        ec = sync_file(file);
    if (ec) {
        roll_back(file);
        return ec;
    }
    // The lock belongs to the open file, so a duplicate keeps it held
    // through the close and through a rollback after a failed close.
    FileHandle lock_holder;
    const auto held = append_steps::duplicate(file, lock_holder);
    if ((ec = file.close())) {
        // The data was synced but close reported an error; undo the append all the same.
        if (!held)
            roll_back(lock_holder);
        return ec;
    }
    // Written; if the folder has been moved meanwhile, the record is not where the caller asked.
    return folder.confirm();
}

std::error_code append_record(const fs::path& path, std::string_view data, FileAccess access, EntryShape shape,
                              AppendRefusal* refusal) noexcept
{
    return append_record(path, std::as_bytes(std::span(data.data(), data.size())), access, shape, refusal);
}

} // namespace keyloom::platform
