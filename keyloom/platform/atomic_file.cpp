// The system-neutral half of AtomicFileWriter: buffering and the commit's
// sequence (temporary file, sync, keep the old file under a second name,
// rename, undo), over the steps of atomic_file_<system>.cpp.
#include "atomic_file.h"

#include "file_system.h"
#include "save_target.h"
#include "system.h"
#include "temp_name.h"
#include "test_seams.h"

#include <cstring>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

// One target's place in a commit: how to undo it if a later step fails.
struct Swap {
    AtomicFileWriter* writer = nullptr;
    enum { none, replaced, created } kind = none;
    fs::path old_contents; // where a replaced target's contents wait until the commit holds
};

// Recovery steps bypass the fault seam: they restore the earlier state.
void undo(Swap& s) noexcept
{
    if (s.writer == nullptr)
        return;
    const auto& target = s.writer->target();
    if (s.kind == Swap::replaced)
        (void)commit_steps::move_over(s.old_contents, target); // the new file goes, the old one is back
    else if (s.kind == Swap::created)
        (void)commit_steps::move_over(target, s.writer->temp_path());
    s.kind = Swap::none;
}

// Without an atomic exchange: keep the old file under a second name, then
// move the new one over the target in one step, so a reader sees the old
// file or the new one, never none, and a later failure can put it back.
std::error_code replace_keeping_old(Swap& s) noexcept
{
    const auto& temp = s.writer->temp_path();
    const auto& target = s.writer->target();
    fs::path backup;
    bool linked = false;
    for (int attempt = 0; attempt < 8 && backup.empty(); ++attempt) {
        fs::path candidate;
        if (auto ec = temporary_beside(target, candidate))
            return ec;
        if (auto ec = injected_fault(FileOp::rename))
            return ec;
        const auto ec = commit_steps::keep_old(target, candidate, linked);
        if (!ec)
            backup = std::move(candidate);
        else if (ec != std::errc::file_exists)
            return ec;
    }
    if (backup.empty())
        return std::make_error_code(std::errc::file_exists);
    std::error_code ec = injected_fault(FileOp::rename);
    if (!ec)
        ec = commit_steps::move_over(temp, target);
    if (ec) {
        if (linked)
            (void)remove_file(backup);
        else
            (void)commit_steps::move_over(backup, target);
        return ec;
    }
    s.kind = Swap::replaced;
    s.old_contents = std::move(backup);
    return {};
}

std::error_code install(Swap& s) noexcept
{
    const auto& temp = s.writer->temp_path();
    const auto& target = s.writer->target();
    PathKind kind = PathKind::missing;
    if (auto ec = path_kind(target, kind))
        return ec;
    if (kind == PathKind::directory)
        return std::make_error_code(std::errc::is_a_directory);
    if (auto ec = injected_fault(FileOp::rename))
        return ec;
    if (kind != PathKind::missing) {
        // Exchange rather than replace, so a later failure can put the old file back.
        const auto ec = commit_steps::exchange(temp, target);
        if (!ec) {
            s.kind = Swap::replaced;
            s.old_contents = temp;
            return {};
        }
        if (ec != std::errc::operation_not_supported)
            return ec;
        return replace_keeping_old(s);
    }
    if (auto ec = commit_steps::move_over(temp, target))
        return ec;
    s.kind = Swap::created;
    return {};
}

} // namespace

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

std::error_code AtomicFileWriter::open(const fs::path& target, FileAccess access)
{
    abandon();
    target_ = target;
    error_.clear();
    used_ = 0;

    // The file the links lead to is replaced, never a link or a special file.
    SaveTarget where;
    if (auto ec = resolve_save_target(target, where))
        return error_ = ec;
    target_ = where.path;

    for (int attempt = 0; attempt < 32; ++attempt) {
        fs::path candidate;
        if (auto ec = temporary_beside(target_, candidate))
            return error_ = ec;
        if (auto ec = injected_fault(FileOp::open))
            return error_ = ec;
        FileHandle file;
        const auto ec = commit_steps::create_temp(candidate, target_, where.exists, access, file);
        if (file.is_open()) {
            temp_ = std::move(candidate);
            file_ = std::move(file);
        }
        if (ec == std::errc::file_exists && !file_.is_open())
            continue;
        if (ec) {
            abandon();
            return error_ = ec;
        }
        buffer_ = std::make_unique<char[]>(kAtomicWriteBuffer);
        return {};
    }
    return error_ = std::make_error_code(std::errc::file_exists);
}

