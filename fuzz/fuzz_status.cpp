// SPDX-License-Identifier: MIT
// Status decoding: any bytes either fail to decode, or decode to a status that
// survives encode -> decode unchanged (every update re-encodes the whole file).
#include "app/Status.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = mw::decodeStatus(bytes);
    if (!decoded) return 0;
    const std::string encoded = mw::encodeStatus(*decoded);
    auto again = mw::decodeStatus(encoded);
    if (!again || !(*again == *decoded)) std::abort();
    if (mw::encodeStatus(*again) != encoded) std::abort();
    return 0;
}
