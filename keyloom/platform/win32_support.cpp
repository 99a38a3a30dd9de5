/*
 * Turns Windows error codes into std::error_code, builds a security descriptor for the current
 * user alone, and converts text between the ANSI code page and UTF-16. Failed system calls pass
 * through error_from by way of last_error: the OwnerOnly constructor keeps the result in error_,
 * while the text conversions throw it as std::system_error.
 */
#include "win32_support.h"

#include <cerrno>

namespace keyloom::platform::win32 {

std::error_code error_from(DWORD code) noexcept
{
    int e = 0;
    switch (code) {
    case ERROR_SUCCESS:
        return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
        e = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
        e = EACCES;
        break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
        e = EBUSY;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        e = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        e = ENOSPC;
        break;
    case ERROR_DIRECTORY:
        e = ENOTDIR;
        break;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
        e = EINVAL;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        e = ENOMEM;
        break;
    case ERROR_FILENAME_EXCED_RANGE:
        e = ENAMETOOLONG;
        break;
    case ERROR_DIR_NOT_EMPTY:
        e = ENOTEMPTY;
        break;
    case ERROR_NOT_SAME_DEVICE:
        e = EXDEV;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        e = EMFILE;
        break;
    case ERROR_CRC:
    case ERROR_IO_DEVICE:
    case ERROR_GEN_FAILURE:
        e = EIO;
        break;
    default:
        // The number is still a Windows code, so it needs system_category; generic_category would
        // read it as an errno value.
        return {static_cast<int>(code), std::system_category()};
    }
    return {e, std::generic_category()};
}

// Builds the descriptor in absolute form: it holds pointers to the SID inside user_ and to the
// list in acl_, so both buffers must live as long as the object. ok_ is set last, so attributes()
// gives nullptr after any early return.
OwnerOnly::OwnerOnly() noexcept
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        error_ = last_error();
        return;
    }
    // The first query has no buffer and only reports the size needed, which covers TOKEN_USER and
    // the SID it points to.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    user_.reset(new (std::nothrow) unsigned char[size != 0 ? size : 1]);
    const bool got = user_ != nullptr && size != 0 && ::GetTokenInformation(token, TokenUser, user_.get(), size, &size);
    // Read before CloseHandle, which could overwrite the thread's last error.
    if (!got)
        error_ = last_error();
    ::CloseHandle(token);
    if (!got)
        return;
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.get())->User.Sid;

    // One entry: the user, all rights. A protected list ignores the folder's.
    const DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
    // ACCESS_ALLOWED_ACE already contains the first four bytes of the SID, so the size is four
    // more than needed: for a 28-byte SID, 8 + 12 + 28 = 48 where 44 would do.
    acl_.reset(new (std::nothrow) unsigned char[acl_size]);
    auto* acl = reinterpret_cast<ACL*>(acl_.get());
    // The order matters: the list must be initialized before an entry is added, and the descriptor
    // before its owner and list are set. The chain stops at the first failure, so last_error still
    // belongs to that call.
    if (acl == nullptr || !::InitializeAcl(acl, acl_size, ACL_REVISION) ||
        !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
        !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !::SetSecurityDescriptorOwner(&descriptor_, sid, FALSE) ||
        !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        error_ = acl == nullptr ? std::make_error_code(std::errc::not_enough_memory) : last_error();
        return;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    ok_ = true;
}

std::wstring wide_from_ansi(std::string_view text)
{
    // The system call rejects a length of zero, so empty text must return here or it would throw.
    if (text.empty())
        return {};
    // A null output of size 0 asks for the length in UTF-16 units. The input length is explicit,
    // so no terminator is counted.
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        throw std::system_error(last_error(), "MultiByteToWideChar");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string ansi_from_wide(std::wstring_view text)
{
    if (text.empty())
        return {};
    // Asks for the length in bytes, which can exceed text.size() where the code page uses several
    // bytes for one character.
    const int n = ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        throw std::system_error(last_error(), "WideCharToMultiByte");
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace keyloom::platform::win32
