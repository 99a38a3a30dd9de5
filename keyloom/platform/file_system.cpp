/*
 * Gives the FileError values an error category of their own, so that they travel in the same
 * std::error_code as the system's errors. make_error_code pairs a value with the single category
 * object, and the category turns the number back into text when a message is asked for.
 */
#include "file_system.h"

#include <string>

namespace keyloom::platform {

namespace {

class FileErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "keyloom.file"; }
    std::string message(int value) const override
    {
        // There is no default case, so a compiler can warn when a new enumerator has no text here.
        // A number outside the enum, such as 0 or 99, falls out of the switch to the last return.
        switch (static_cast<FileError>(value)) {
        case FileError::not_regular:
            return "not a regular file";
        case FileError::too_large:
            return "file too large for its format";
        case FileError::group_not_kept:
            return "cannot keep the file's group";
        case FileError::partial_entry:
            return "the file ends inside an entry";
        case FileError::foreign_owner:
            return "the file belongs to another user";
        case FileError::unprotected:
            return "the file is readable or writable by group or others";
        case FileError::foreign_link:
            return "a link of another user";
        case FileError::foreign_folder:
            return "a folder of another user on the way";
        case FileError::folder_moved:
            return "the folder was moved or replaced during the save";
        case FileError::foreign_lock:
            return "the folder's lock file is not one a save made";
        case FileError::lock_timeout:
            return "another save still holds the folder's lock";
        case FileError::not_device:
            return "not a character device";
        case FileError::unsafe_ports_folder:
            return "the ports folder belongs to another user or others may write it";
        }
        return "unknown file error";
    }
};

} // namespace

const std::error_category& file_error_category() noexcept
{
    // Error codes compare their categories by address, so there must be exactly one object. As a
    // local static it is built on first use, even from another file's static initialiser.
    static const FileErrorCategory category;
    return category;
}

std::error_code make_error_code(FileError e) noexcept { return {static_cast<int>(e), file_error_category()}; }

} // namespace keyloom::platform
