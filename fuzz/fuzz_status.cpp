// SPDX-License-Identifier: MIT
// Status decoding: any bytes decode exactly as the previous decoder (nlohmann's
// event parser) decoded them, or fail as it failed; what decodes survives
// encode -> decode unchanged (every update re-encodes the whole file), and
// the sessions copied as they stand make a file that decodes the same, and
// the reading that only checks the sessions it copies takes exactly the files
// decoding takes, whether it parses them or scans them in the written form.
#include "ReferenceStatus.h"
#include "core/JsonInput.h"
#include "core/Status.h"
#include "core/StatusJson.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The update's reading of a text (which scans one in the written form) takes
// exactly what the parse takes, with the same sessions, bytes and times.
void readsAroundAsTheParse(std::string_view bytes, const std::string& key) {
    const std::string padded = std::string(bytes) + std::string(mw::JsonInput::kPadding, '\0');
    const std::string_view text(padded.data(), bytes.size());
    mw::JsonInput::Reader parsed, scanned;
    auto expected = mw::StatusJson::open(parsed, text, padded.size())
                        ? mw::StatusJson::readAround(parsed, std::span(&key, 1))
                        : std::nullopt;
    auto got = mw::StatusJson::openAround(scanned, text, padded.size(), std::span(&key, 1));
    if (got.has_value() != expected.has_value()) std::abort();
    if (!got) return;
    if (got->copied.size() != expected->copied.size() ||
        got->sessions.size() != expected->sessions.size())
        std::abort();
    for (std::size_t i = 0; i < got->copied.size(); ++i) {
        const auto& [k, copied] = got->copied[i];
        const auto& [ek, ecopied] = expected->copied[i];
        if (k.text != ek.text || k.plain != ek.plain ||
            copied.bytes.data() != ecopied.bytes.data() ||
            copied.bytes.size() != ecopied.bytes.size() ||
            std::memcmp(&copied.updatedAt, &ecopied.updatedAt, sizeof(double)) != 0)
            std::abort();
    }
    for (std::size_t i = 0; i < got->sessions.size(); ++i)
        if (got->sessions[i].first.text != expected->sessions[i].first.text ||
            got->sessions[i].second.bytes != expected->sessions[i].second.bytes ||
            !(mw::StatusJson::toSession(got->sessions[i].second) ==
              mw::StatusJson::toSession(expected->sessions[i].second)))
            std::abort();
}

} // namespace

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
    readsAroundAsTheParse(bytes, key);
    readsAroundAsTheParse(bytes, "");
    if (!decoded) return 0;
    if (!(*decoded == *reference)) std::abort();
    const std::string encoded = mw::encodeStatus(*decoded);
    readsAroundAsTheParse(encoded, key); // in the written form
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
