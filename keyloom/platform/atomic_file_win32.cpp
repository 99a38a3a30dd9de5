#include "atomic_file.h"

#include "fault_seam.h"
#include "file_system.h"
#include "win32_support.h"

#include <random>

namespace keyloom::platform {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kReplace = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;

// One target's place in a commit: how to undo it if a later step fails.
struct Swap {
    AtomicFileWriter* writer = nullptr;
    fs::path backup; // the old contents while the commit is open
    enum { none, replaced, created } kind = none;
};

// Recovery steps bypass the fault seam: they restore the earlier state.
void undo(Swap& s) noexcept
{
    if (s.writer == nullptr)
        return;
    const auto& target = s.writer->target();
    if (s.kind == Swap::replaced)
        ::MoveFileExW(s.backup.c_str(), target.c_str(), kReplace); // old contents back under the target's name
    else if (s.kind == Swap::created)
        ::DeleteFileW(target.c_str());
    s.kind = Swap::none;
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
        // Keep the old file under a second name, so a later failure can put
        // it back, then move the new one over the target in one step: a
        // reader sees the old file or the new one, never none.
        // A program that holds the target open without sharing deletion
        // stops the move below; find out before a backup name exists,
        // since that name could not be removed again while it holds it.
        const HANDLE probe = ::CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (probe == INVALID_HANDLE_VALUE)
            return win32::last_error();
        ::CloseHandle(probe);
        s.backup = temp;
        s.backup += L".old";
        if (!::CreateHardLinkW(s.backup.c_str(), target.c_str(), nullptr)) {
            // No links on this volume: move the old file aside first.
            if (!::MoveFileExW(target.c_str(), s.backup.c_str(), MOVEFILE_WRITE_THROUGH))
                return win32::last_error();
        }
        if (!::MoveFileExW(temp.c_str(), target.c_str(), kReplace)) {
            const auto ec = win32::last_error();
            if (::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES)
                ::MoveFileExW(s.backup.c_str(), target.c_str(), kReplace);
            else
                ::DeleteFileW(s.backup.c_str());
            s.backup.clear();
            return ec;
        }
        s.kind = Swap::replaced;
        return {};
    }
    if (!::MoveFileExW(temp.c_str(), target.c_str(), kReplace))
        return win32::last_error();
    s.kind = Swap::created;
    return {};
}

} // namespace

std::error_code AtomicFileWriter::open(const fs::path& target, FileAccess access)
{
    abandon();
    target_ = target;
    error_.clear();
    used_ = 0;

    // Key material gets its rights when the file is made, before the first
    // byte; other files get the folder's usual rights.
    win32::OwnerOnly owner_only;
    SECURITY_ATTRIBUTES* security = nullptr;
    if (access == FileAccess::owner_only) {
        if ((security = owner_only.attributes()) == nullptr) {
            error_ = owner_only.error();
            return error_;
        }
    }

    // A random suffix keeps concurrent writers and stale leftovers apart.
    std::random_device rd;
    static constexpr wchar_t kDigits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    const fs::path dir = target.parent_path();
    for (int attempt = 0; attempt < 32; ++attempt) {
        std::wstring name(L".");
        name.append(target.filename().native()).append(L".tmp-");
        for (int i = 0; i < 8; ++i)
            name += kDigits[rd() % 36];
        fs::path candidate = dir / name;
        if (auto ec = injected_fault(FileOp::open)) {
            error_ = ec;
            return ec;
        }
        const HANDLE h = ::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD e = ::GetLastError();
            if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)
                continue;
            error_ = win32::error_from(e);
            return error_;
        }
        temp_ = std::move(candidate);
        file_ = FileHandle(reinterpret_cast<FileHandle::Native>(h));
        buffer_ = std::make_unique<char[]>(kAtomicWriteBuffer);
        return {};
    }
    error_ = std::make_error_code(std::errc::file_exists);
    return error_;
}

std::error_code AtomicFileWriter::commit_pair(AtomicFileWriter& first, AtomicFileWriter* second) noexcept
{
    std::error_code ec = first.finish_temp();
    if (!ec && second != nullptr)
        ec = second->finish_temp();

    Swap one{&first, {}, Swap::none}, two{second, {}, Swap::none};
    if (!ec)
        ec = install(one);
    if (!ec && second != nullptr)
        ec = install(two);
    if (!ec)
        ec = sync_directory(first.target().parent_path());
    if (!ec && second != nullptr && second->target().parent_path() != first.target().parent_path())
        ec = sync_directory(second->target().parent_path());

    if (ec) {
        undo(two);
        undo(one);
    }
    // What is left to remove: the backups of replaced files; a target the
    // commit created has taken the temporary file's place.
    const auto settle = [](AtomicFileWriter& w, Swap& s) {
        if (!s.backup.empty())
            w.temp_ = s.backup;
        else if (s.kind == Swap::created)
            w.temp_.clear();
    };
    if (!ec) {
        settle(first, one);
        if (second != nullptr)
            settle(*second, two);
    }
    // After a failed undo a backup still holds the old contents: it stays.
    first.abandon();
    if (second != nullptr)
        second->abandon();
    return ec;
}

} // namespace keyloom::platform
