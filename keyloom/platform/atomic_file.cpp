// The system-neutral half of AtomicFileWriter: buffering and the steps
// around the commit. Creating the temporary file and installing it over
// the target are the system's (atomic_file_<system>.cpp).
#include "atomic_file.h"

#include "fault_seam.h"
#include "file_system.h"
#include "secure_wipe.h"

#include <cstring>

namespace keyloom::platform {

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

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

std::error_code AtomicFileWriter::commit() noexcept { return commit_pair(*this, nullptr); }

std::error_code commit_together(AtomicFileWriter& first, AtomicFileWriter& second) noexcept
{
    return AtomicFileWriter::commit_pair(first, &second);
}

} // namespace keyloom::platform
