/*
 * Wipes through SecureZeroMemory; a null pointer or zero size does nothing.
 */
#include "secure_wipe.h"

#include <windows.h>

namespace keyloom::platform {

void secure_wipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size != 0)
        ::SecureZeroMemory(data, size);
}

} // namespace keyloom::platform
