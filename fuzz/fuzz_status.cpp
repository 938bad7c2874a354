// SPDX-License-Identifier: MIT
// Status decoding: any bytes decode exactly as the previous decoder (nlohmann's
// event parser) decoded them, or fail as it failed; what decodes survives
// encode -> decode unchanged (every update re-encodes the whole file), and
// the sessions copied as they stand make a file that decodes the same.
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

    // The update of one session reads the others by the same rules and
    // copies them as they stand: a file of those copies decodes as the file.
    mw::JsonInput::Reader reader;
    if (!mw::StatusJson::open(reader, bytes, 0)) std::abort();
    const std::string key = decoded->sessions.empty() ? "" : decoded->sessions.begin()->first;
    auto views = mw::StatusJson::readAround(reader, std::span(&key, 1));
    if (!views) std::abort();
    mw::StatusJson::Writer writer(bytes.size());
    for (const auto& [id, session] : views->sessions)
        writer.copy(id, session);
    if (mw::decodeStatus(writer.finish()) != decoded) std::abort();
    return 0;
}
