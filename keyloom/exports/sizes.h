// The sizes the C header promises its callers are the sizes the core
// works with: a change on either side stops the build here.
#pragma once

#include "keyloom.h"

#include "../types.h"

#include <tuple>

namespace keyloom {

static_assert(KEYLOOM_GUID_SIZE == std::tuple_size_v<DeviceGuid>);
static_assert(KEYLOOM_KEY_BLOB_SIZE == kKeyBlobSize && KEYLOOM_KEY_BLOB_SIZE == std::tuple_size_v<KeyBlob>);
static_assert(KEYLOOM_PUBLIC_KEY_TEXT_SIZE == kPublicKeyTextSize &&
              KEYLOOM_PUBLIC_KEY_TEXT_SIZE == std::tuple_size_v<PublicKeyText>);
// Buffers are copied byte for byte between the two sides.
static_assert(sizeof(DeviceGuid) == KEYLOOM_GUID_SIZE && sizeof(KeyBlob) == KEYLOOM_KEY_BLOB_SIZE &&
              sizeof(PublicKeyText) == KEYLOOM_PUBLIC_KEY_TEXT_SIZE);
static_assert(sizeof(keyloom_bool) == 1, "the one-byte boolean of the export table");

} // namespace keyloom
