/*
 * Replaces files by way of a temporary file beside the target, and appends records that are cut
 * back on failure. A writer collects data in a buffer and spills it to its temporary file; a
 * commit flushes, syncs and closes all temporaries before the first target is touched, then swaps
 * them in and syncs the directories. When a step fails, undo runs over the swaps made so far, last
 * first. Either way the writers are abandoned at the end, which unlinks what the temporary names
 * still hold. One shared counter sees the forward operations and can fail a chosen one.
 */
#include "file_io.h"

#include "../secure_memory.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

// The plan in force and the operations counted since it was set. The first operation is number 1,
// which leaves fail_at 0 free to mean that nothing fails.
FaultPlan g_plan;
std::uint64_t g_seen = 0;

// Counts one forward operation and says whether the armed plan fails it.
bool injected(FileOp /*op*/, int& err) noexcept
{
    // Counted even when no plan is armed, so an undisturbed run followed by fault_points_seen()
    // tells how many failure points there are.
    ++g_seen;
    if (g_plan.fail_at == 0)
        return false;
    // With fail_at 3 the third operation fails and the fourth goes through; with `sticky` the
    // fourth and later ones fail too. An error of 0 becomes EIO, since a zero code would read as
    // success.
    if (g_seen == g_plan.fail_at || (g_plan.sticky && g_seen > g_plan.fail_at)) {
        err = g_plan.error != 0 ? g_plan.error : EIO;
        return true;
    }
    return false;
}

std::error_code errno_code(int err) noexcept { return {err, std::generic_category()}; }
std::error_code last_errno() noexcept { return errno_code(errno); }

constexpr std::size_t kBufferSize = 64 * 1024;