std::error_code AtomicFileWriter::flush_buffer() noexcept
{
    if (used_ == 0)
        return {};
    std::error_code ec = injected_fault(FileOp::flush);
    if (!ec)
        ec = write_all(file_, std::string_view(buffer_.get(), used_));
    secure_wipe(buffer_.get(), used_);
    used_ = 0;
    return ec;
}

std::error_code AtomicFileWriter::write(std::string_view data) noexcept
{
    if (error_)
        return error_;
    if (!file_.is_open())
        return error_ = std::make_error_code(std::errc::bad_file_descriptor);
    while (!data.empty()) {
        const std::size_t room = kAtomicWriteBuffer - used_;
        const std::size_t n = data.size() < room ? data.size() : room;
        std::memcpy(buffer_.get() + used_, data.data(), n);
        used_ += n;
        data.remove_prefix(n);
        if (used_ == kAtomicWriteBuffer) {
            if (auto ec = flush_buffer())
                return error_ = ec;
        }
    }
    return {};
}

std::error_code AtomicFileWriter::finish_temp() noexcept
{
    if (error_)
        return error_;
    if (!file_.is_open())
        return error_ = std::make_error_code(std::errc::bad_file_descriptor);
    if (auto ec = flush_buffer())
        return error_ = ec;
    if (auto ec = sync_file(file_))
        return error_ = ec;
    if (auto ec = file_.close())
        return error_ = ec;
    return {};
}

void AtomicFileWriter::abandon() noexcept
{
    if (buffer_) {
        secure_wipe(buffer_.get(), kAtomicWriteBuffer);
        buffer_.reset();
    }
    used_ = 0;
    file_ = FileHandle();
    if (!temp_.empty()) {
        (void)remove_file(temp_);
        temp_.clear();
    }
}

std::error_code AtomicFileWriter::commit_pair(AtomicFileWriter& first, AtomicFileWriter* second) noexcept
{
    std::error_code ec = first.finish_temp();
    if (!ec && second != nullptr)
        ec = second->finish_temp();

    Swap one, two;
    one.writer = &first;
    two.writer = second;
    if (!ec)
        ec = install(one);
    if (!ec && second != nullptr)
        ec = install(two);
    if (!ec)
        ec = sync_directory(first.target().parent_path());
    // Directories differ only if the targets do.
    if (!ec && second != nullptr && second->target().parent_path() != first.target().parent_path())
        ec = sync_directory(second->target().parent_path());

    if (ec) {
        // After a failed undo a second name still holds the old contents: it stays.
        undo(two);
        undo(one);
    } else {
        // What is left to remove: the replaced contents; a target the
        // commit created has taken the temporary file's place.
        const auto settle = [](AtomicFileWriter& w, const Swap& s) {
            if (s.kind == Swap::replaced)
                w.temp_ = s.old_contents;
            else if (s.kind == Swap::created)
                w.temp_.clear();
        };
        settle(first, one);
        if (second != nullptr)
            settle(*second, two);
    }
    first.abandon();
    if (second != nullptr)
        second->abandon();
    return ec;
}

std::error_code AtomicFileWriter::commit() noexcept { return commit_pair(*this, nullptr); }

std::error_code commit_together(AtomicFileWriter& first, AtomicFileWriter& second) noexcept
{
    return AtomicFileWriter::commit_pair(first, &second);
}

} // namespace keyloom::platform
