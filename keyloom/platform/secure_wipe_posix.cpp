/*
 * Wipes through explicit_bzero; a null pointer or zero size makes no call.
 */
#include "secure_wipe.h"

#include <string.h> // explicit_bzero

namespace keyloom::platform {

void secure_wipe(void* data, std::size_t size) noexcept
{
    if (data != nullptr && size != 0)
        ::explicit_bzero(data, size);
}

} // namespace keyloom::platform