mode_t current_umask() noexcept
{
    // umask has no read-only form; set and restore at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Recovery steps (undoing a rename, removing a temporary file) bypass the
// fault seam: they restore the earlier state and must not be failed by it.
bool exchange_paths(const fs::path& a, const fs::path& b) noexcept
{
    // Both names must exist, and the kernel swaps them in one step, so neither is missing at any
    // moment. On failure errno is left for install() to examine.
    return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

} // namespace

void set_fault_plan(const FaultPlan& plan) noexcept
{
    // The count restarts with the plan, so fail_at is relative to this call.
    g_plan = plan;
    g_seen = 0;
}

std::uint64_t fault_points_seen() noexcept { return g_seen; }

// ---- FileHandle --------------------------------------------------------

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int FileHandle::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

std::error_code FileHandle::close() noexcept
{
    if (fd_ < 0)
        return {};
    // The member is emptied first, so an injected or real error cannot lead to a second close of a
    // number the system may have reused.
    const int fd = release();
    int err = 0;
    if (injected(FileOp::close, err)) {
        ::close(fd);
        return errno_code(err);
    }
    // Linux releases the descriptor even when close reports an error.
    if (::close(fd) != 0 && errno != EINTR)
        return last_errno();
    return {};
}

std::error_code open_file(const fs::path& path, int flags, mode_t mode, FileHandle& out) noexcept
{
    // Counted once per call, not once per retry after a signal.
    int err = 0;
    if (injected(FileOp::open, err))
        return errno_code(err);
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return last_errno();
    out = FileHandle(fd);
    return {};
}

std::error_code write_all(const FileHandle& file, std::span<const std::byte> data) noexcept
{
    int err = 0;
    if (injected(FileOp::write, err))
        return errno_code(err);
    auto p = reinterpret_cast<const char*>(data.data());
    std::size_t left = data.size();
    // A write may take only part: if 6 of 10 bytes go out, `p` moves on by 6 and the next round
    // asks for 4.
    while (left > 0) {
        const ssize_t n = ::write(file.fd(), p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_errno();
        }
        if (n == 0)
            return errno_code(EIO);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code write_all(const FileHandle& file, std::string_view data) noexcept
{
    return write_all(file, std::as_bytes(std::span(data.data(), data.size())));
}

std::error_code sync_file(const FileHandle& file) noexcept
{
    int err = 0;
    if (injected(FileOp::sync, err))
        return errno_code(err);
    if (::fsync(file.fd()) != 0)
        return last_errno();
    return {};
}

std::error_code sync_directory(const fs::path& directory) noexcept
{
    int err = 0;
    if (injected(FileOp::sync, err))
        return errno_code(err);
    // A rename is recorded in the directory, which syncing the file does not cover. A bare name
    // such as "a.txt" has an empty parent path, and that means the current directory.
    const fs::path dir = directory.empty() ? fs::path(".") : directory;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_errno();
    FileHandle guard(fd);
    // Some file systems cannot sync a directory; the rename is then as durable as they make it.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS)
        return last_errno();
    return {};
}

std::error_code rename_file(const fs::path& from, const fs::path& to) noexcept
{
    int err = 0;
    if (injected(FileOp::rename, err))
        return errno_code(err);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return last_errno();
    return {};
}

std::error_code read_file(const fs::path& path, std::string& out)
{
    FileHandle file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return last_errno();
    file = FileHandle(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return last_errno();
    if (S_ISDIR(st.st_mode))
        return errno_code(EISDIR);
    // Cleared only after the checks, so a failed open or a directory leaves `out` as it was; a
    // read error leaves the part read so far.
    out.clear();
    std::array<char, 64 * 1024> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_errno();
        }
        if (n == 0)
            break;
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return {};
}

// ---- AtomicFileWriter ---------------------------------------------------------

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

std::error_code AtomicFileWriter::open(const fs::path& target, mode_t mode, ModePolicy policy)
{
    // A writer can be opened again: whatever an earlier open left is dropped before the new target
    // and a fresh error state are set.
    abandon();
    target_ = target;
    error_.clear();
    used_ = 0;

    const fs::path dir = target.parent_path();
    mode_t final_mode = mode;
    // fchmod below ignores the umask, so for a new file it is applied by hand: 0666 under umask
    // 022 gives 0644. Under the other policy `mode` is set exactly as given.
    if (policy == ModePolicy::keep_existing) {
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            final_mode = st.st_mode & 07777;
        else
            final_mode = mode & ~current_umask();
    }

    // A random suffix keeps concurrent writers and stale leftovers apart.
    std::random_device rd;
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 32; ++attempt) {
        // For "data.bin" this gives a name like ".data.bin.tmp-k3x9q0ab", in the target's own
        // directory because rename cannot cross file systems.
        std::string name(".");
        name.append(target.filename().string()).append(".tmp-");
        for (int i = 0; i < 8; ++i)
            name += kDigits[rd() % 36];
        fs::path candidate = dir / name;
        // Created owner-only; the final mode is set before any byte is written.
        FileHandle handle;
        std::error_code ec = open_file(candidate, O_WRONLY | O_CREAT | O_EXCL, 0600, handle);
        // O_EXCL makes a taken name an error instead of opening someone else's file. Only that
        // error is worth another name; any other ends the open.
        if (ec == std::errc::file_exists)
            continue;
        if (ec) {
            error_ = ec;
            return ec;
        }
        // Recorded before fchmod, so that abandon() can close and unlink the file if setting the
        // mode fails.
        temp_ = std::move(candidate);
        file_ = std::move(handle);
        if (::fchmod(file_.fd(), final_mode) != 0) {
            error_ = last_errno();
            abandon();
            return error_;
        }
        buffer_ = std::make_unique<char[]>(kBufferSize);
        return {};
    }
    error_ = errno_code(EEXIST);
    return error_;
}

// Empties and wipes the buffer whether or not the write worked, so the data cannot be flushed
// again; callers therefore keep the error in error_. One flush meets two fault points, its own and
// then that of write_all.
std::error_code AtomicFileWriter::flush_buffer() noexcept
{
    if (used_ == 0)
        return {};
    int err = 0;
    std::error_code ec;
    if (injected(FileOp::flush, err))
        ec = errno_code(err);
    else
        ec = write_all(file_, std::string_view(buffer_.get(), used_));
    secure_wipe(buffer_.get(), used_);
    used_ = 0;
    return ec;
}

std::error_code AtomicFileWriter::write(std::string_view data) noexcept
{
    // The first failure sticks: after lost bytes, later writes must not go on as if the file were
    // complete.
    if (error_)
        return error_;
    if (!file_.is_open())
        return error_ = errno_code(EBADF);
    // With 65000 bytes buffered there is room for 536, so 1000 bytes are copied as 536, a flush,
    // then 464. A full buffer is flushed at once, so `room` is never 0 here.
    while (!data.empty()) {
        const std::size_t room = kBufferSize - used_;
        const std::size_t n = data.size() < room ? data.size() : room;
        std::memcpy(buffer_.get() + used_, data.data(), n);
        used_ += n;
        data.remove_prefix(n);
        if (used_ == kBufferSize) {
            if (auto ec = flush_buffer())
                return error_ = ec;
        }
    }
    return {};
}

// The order matters: buffered bytes go out first, then the sync makes them durable, then the close
// can report a late error. Afterwards the file is closed, so a further write gives EBADF.
std::error_code AtomicFileWriter::finish_temp() noexcept
{
    if (error_)
        return error_;
    if (!file_.is_open())
        return error_ = errno_code(EBADF);
    if (auto ec = flush_buffer())
        return error_ = ec;
    if (auto ec = sync_file(file_))
        return error_ = ec;
    if (auto ec = file_.close())
        return error_ = ec;
    return {};
}

// May run repeatedly, as each part checks or resets its own state. It leaves error_ alone, because
// open() returns that after calling it.
void AtomicFileWriter::abandon() noexcept
{
    if (buffer_) {
        secure_wipe(buffer_.get(), kBufferSize);
        buffer_.reset();
    }
    used_ = 0;
    file_ = FileHandle();
    // After a commit that replaced a file, this name holds the old contents, and unlinking it is
    // what discards them.
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

namespace {

// One target's place in a commit: how to undo it if a later step fails.
struct Swap {
    AtomicFileWriter* writer = nullptr;
    // `exchanged` means the temporary name now holds the old file; `created` means the target did
    // not exist and the temporary name is gone.
    enum { none, exchanged, created } kind = none;
};

// Does nothing for `none`. After `created`, the new file goes back to its temporary name, where
// abandon() removes it.
void undo(Swap& s) noexcept
{
    const auto& temp = s.writer->temp_path();
    const auto& target = s.writer->target();
    if (s.kind == Swap::exchanged)
        exchange_paths(temp, target); // old contents back under the target's name
    else if (s.kind == Swap::created)
        ::rename(target.c_str(), temp.c_str());
    s.kind = Swap::none;
}

std::error_code install(Swap& s) noexcept
{
    const auto& temp = s.writer->temp_path();
    const auto& target = s.writer->target();
    struct stat st {};
    const bool exists = ::lstat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode))
        return errno_code(EISDIR);
    int err = 0;
    if (injected(FileOp::rename, err))
        return errno_code(err);
    if (exists) {
        // Exchange rather than replace, so a later failure can put the old file back.
        if (exchange_paths(temp, target)) {
            s.kind = Swap::exchanged;
            return {};
        }
        // Only errors that mean the exchange is unsupported lead to the fallback; any other, such
        // as EACCES, ends here with both names unchanged.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
            return last_errno();
        // No exchange on this file system: keep the old file under a backup
        // link, rename the new one in, and treat the backup as the temp.
        const fs::path backup = temp.string() + ".old";
        // The hard link gives the old file a second name, so its contents outlive the rename that
        // takes over the target's name.
        if (::link(target.c_str(), backup.c_str()) != 0)
            return last_errno();
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            // Saved before the unlink, which may overwrite errno.
            const auto ec = last_errno();
            ::unlink(backup.c_str());
            return ec;
        }
        ::rename(backup.c_str(), temp.c_str());
        s.kind = Swap::exchanged;
        return {};
    }
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return last_errno();
    s.kind = Swap::created;
    return {};
}

} // namespace

