// SPDX-License-Identifier: MIT
// Status decoding: any bytes decode exactly as the previous decoder (nlohmann's
// event parser) decoded them, or fail as it failed; what decodes survives
// encode -> decode unchanged (every update re-encodes the whole file), and
// the sessions copied as they stand make a file that decodes the same, and
// the reading that only checks the sessions it copies takes exactly the files
// decoding takes.
#include "ReferenceStatus.h"
#include "core/JsonInput.h"
#include "core/Status.h"
#include "core/StatusJson.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decoded = mw::decodeStatus(bytes);
    auto reference = mwfuzz::referenceDecode(bytes);
    if (decoded.has_value() != reference.has_value()) std::abort();
    // The update of one session reads the others by the same rules (checked,
    // not read): it takes the file exactly when decoding does.
    mw::JsonInput::Reader reader;
    const std::string key =
        decoded && !decoded->sessions.empty() ? decoded->sessions.begin()->first : "";
    const bool opened = mw::StatusJson::open(reader, bytes, 0);
    auto views = opened ? mw::StatusJson::readAround(reader, std::span(&key, 1)) : std::nullopt;
    if (views.has_value() != decoded.has_value()) std::abort();
    if (!decoded) return 0;
    if (!(*decoded == *reference)) std::abort();
    const std::string encoded = mw::encodeStatus(*decoded);
    auto again = mw::decodeStatus(encoded);
    if (!again || !(*again == *decoded)) std::abort();
    if (mw::encodeStatus(*again) != encoded) std::abort();

    // Both in key order, the one kept and those only checked.
    std::vector<mw::StatusJson::CopiedEntry> all = views->copied;
    for (const auto& [id, session] : views->sessions)
        all.push_back({id, {session.updatedAt, session.bytes}});
    std::sort(all.begin(), all.end(),
              [](const auto& a, const auto& b) { return a.first.text < b.first.text; });
    if (all.size() != decoded->sessions.size()) std::abort();
    mw::StatusJson::Writer writer(bytes.size());
    for (const auto& entry : all) {
        // What the update prunes them by.
        if (entry.second.updatedAt != decoded->sessions.at(std::string(entry.first.text)).updatedAt)
            std::abort();
        writer.copy(entry);
    }
    if (mw::decodeStatus(writer.finish()) != decoded) std::abort();
    return 0;
}
