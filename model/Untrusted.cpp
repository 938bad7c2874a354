// SPDX-License-Identifier: MIT
#include "model/Untrusted.h"

#include <algorithm>
#include <utility>

namespace mw::Untrusted {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacement = "\uFFFD";

// One UTF-8 sequence at `at`: its length, 0 when it is not valid.
std::size_t sequenceLength(std::string_view t, std::size_t at) {
    const auto b = static_cast<unsigned char>(t[at]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (n == 0 || at + n > t.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(t[at + i]) & 0xC0) != 0x80) return 0;
    return n;
}

// The code point of a valid sequence.
char32_t codePoint(std::string_view t, std::size_t at, std::size_t n) {
    const auto b = static_cast<unsigned char>(t[at]);
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i)
        c = (c << 6) | (static_cast<unsigned char>(t[at + i]) & 0x3F);
    return c;
}

// The explicit directional formatting characters: LRE, RLE, LRO and RLO open
// an embedding that PDF closes; LRI, RLI and FSI open an isolate that PDI
// closes, together with the embeddings opened inside it.
enum class Bidi { none, embedding, pdf, isolate, pdi };

Bidi bidiOf(char32_t c) {
    if (c == 0x202C) return Bidi::pdf;
    if (c >= 0x202A && c <= 0x202E) return Bidi::embedding;
    if (c >= 0x2066 && c <= 0x2068) return Bidi::isolate;
    if (c == 0x2069) return Bidi::pdi;
    return Bidi::none;
}

struct Piece {
    std::string_view text;
    Bidi bidi = Bidi::none;
    bool kept = true;
};

// Drops the openers that are never closed and the closers that close nothing.
void balance(std::vector<Piece>& pieces) {
    std::vector<std::size_t> open; // indices of the openers still open
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Piece& p = pieces[i];
        switch (p.bidi) {
        case Bidi::none:
            break;
        case Bidi::embedding:
        case Bidi::isolate:
            open.push_back(i);
            break;
        case Bidi::pdf:
            // Only an embedding opened since the innermost open isolate.
            if (!open.empty() && pieces[open.back()].bidi == Bidi::embedding)
                open.pop_back();
            else
                p.kept = false;
            break;
        case Bidi::pdi: {
            const auto isolate = std::find_if(open.rbegin(), open.rend(), [&](std::size_t k) {
                return pieces[k].bidi == Bidi::isolate;
            });
            if (isolate == open.rend())
                p.kept = false;
            else
                open.erase(std::prev(isolate.base()), open.end());
            break;
        }
        }
    }
    for (std::size_t k : open)
        pieces[k].kept = false;
}

std::optional<std::string> cleanOptional(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return cleanText(*text, kTextChars);
}

} // namespace

std::string cleanText(std::string_view text, std::size_t maxChars) {
    std::vector<Piece> pieces;
    pieces.reserve(std::min(text.size(), maxChars));
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = sequenceLength(text, at);
        Piece piece{n ? text.substr(at, n) : kReplacement};
        at += n ? n : 1;
        if (n) {
            const char32_t c = codePoint(text, at - n, n);
            if (c == '\n' || c == '\r' || c == '\t')
                piece.text = " ";
            else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
                continue;
            piece.bidi = bidiOf(c);
        }
        if (pieces.size() == maxChars) {
            // One character too many: the last one makes room for the ellipsis.
            if (!pieces.empty()) pieces.back() = Piece{kEllipsis};
            break;
        }
        pieces.push_back(piece);
    }
    balance(pieces);
    std::string out;
    for (const Piece& p : pieces)
        if (p.kept) out += p.text;
    return out;
}

Session bounded(const Session& r) {
    // Every member as it came, then its texts, counts and lists rebuilt
    // cleaned: a member added later (numbers, flags) reaches the model without
    // a line here.
    Session s = r;
    s.project = cleanText(r.project, kTextChars);
    s.title = cleanOptional(r.title);
    s.action = cleanOptional(r.action);
    s.message = cleanOptional(r.message);
    if (r.name) s.name = cleanText(*r.name, kNameChars);
    // A path: cut, it would name another file; too long, it names none.
    if (r.transcript && r.transcript->size() > kPathBytes) s.transcript.reset();
    s.done = std::clamp<std::int64_t>(r.done, 0, kMaxCount);
    s.total = std::clamp<std::int64_t>(r.total, 0, kMaxCount);
    s.background = std::clamp<std::int64_t>(r.background, 0, kMaxCount);
    if (r.tasks) {
        s.tasks.emplace();
        for (const auto& [id, item] : *r.tasks) {
            if (s.tasks->size() == kMaxTasks) break;
            s.tasks->emplace(
                cleanText(id, kTextChars),
                TaskItem{cleanText(item.title, kTextChars), cleanText(item.status, kStatusChars)});
        }
    }
    if (r.place) {
        // Values are names of sockets, panes and windows: cut, they would
        // name another; too long, they are left out.
        for (std::string& value : s.place->values)
            if (value.size() > Place::kMaxBytes) value.clear();
        if (s.place->empty()) s.place.reset();
    }
    if (r.taskOrder) {
        s.taskOrder.emplace();
        for (const auto& id : *r.taskOrder) {
            if (s.taskOrder->size() == kMaxTasks) break;
            s.taskOrder->push_back(cleanText(id, kTextChars));
        }
    }
    return s;
}

std::vector<const Session*> firstInOrder(const std::map<std::string, Session>& sessions,
                                         std::size_t count,
                                         const std::function<bool(const Session&)>& keep) {
    std::vector<std::pair<const Session*, std::size_t>> order; // with the place in the map
    order.reserve(sessions.size());
    for (const auto& [key, s] : sessions)
        if (!keep || keep(s)) order.emplace_back(&s, order.size());
    const auto before = [](const auto& a, const auto& b) {
        if (attentionBefore(*a.first, *b.first)) return true;
        if (attentionBefore(*b.first, *a.first)) return false;
        return a.second < b.second;
    };
    const std::size_t n = std::min(count, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(),
                      before);
    std::vector<const Session*> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(order[i].first);
    return out;
}

std::string isolate(std::string_view text) {
    if (text.empty()) return {};
    std::string out = "\u2068";
    out += text;
    out += "\u2069";
    return out;
}

} // namespace mw::Untrusted