std::error_code AtomicFileWriter::commit() noexcept
{
    AtomicFileWriter* self = this;
    return commit_all(std::span(&self, 1));
}

std::error_code commit_together(AtomicFileWriter& first, AtomicFileWriter& second) noexcept
{
    AtomicFileWriter* both[] = {&first, &second};
    return AtomicFileWriter::commit_all(both);
}

std::error_code AtomicFileWriter::commit_all(std::span<AtomicFileWriter* const> writers) noexcept
{
    std::error_code ec;
    // All temporaries are complete before any target changes, so a full disk at the second file
    // still leaves both old files in place.
    for (auto* w : writers) {
        if ((ec = w->finish_temp()))
            break;
    }
    // Room for two, so `writers` must hold at most two entries, as commit() and commit_together()
    // ensure.
    std::array<Swap, 2> swaps{};
    std::size_t installed = 0;
    if (!ec) {
        for (; installed < writers.size(); ++installed) {
            swaps[installed].writer = writers[installed];
            if ((ec = install(swaps[installed])))
                break;
        }
    }
    if (!ec) {
        // Directories differ only if the targets do; sync each once.
        for (std::size_t i = 0; i < writers.size() && !ec; ++i) {
            const auto dir = writers[i]->target().parent_path();
            // Targets a/x and a/y need one sync, a/x and b/y need two.
            if (i == 0 || dir != writers[0]->target().parent_path())
                ec = sync_directory(dir);
        }
    }
    if (ec) {
        // Starts at the entry that failed, whose kind is still `none`. If a directory sync failed
        // after two installs, `i` runs 2, 1, 0 and the bounds test skips 2; if no install began,
        // the writer pointers are null.
        for (std::size_t i = installed + 1; i-- > 0;) {
            if (i < swaps.size() && swaps[i].writer != nullptr)
                undo(swaps[i]);
        }
    } else {
        // The temp names now hold the replaced contents, or nothing.
        for (std::size_t i = 0; i < writers.size(); ++i) {
            // Nothing of this writer is left under that name, so abandon() must not unlink it.
            if (swaps[i].kind == Swap::created)
                writers[i]->temp_.clear();
        }
    }
    for (auto* w : writers)
        w->abandon();
    return ec;
}

