#include "file_append.h"

#include "fault_seam.h"
#include "file_system.h"
#include "posix_support.h"
#include "save_target.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

int open_retrying(const fs::path& path, int flags, mode_t mode) noexcept
{
    return posix::open_file(path.c_str(), flags | O_NOFOLLOW, mode);
}

// Opens the file to append to and takes its lock, creating it if missing.
// `created` says whether this call made it. A file that another writer
// removed while this one waited for the lock is not used: the next
// attempt opens or creates whatever the name holds then.
std::error_code open_locked(const fs::path& path, bool exists, mode_t create_mode, FileHandle& out,
                            bool& created) noexcept
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        created = false;
        int fd = -1;
        if (!exists) {
            fd = open_retrying(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, create_mode);
            if (fd >= 0)
                created = true;
            else if (errno != EEXIST)
                return last_system_error();
        }
        if (fd < 0) {
            // Non-blocking, so a FIFO put there meanwhile cannot hang the open.
            fd = open_retrying(path, O_WRONLY | O_APPEND | O_NONBLOCK, 0);
            if (fd < 0 && errno == ENOENT) {
                exists = false;
                continue;
            }
            if (fd < 0)
                return errno == ENXIO ? make_error_code(FileError::not_regular) : last_system_error();
        }
        FileHandle file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return last_system_error();
        if (!S_ISREG(st.st_mode))
            return make_error_code(FileError::not_regular);
        if (posix::lock_file(fd, LOCK_EX) != 0)
            return last_system_error();
        if (::fstat(fd, &st) != 0)
            return last_system_error();
        if (st.st_nlink == 0) {
            exists = false;
            continue;
        }
        out = std::move(file);
        return {};
    }
    return std::make_error_code(std::errc::resource_unavailable_try_again);
}

} // namespace

std::error_code append_record(const fs::path& path, std::span<const std::byte> data, FileAccess access) noexcept
{
    // Links are followed by the same rule as every save, and only a
    // regular file is appended to.
    SaveTarget where;
    if (auto ec = resolve_save_target(path, where))
        return ec;
    if (auto ec = injected_fault(FileOp::open))
        return ec;
    FileHandle file;
    bool created = false;
    if (auto ec = open_locked(where.path, where.exists, access == FileAccess::owner_only ? 0600 : 0666, file, created))
        return ec;
    const int fd = static_cast<int>(file.native());

    // Measured, written and rolled back under the lock, so a rollback never
    // cuts a record that another writer appended.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return last_system_error();
    const off_t before = st.st_size;
    const auto roll_back = [&](int target) noexcept {
        if (created && before == 0) {
            // A failed first append leaves no empty file where there was none.
            ::unlink(where.path.c_str());
        } else if (::ftruncate(target, before) == 0) {
            ::fsync(target);
        }
    };
    std::error_code ec = write_all(file, data);
    if (!ec)
        ec = sync_file(file);
    if (ec) {
        roll_back(fd);
        return ec;
    }
    // The lock belongs to the open file, so a duplicate keeps it held
    // through the close and through a rollback after a failed close.
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    FileHandle lock_holder(held);
    if ((ec = file.close())) {
        // The data was synced but close reported an error; undo the append all the same.
        if (held >= 0)
            roll_back(held);
    }
    return ec;
}

std::error_code append_record(const fs::path& path, std::string_view data, FileAccess access) noexcept
{
    return append_record(path, std::as_bytes(std::span(data.data(), data.size())), access);
}

} // namespace keyloom::platform
