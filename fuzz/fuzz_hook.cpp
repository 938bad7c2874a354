// SPDX-License-Identifier: MIT
// The hook's input handling: any bytes on standard input either are not an
// event, exactly when a full parse (nlohmann, with the nesting limit) fails or
// gives no object, or are the event that full parse gives; the event's change
// of a status still encodes to a file that decodes to exactly the same status,
// and what the event stored is bounded whatever its size. The event read with
// its strings shortened (every one of them a long one, or those of 8 bytes
// and more) is the event read whole. The bytes also feed the check of string
// escapes and the search for a string's end, held to their byte-by-byte
// references.
#include "ReferenceStatus.h"
#include "core/Hook.h"
#include "core/JsonInput.h"
#include "core/Status.h"

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace {

// A status with sessions in every state, with tasks, under the ids the seed
// payloads use, so events hit existing sessions as well as new ones.
const mw::StatusFile& baseStatus() {
    static const mw::StatusFile base = [] {
        auto s = mw::decodeStatus(
            R"({"sessions":{
            "8ed051c6-4c34-40df-81a0-4bca57d39c41":{"id":"8ed051c6-4c34-40df-81a0-4bca57d39c41","project":"garden","state":"done","done":1,"total":2,"startedAt":1797411410.25,"updatedAt":1797411411.5,"endedAt":1797411411.5,"title":"Fixing","tasks":{"1":{"title":"A","status":"completed"},"2":{"title":"B","status":"in_progress"}},"taskOrder":["1","2","2"]},
            "default":{"id":"default","project":"Claude","state":"needs","message":"Waiting for you","done":0,"total":0,"startedAt":1797411400,"updatedAt":1797411400},
            "c7b4f89b-b7bb-460d-b33d-1346c4af2def":{"id":"c7b4f89b-b7bb-460d-b33d-1346c4af2def","project":"garden","state":"working","action":"Thinking","done":0,"total":0,"startedAt":1797411410.2807934,"updatedAt":1797411410.2807934}}})");
        if (!s) std::abort();
        return *s;
    }();
    return base;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The escape check 64 bytes at a time against its reference, on the
    // bytes as a string's text.
    const std::string text = std::string(bytes) + '"' + std::string(64, ' ');
    const std::string_view body(text.data(), size);
    if (mw::JsonInput::escapesValid(body) != mw::JsonInput::escapesValidByBytes(body)) std::abort();
    // Past the end, bytes that would end a string there.
    const std::string quoted = std::string(bytes) + std::string(64, '"');
    const char* end = quoted.data() + size;
    if (mw::JsonInput::stringEnd(quoted.data(), end) !=
        mw::JsonInput::stringEndByBytes(quoted.data(), end))
        std::abort();
    const nlohmann::json parsed = mwfuzz::referenceParse(bytes);
    auto event = mw::Hook::parseEvent(bytes, 0, {.shortenFrom = static_cast<std::size_t>(-1)});
    if (event.has_value() != parsed.is_object()) std::abort();
    for (std::size_t longFrom : {1, 8})
        if (mw::Hook::parseEvent(bytes, 0, {.shortenFrom = 0, .longFrom = longFrom}) != event)
            std::abort();
    if (!event) return 0;
    if (!(*event == mw::Hook::eventFrom(parsed))) std::abort();

    mw::StatusFile status = baseStatus();
    mw::Hook::applyEvent(status, *event, 1797411420.125);
    const std::string encoded = mw::encodeStatus(status);
    auto decoded = mw::decodeStatus(encoded);
    if (!decoded || !(*decoded == status)) std::abort();
    for (const auto& [id, s] : status.sessions) {
        if (id != s.id || s.done < 0 || s.total < 0 || s.done > s.total) std::abort();
    }
    namespace H = mw::Hook;
    auto bounded = [](std::string_view text, std::size_t chars) {
        return text.size() <= chars * H::kBytesPerChar;
    };
    auto boundedOptional = [&](const std::optional<std::string>& text, std::size_t chars) {
        return !text || bounded(*text, chars);
    };
    const std::string key = H::sessionKey(*event);
    if (key.size() > H::kIdBytes) std::abort();
    if (auto it = status.sessions.find(key); it != status.sessions.end()) {
        const mw::Session& s = it->second;
        if (!bounded(s.project, H::kProjectChars) || !boundedOptional(s.action, H::kPhraseChars) ||
            !boundedOptional(s.message, H::kPhraseChars) ||
            !boundedOptional(s.title, H::kTitleChars))
            std::abort();
        if (s.tasks) {
            if (s.tasks->size() > H::kMaxTasks) std::abort();
            for (const auto& [id, task] : *s.tasks)
                if (id.size() > H::kIdBytes || task.status.size() > H::kIdBytes ||
                    !bounded(task.title, H::kTitleChars))
                    std::abort();
        }
        if (s.taskOrder && s.taskOrder->size() > H::kMaxTasks) std::abort();
    }
    return 0;
}
