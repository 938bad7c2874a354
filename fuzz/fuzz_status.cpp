// SPDX-License-Identifier: MIT
// Status decoding: any bytes decode exactly as the previous decoder (nlohmann's
// event parser) decoded them, or fail as it failed; what decodes survives
// encode -> decode unchanged (every update re-encodes the whole file), and
// writing the sessions from the views gives the bytes of encoding the records.
#include "ReferenceStatus.h"
#include "core/JsonInput.h"
#include "core/Status.h"
#include "core/StatusJson.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = mw::decodeStatus(bytes);
    auto reference = mwfuzz::referenceDecode(bytes);
    if (decoded.has_value() != reference.has_value()) std::abort();
    if (!decoded) return 0;
    if (!(*decoded == *reference)) std::abort();
    const std::string encoded = mw::encodeStatus(*decoded);
    auto again = mw::decodeStatus(encoded);
    if (!again || !(*again == *decoded)) std::abort();
    if (mw::encodeStatus(*again) != encoded) std::abort();

    mw::JsonInput::Reader reader;
    if (!reader.open(bytes, 0)) std::abort();
    auto views = mw::StatusJson::read(reader);
    if (!views) std::abort();
    mw::StatusJson::Writer writer(bytes.size());
    for (const auto& [key, session] : views->sessions)
        writer.add(key, session);
    if (writer.finish() != encoded) std::abort();
    return 0;
}