// ---- Appends ----------------------------------------------------------------

std::error_code append_record(const fs::path& path, std::span<const std::byte> data, mode_t create_mode) noexcept
{
    FileHandle file;
    if (auto ec = open_file(path, O_WRONLY | O_CREAT | O_APPEND, create_mode, file))
        return ec;
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0)
        return last_errno();
    if (!S_ISREG(st.st_mode)) {
        // Appending to a device or pipe is fine; there is nothing to roll back.
        if (auto ec = write_all(file, data))
            return ec;
        return file.close();
    }
    // The length to return to if the append fails: with 120 bytes before and 30 of 50 written, the
    // cut goes from 150 back to 120.
    const off_t before = st.st_size;
    std::error_code ec = write_all(file, data);
    if (!ec)
        ec = sync_file(file);
    if (ec) {
        // Cut back what the failed append wrote: records stay whole.
        if (::ftruncate(file.fd(), before) == 0)
            ::fsync(file.fd());
        return ec;
    }
    if ((ec = file.close())) {
        // The data was synced but close reported an error; undo the append all the same.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        // The descriptor is gone after close, so the cut needs a new one; without O_CREAT, a file
        // that has vanished is not made anew.
        if (fd >= 0) {
            if (::ftruncate(fd, before) == 0)
                ::fsync(fd);
            ::close(fd);
        }
    }
    return ec;
}

std::error_code append_record(const fs::path& path, std::string_view data, mode_t create_mode) noexcept
{
    return append_record(path, std::as_bytes(std::span(data.data(), data.size())), create_mode);
}

} // namespace keyloom::platform
