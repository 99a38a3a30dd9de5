// What a FileHandle does the same on every system; the system's calls are
// in file_handle_<system>.cpp.
#include "file_handle.h"

#include "test_seams.h"

namespace keyloom::platform {

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept
{
    // Without this test, moving a handle onto itself would close the file and keep nothing.
    if (this != &other) {
        if (is_open())
            (void)close_native(native_);
        native_ = other.release();
    }
    return *this;
}

FileHandle::~FileHandle()
{
    if (is_open())
        (void)close_native(native_);
}

FileHandle::Native FileHandle::release() noexcept
{
    const Native n = native_;
    native_ = kNone;
    return n;
}

std::error_code FileHandle::close() noexcept
{
    if (!is_open())
        return {};
    // Released before the outcome is known, so even after an error neither a second close() nor
    // the destructor closes the same number again.
    const Native n = release();
    // An injected failure still closes the real handle, so nothing leaks.
    if (auto ec = injected_fault(FileOp::close)) {
        (void)close_native(n);
        return ec;
    }
    return close_native(n);
}

std::error_code write_all(const FileHandle& file, std::string_view data) noexcept
{
    return write_all(file, std::as_bytes(std::span(data.data(), data.size())));
}

} // namespace keyloom::platform
