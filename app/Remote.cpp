// SPDX-License-Identifier: MIT
#include "app/Remote.h"

#include <algorithm>
#include <cmath>

namespace mw::Remote {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacement = "\uFFFD";
constexpr std::int64_t kMaxCount = 1000000;

// One UTF-8 sequence at `at`: its length, 0 when it is not valid.
std::size_t sequenceLength(std::string_view t, std::size_t at) {
    // The lead byte's top bits give the length: 0xE2 starts with 1110, so 3 bytes. A continuation
    // byte in this place matches no pattern and gives 0.
    const auto b = static_cast<unsigned char>(t[at]);
    std::size_t n = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    // A sequence cut off by the end of the text is invalid, and testing this first keeps the loop
    // below within the text.
    if (n == 0 || at + n > t.size()) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((static_cast<unsigned char>(t[at + i]) & 0xC0) != 0x80) return 0;
    return n;
}

// The code point of a valid sequence.
char32_t codePoint(std::string_view t, std::size_t at, std::size_t n) {
    const auto b = static_cast<unsigned char>(t[at]);
    // Strips the length bits from the lead byte, then appends six bits per following byte: E2 80
    // A6 gives 2, then 0x80, then 0x2026. The sequence must have passed sequenceLength first.
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < n; ++i)
        c = (c << 6) | (static_cast<unsigned char>(t[at + i]) & 0x3F);
    return c;
}

} // namespace

// The limit counts code points and not bytes. Each invalid byte becomes one replacement character,
// line breaks and tabs become spaces, and other control characters are dropped without counting.
std::string cleanText(std::string_view text, std::size_t maxChars) {
    std::string out;
    out.reserve(std::min(text.size(), maxChars * 4));
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = sequenceLength(text, at);
        std::string_view piece = n ? text.substr(at, n) : kReplacement;
        at += n ? n : 1;
        if (n) {
            // at has already moved past the sequence, hence at - n.
            const char32_t c = codePoint(text, at - n, n);
            if (c == '\n' || c == '\r' || c == '\t')
                piece = " ";
            else if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029)
                continue;
        }
        // Tested only when another character is about to be added, so text of exactly maxChars
        // stays whole: with a limit of 3, abc is kept and abcd becomes ab and the ellipsis.
        if (chars == maxChars) {
            // One character too many: the last one makes room for the ellipsis.
            std::size_t cut = out.size();
            // Steps back over continuation bytes to the lead byte of the last character, so the
            // cut never splits a sequence. With a limit of 0 the output is empty and only the
            // ellipsis remains.
            while (cut > 0 && (static_cast<unsigned char>(out[cut - 1]) & 0xC0) == 0x80)
                --cut;
            out.resize(cut > 0 ? cut - 1 : 0);
            out += kEllipsis;
            return out;
        }
        out += piece;
        ++chars;
    }
    return out;
}

std::string machineLabel(std::string_view destination) {
    // Without an @, rfind returns npos and adding 1 wraps to 0, which keeps the whole string.
    std::string_view host = destination.substr(destination.rfind('@') + 1);
    if (host.substr(0, 6) == "ssh://") host = host.substr(6);
    const bool numeric = !host.empty() && (host.find(':') != std::string_view::npos ||
                                           std::all_of(host.begin(), host.end(), [](char c) {
                                               return (c >= '0' && c <= '9') || c == '.';
                                           }));
    // Names are cut at the first dot, so alpha.lan becomes alpha. Numeric addresses stay whole,
    // since a cut would leave only their first number.
    if (!numeric) host = host.substr(0, host.find('.'));
    return cleanText(host.empty() ? destination : host, kMachineChars);
}

// Putting the destination in front keeps equal ids from two machines apart.
std::string sessionId(std::string_view destination, std::string_view id) {
    std::string out(destination);
    out += ' ';
    out += id;
    return out;
}

double clockOffset(std::optional<double> previous, double remoteNow, double localNow) {
    // The value to add to a remote time to get local time: local 1000 and remote 990 give 10. A
    // new measurement within the jitter keeps the previous offset, so converted times do not
    // wobble between updates.
    const double measured = localNow - remoteNow;
    if (previous && std::fabs(measured - *previous) <= kClockJitter) return *previous;
    return measured;
}

std::vector<Session> sessions(const StatusLine& line, std::string_view destination, double offset) {
    // Pointers into line.status avoid copying sessions that will be dropped; they are used only
    // within this call.
    std::vector<const Session*> order;
    order.reserve(line.status.sessions.size());
    for (const auto& [key, s] : line.status.sessions)
        order.push_back(&s);
    // Higher state rank first, then the most recently updated.
    const auto first = [](const Session* a, const Session* b) {
        if (stateRank(a->state) != stateRank(b->state))
            return stateRank(a->state) > stateRank(b->state);
        return a->updatedAt > b->updatedAt;
    };
    const std::size_t keep = std::min(order.size(), kMaxSessions);
    // Only the first keep places are sorted; the rest are in no particular order and are cut off
    // by the resize.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                      first);
    order.resize(keep);

    const std::string machine = machineLabel(destination);
    const auto text = [](const std::optional<std::string>& t) -> std::optional<std::string> {
        if (!t) return std::nullopt;
        return cleanText(*t, kTextChars);
    };
    std::vector<Session> out;
    out.reserve(keep);
    for (const Session* r : order) {
        Session s;
        s.id = sessionId(destination, r->id);
        s.project = cleanText(r->project, kProjectChars) + " \u00B7 " + machine;
        s.state = r->state;
        s.title = text(r->title);
        s.action = text(r->action);
        s.message = text(r->message);
        // Counts are forced into 0 to kMaxCount, so -5 becomes 0 and 2000000 becomes 1000000.
        s.done = std::clamp<std::int64_t>(r->done, 0, kMaxCount);
        s.total = std::clamp<std::int64_t>(r->total, 0, kMaxCount);
        s.startedAt = r->startedAt + offset;
        s.updatedAt = r->updatedAt + offset;
        if (r->endedAt) s.endedAt = *r->endedAt + offset;
        if (r->tasks) {
            // Creates a present but empty container, so an empty task list stays distinct from an
            // absent one.
            s.tasks.emplace();
            for (const auto& [id, item] : *r->tasks) {
                if (s.tasks->size() == kMaxTasks) break;
                s.tasks->emplace(
                    cleanText(id, kTextChars),
                    TaskItem{cleanText(item.title, kTextChars), cleanText(item.status, 32)});
            }
        }
        if (r->taskOrder) {
            s.taskOrder.emplace();
            for (const auto& id : *r->taskOrder) {
                if (s.taskOrder->size() == kMaxTasks) break;
                // Ids are cleaned exactly as the task keys above are, so the order still matches
                // the tasks.
                s.taskOrder->push_back(cleanText(id, kTextChars));
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

} // namespace mw::Remote
