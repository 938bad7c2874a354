// SPDX-License-Identifier: MIT
#include "core/Transcript.h"

#include "core/JsonInput.h"

#include <cerrno>
#include <utility>

namespace mw::Transcript {

namespace {

namespace od = JsonInput::od;

// The title of one line that is a whole JSON object, else nothing. `readable`
// as for JsonInput::Reader::open.
std::optional<std::string> titleOf(JsonInput::Reader& reader, std::string_view line,
                                   std::size_t readable) {
    if (!reader.openObject(line, readable)) return std::nullopt;
    od::object object;
    if (reader.document().get_object().get(object)) return std::nullopt;
    // A repeated member counts with its last value.
    bool isTitle = false;
    std::optional<std::string> title;
    for (auto member : object) {
        od::field field;
        std::string_view name;
        if (std::move(member).get(field) || field.unescaped_key().get(name)) return std::nullopt;
        if (name == "type")
            isTitle = JsonInput::Reader::text(field.value()) == "ai-title";
        else if (name == "aiTitle")
            title = JsonInput::Reader::text(field.value());
    }
    if (!isTitle || !title || title->empty()) return std::nullopt;
    return title;
}

} // namespace

std::string projectsDir() {
    return Files::join(Files::join(Files::homeDirectory(), ".claude"), "projects");
}

std::optional<std::string> titleIn(std::string_view start) {
    JsonInput::Reader reader;
    for (std::size_t at = 0; at < start.size();) {
        const std::size_t end = start.find('\n', at);
        if (end == std::string_view::npos) break; // a line still being written
        const std::string_view line = start.substr(at, end - at);
        // Only a line that names the record is worth a parse.
        if (line.find("ai-title") != std::string_view::npos)
            if (auto title = titleOf(reader, line, start.size() - at)) return title;
        at = end + 1;
    }
    return std::nullopt;
}

Titles::Titles(std::string projectsDir) : base_(std::move(projectsDir)) {
    while (base_.size() > 1 && base_.back() == '/')
        base_.pop_back();
}

std::optional<std::string> Titles::title(const std::string& path) {
    Look& look = looks_[path];
    if (look.final) return look.title;
    const std::string prefix = base_ + "/";
    if (!path.starts_with(prefix)) {
        look.final = true;
        return std::nullopt;
    }
    auto head = Files::readHeadBeneath(base_, std::string_view(path).substr(prefix.size()),
                                       kReadLimit, look.stamp);
    if (!head) {
        // Not there yet, or unreadable for now: looked at again next time.
        // Anything else at that place is not the agent's transcript.
        const int code = head.error().code;
        look.final = code != ENOENT && code != EACCES && code != EAGAIN && code != EINTR;
        return std::nullopt;
    }
    if (head->unchanged) return std::nullopt;
    look.stamp = head->stamp;
    look.title = titleIn(head->bytes);
    look.final = look.title || head->bytes.size() >= kReadLimit;
    return look.title;
}

bool Titles::awaited(const std::string& path) const {
    auto it = looks_.find(path);
    return it == looks_.end() || !it->second.final;
}

void Titles::keepOnly(const std::set<std::string>& paths) {
    std::erase_if(looks_, [&](const auto& entry) { return !paths.count(entry.first); });
}

} // namespace mw::Transcript
