// SPDX-License-Identifier: MIT
#include "core/JsonInput.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cstring>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mw::JsonInput {

namespace {

// What may follow a backslash: 0 a character that stands for itself or a
// control character, 1 'u' and a code unit, 2 nothing else.
constexpr std::array<std::uint8_t, 256> kAfterBackslash = [] {
    std::array<std::uint8_t, 256> classes{};
    classes.fill(2);
    for (unsigned char c : std::string_view("\"\\/bfnrt"))
        classes[c] = 0;
    classes['u'] = 1;
    return classes;
}();

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four digits after the 'u' at `u`; -1 when they are
// not four hexadecimal digits.
int codeUnit(const char* u) {
    int unit = 0;
    for (int i = 1; i <= 4; ++i) {
        const int digit = hexDigit(u[i]);
        if (digit < 0) return -1;
        unit = unit << 4 | digit;
    }
    return unit;
}

// After the \u escape whose 'u' is at `u` (and after its low half when it
// is a high surrogate), within a text that ends at `end`; null when it is
// invalid.
const char* afterCodeUnit(const char* u, const char* end) {
    const int unit = end - u >= 5 ? codeUnit(u) : -1;
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;
    if (unit < 0xD800 || unit > 0xDBFF) return u + 5;
    if (end - u < 11 || u[5] != '\\' || u[6] != 'u') return nullptr;
    const int low = codeUnit(u + 6);
    return low >= 0xDC00 && low <= 0xDFFF ? u + 11 : nullptr;
}

#if defined(__x86_64__)
#define MW_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#define MW_AVX2_INLINE __attribute__((target("avx2,bmi,bmi2"), always_inline)) inline

// Finds the escaped characters in a block from its backslashes: a run of
// backslashes escapes the character after it when it is odd in length.
// `carry` says whether the block's first character is escaped, and on return
// whether the next block's is.
MW_AVX2_INLINE std::uint64_t escapedBits(std::uint64_t backslashes, std::uint64_t& carry) {
    const std::uint64_t followsEscape = backslashes << 1 | carry;
    if (!(backslashes & followsEscape)) {
        // No backslash escapes another: each escapes the character after it.
        carry = backslashes >> 63;
        return followsEscape;
    }
    constexpr std::uint64_t kEven = 0x5555555555555555u;
    backslashes &= ~carry;
    const std::uint64_t follows = backslashes << 1 | carry;
    const std::uint64_t oddStarts = backslashes & ~kEven & ~follows;
    std::uint64_t evenStartRuns;
    carry = __builtin_add_overflow(oddStarts, backslashes, &evenStartRuns);
    return (kEven ^ (evenStartRuns << 1)) & follows;
}

// 64 bytes of a text, in two halves.
struct Block {
    __m256i low, high;
};

MW_AVX2_INLINE Block loadBlock(const char* p) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
}

// One bit per byte of a block from the top bits of the bytes of both halves.
MW_AVX2_INLINE std::uint64_t bitsOf(__m256i low, __m256i high) {
    return std::uint64_t(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32 |
           static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
}

// The bits of a block's bytes that are equal to `c`.
MW_AVX2_INLINE std::uint64_t equalBits(const Block& b, char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    return bitsOf(_mm256_cmpeq_epi8(b.low, wanted), _mm256_cmpeq_epi8(b.high, wanted));
}

// The bytes of 32 that are control characters (below 0x20), as 0xff.
MW_AVX2_INLINE __m256i controls(__m256i bytes) {
    return _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, _mm256_set1_epi8(0x1f)), bytes);
}

// The bytes of 32 that are not a character a backslash escapes by itself
// (" \ / b f n r t), as 0xff: u (and its code unit) and what may not follow a
// backslash. Each group of those characters with the same high nibble has a
// bit, set in the table entry of that nibble and in those of the low nibbles
// of its characters; a byte past 0x7f takes no bit from the first table.
MW_AVX2_INLINE __m256i notSimpleEscapes(__m256i bytes) {
    const __m256i byLow =
        _mm256_setr_epi8(0, 0, 0x0d, 0, 0x08, 0, 0x04, 0, 0, 0, 0, 0, 0x02, 0, 0x04, 0x01, 0, 0,
                         0x0d, 0, 0x08, 0, 0x04, 0, 0, 0, 0, 0, 0x02, 0, 0x04, 0x01);
    const __m256i byHigh =
        _mm256_setr_epi8(0, 0, 0x01, 0, 0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0,
                         0, 0x02, 0x04, 0x08, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i high = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), _mm256_set1_epi8(0x0f));
    const __m256i group =
        _mm256_and_si256(_mm256_shuffle_epi8(byLow, bytes), _mm256_shuffle_epi8(byHigh, high));
    return _mm256_cmpeq_epi8(group, _mm256_setzero_si256());
}

// Checks the escaped characters of the block `b` at `p` (bits of `escaped`)
// in a text that ends at `end`; `taken` is where the digits of the last \u
// escape (and its low half) end.
MW_AVX2_INLINE bool escapedValid(const char* p, const Block& b, std::uint64_t escaped,
                                 const char*& taken, const char* end) {
    std::uint64_t others = escaped & bitsOf(notSimpleEscapes(b.low), notSimpleEscapes(b.high));
    for (; others; others = _blsr_u64(others)) {
        const char* c = p + _tzcnt_u64(others);
        if (c < taken) continue; // the low half of a \u escape checked already
        if (*c != 'u' || !(taken = afterCodeUnit(c, end))) return false;
    }
    return true;
}

MW_AVX2 bool escapesValidAvx2(const char* p, const char* const end) {
    std::uint64_t carry = 0; // the block's first byte is escaped
    const char* taken = p;   // the digits of \u escapes and their low halves end here
    for (; p < end; p += 64) {
        const Block b = loadBlock(p);
        std::uint64_t backslashes = equalBits(b, '\\');
        const auto left = static_cast<std::size_t>(end - p);
        if (left < 64) backslashes &= (std::uint64_t(1) << left) - 1;
        if (!backslashes && !carry) continue;
        const std::uint64_t escaped = escapedBits(backslashes, carry);
        if (left < 64 && escaped >> left) return false; // a backslash ends the text
        if (!escapedValid(p, b, escaped, taken, end)) return false;
    }
    return !carry;
}

MW_AVX2 const char* stringEndAvx2(const char* p, const char* const end) {
    const __m256i quote = _mm256_set1_epi8('"');
    std::uint64_t carry = 0;
    const char* taken = p;
    for (; p < end; p += 64) {
        const Block b = loadBlock(p);
        // Where the string may stop: at a quote, or at a control character,
        // which it may not hold.
        std::uint64_t stops =
            bitsOf(_mm256_or_si256(_mm256_cmpeq_epi8(b.low, quote), controls(b.low)),
                   _mm256_or_si256(_mm256_cmpeq_epi8(b.high, quote), controls(b.high)));
        std::uint64_t backslashes = equalBits(b, '\\');
        if (const auto left = static_cast<std::size_t>(end - p); left < 64) {
            const std::uint64_t inside = (std::uint64_t(1) << left) - 1;
            stops &= inside, backslashes &= inside;
        }
        std::uint64_t escaped = 0;
        if (backslashes || carry) {
            escaped = escapedBits(backslashes, carry);
            stops &= ~escaped; // an escaped control character fails as an escape
        }
        if (!stops) {
            if (escaped && !escapedValid(p, b, escaped, taken, end)) return nullptr;
            continue;
        }
        // Only what comes before the stop is the string's.
        const char* stop = p + _tzcnt_u64(stops);
        if (*stop != '"' ||
            (escaped && !escapedValid(p, b, escaped & (_blsmsk_u64(stops) >> 1), taken, end)))
            return nullptr;
        return stop;
    }
    return nullptr; // the text ends first
}
#endif

} // namespace

bool escapesValidByBytes(std::string_view body) {
    const char* p = body.data();
    const char* const end = p + body.size();
    while (p < end) {
        if (*p++ != '\\') continue;
        if (p == end) return false;
        switch (kAfterBackslash[static_cast<unsigned char>(*p)]) {
        case 0:
            ++p;
            break;
        case 1:
            if (!(p = afterCodeUnit(p, end))) return false;
            break;
        default:
            return false;
        }
    }
    return true;
}

const char* stringEndByBytes(const char* p, const char* const end) {
    while (p < end) {
        const char c = *p;
        if (c == '"') return p;
        if (static_cast<unsigned char>(c) < 0x20) return nullptr;
        if (c != '\\') {
            ++p;
            continue;
        }
        if (++p == end) return nullptr;
        switch (kAfterBackslash[static_cast<unsigned char>(*p)]) {
        case 0:
            ++p;
            break;
        case 1:
            if (!(p = afterCodeUnit(p, end))) return nullptr;
            break;
        default:
            return nullptr;
        }
    }
    return nullptr;
}

const char* stringEnd(const char* text, const char* end) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                             __builtin_cpu_supports("bmi2");
    if (avx2) return stringEndAvx2(text, end);
#endif
    return stringEndByBytes(text, end);
}

bool escapesValid(std::string_view body) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                             __builtin_cpu_supports("bmi2");
    if (avx2) return escapesValidAvx2(body.data(), body.data() + body.size());
#endif
    return escapesValidByBytes(body);
}

namespace {

// The bytes of the shortest beginning of a valid string's text that holds at
// least `need` bytes and is valid by itself: never within an escape, a
// surrogate pair or a UTF-8 sequence.
std::size_t validBeginning(std::string_view body, std::size_t need) {
    std::size_t at = 0;
    while (at < need && at < body.size()) {
        const auto c = static_cast<unsigned char>(body[at]);
        if (c == '\\') {
            if (body[at + 1] != 'u') {
                at += 2;
                continue;
            }
            const int unit = codeUnit(body.data() + at + 1);
            at += unit >= 0xD800 && unit <= 0xDBFF ? 12 : 6;
        } else {
            at += c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        }
    }
    return std::min(at, body.size());
}

// Large texts checked whole: another string that starts with the same bytes
// and ends where they do is the same text, checked already.
constexpr std::size_t kLargeText = 64 * 1024;
constexpr std::size_t kLargeTextsKept = 4;

} // namespace

Shortened shortened(std::string_view text, std::size_t readable, Needs needs,
                    const Shortening& limits) {
    using Outcome = Shortened::Outcome;
    std::string padded; // only when the caller's text has no room after it
    if (readable < text.size() + kPadding) {
        padded.reserve(text.size() + kPadding);
        padded.append(text).append(kPadding, ' ');
        text = std::string_view(padded.data(), text.size());
    }
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    Shortened result;
    std::bitset<kMaxDepth + 1> objects; // which of the levels open are objects
    int depth = 0;
    bool expectName = false;
    StringPlace place;
    const char* copied = begin; // the copy holds what is before
    std::size_t leftOut = 0;    // bytes of the text the copy leaves out
    std::string_view checked[kLargeTextsKept];
    std::size_t checkedCount = 0;
    for (const char* p = begin; p < end;) {
        switch (*p++) {
        case '"': {
            const char* close = nullptr;
            for (std::size_t i = 0; i < checkedCount && !close; ++i) {
                const std::string_view seen = checked[i];
                if (seen.size() < static_cast<std::size_t>(end - p) && p[seen.size()] == '"' &&
                    std::memcmp(p, seen.data(), seen.size()) == 0)
                    close = p + seen.size();
            }
            const bool known = close != nullptr;
            if (!close && !(close = stringEnd(p, end))) return {Outcome::invalid, {}};
            const std::string_view body(p, static_cast<std::size_t>(close - p));
            const bool name = expectName;
            if (name && depth >= 1 && depth <= kNamedLevels) {
                // An escaped name there would need unescaping to be told apart.
                if (body.find('\\') != std::string_view::npos) return {Outcome::whole, {}};
                place.names[depth - 1] = body;
            }
            if (body.size() >= limits.longFrom) {
                place.depth = depth;
                place.name = name;
                const std::size_t need = needs(place, body);
                const std::size_t keep = need < body.size() ? validBeginning(body, need) : need;
                if (keep < body.size()) {
                    if (!known && !simdjson::validate_utf8(p, body.size()))
                        return {Outcome::invalid, {}};
                    if (!known && body.size() >= kLargeText && checkedCount < kLargeTextsKept)
                        checked[checkedCount++] = body;
                    result.text.append(copied, p + keep);
                    copied = close;
                    leftOut += body.size() - keep;
                }
            }
            p = close + 1;
            // Too much kept to be worth the copy: the parse reads the text whole.
            const auto seen = static_cast<std::size_t>(p - begin);
            if (seen - leftOut > limits.maxKept && (seen - leftOut) * 4 > seen)
                return {Outcome::whole, {}};
            break;
        }
        case '{':
        case '[':
            if (++depth > kMaxDepth) return {Outcome::invalid, {}};
            objects[static_cast<std::size_t>(depth)] = expectName = p[-1] == '{';
            if (depth <= kNamedLevels) place.names[depth - 1] = {};
            break;
        case '}':
        case ']':
            if (depth > 0) --depth;
            expectName = false;
            break;
        case ':':
            expectName = false;
            break;
        case ',':
            expectName = depth > 0 && objects[static_cast<std::size_t>(depth)];
            break;
        default:
            break;
        }
    }
    if (!leftOut) return {Outcome::whole, {}};
    result.text.append(copied, end);
    result.outcome = Outcome::shortened;
    return result;
}

bool nestedWithin(std::string_view text, int maxDepth) {
    int depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        switch (*p++) {
        case '"':
            // To the closing quote, over every escaped character.
            while (p < end && *p != '"')
                p += *p == '\\' ? 2 : 1;
            ++p;
            break;
        case '[':
        case '{':
            if (++depth > maxDepth) return false;
            break;
        case ']':
        case '}':
            --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::string_view stringText(std::string_view token) {
    std::size_t end = token.size() - 1;
    while (isSpace(token[end]))
        --end;
    return token.substr(1, end - 1);
}

namespace {

// The text between the quotes of a member's name: from the name's start to
// the quote before the colon before its value.
std::string_view keyBody(od::field& field) {
    const char* from = reinterpret_cast<const char*>(field.key().raw());
    const char* end = field.value().raw_json_token().data() - 1;
    while (isSpace(*end))
        --end;
    --end; // the colon
    while (isSpace(*end))
        --end;
    return {from, static_cast<std::size_t>(end - from)};
}

} // namespace

bool Reader::open(std::string_view text, std::size_t readable) {
    // A full parse skips a byte order mark; simdjson leaves that to its caller.
    if (text.starts_with("\xef\xbb\xbf")) {
        text.remove_prefix(3);
        readable = readable >= 3 ? readable - 3 : 0;
    }
    size_t padded = readable;
    const char* data = text.data();
    if (readable < text.size() + kPadding) {
        copy_ = simdjson::padded_string(text);
        data = copy_.data();
        padded = copy_.size() + kPadding;
    }
    size_ = text.size();
#if SIMDJSON_DEVELOPMENT_CHECKS
    // Checking builds of simdjson record a position per level of nesting, up
    // to max_depth (other builds have no limit): validate() goes no deeper
    // than the limit's containers and the values in the innermost of them.
    if (parser_.allocate(text.size(), kMaxDepth + 2)) return false;
#endif
    return !parser_.iterate(data, text.size(), padded).get(document_);
}

bool Reader::validate(od::value value) {
    // The containers entered and not yet left, innermost last; never more
    // than the nesting allows, so the room made once is all there is.
    std::vector<Open>& open = open_;
    open.clear();
    open.reserve(kMaxDepth);
    const int depth = value.current_depth();
    auto enter = [&](od::value v) {
        od::json_type type;
        if (v.type().get(type)) return false;
        switch (type) {
        case od::json_type::object: {
            od::object object;
            Open o{true};
            if (depth + static_cast<int>(open.size()) > kMaxDepth || v.get_object().get(object) ||
                object.begin().get(o.field))
                return false;
            open.push_back(o);
            return true;
        }
        case od::json_type::array: {
            od::array array;
            Open o{false};
            if (depth + static_cast<int>(open.size()) > kMaxDepth || v.get_array().get(array) ||
                array.begin().get(o.element))
                return false;
            open.push_back(o);
            return true;
        }
        case od::json_type::string: {
            // The token runs from the opening quote to the next token, so equal
            // tokens hold equal strings: a large one met again (a written
            // file's content in both the tool's input and its response) was
            // checked already.
            const std::string_view token = v.raw_json_token();
            od::raw_json_string raw;
            if (v.get_raw_json_string().get(raw)) return false;
            auto valid = [&] { return escapesValid(stringText(token)); };
            if (token.size() < kLargeString) return valid();
            for (std::string_view seen : largeChecked_)
                if (seen.size() == token.size() && seen == token) return true;
            if (!valid()) return false;
            largeChecked_.push_back(token);
            return true;
        }
        case od::json_type::number: {
            double read;
            return number(v, read);
        }
        case od::json_type::boolean: {
            bool flag;
            return !v.get_bool().get(flag);
        }
        case od::json_type::null: {
            bool isNull = false;
            return !v.is_null().get(isNull) && isNull;
        }
        }
        return false;
    };
    if (!enter(value)) return false;
    // An iterator reports a fault when dereferenced, so each step dereferences
    // before it descends; leaving a container is noticed by the iterator
    // (its comparison ignores the end it is compared with).
    while (!open.empty()) {
        Open& o = open.back();
        if (o.object) {
            if (o.started) ++o.field;
            o.started = true;
            if (!(o.field != od::object_iterator())) {
                open.pop_back();
                continue;
            }
            od::field field;
            if ((*o.field).get(field) || !escapesValid(keyBody(field))) return false;
            if (!enter(field.value())) return false; // may move `o`
        } else {
            if (o.started) ++o.element;
            o.started = true;
            if (!(o.element != od::array_iterator())) {
                open.pop_back();
                continue;
            }
            od::value element;
            if ((*o.element).get(element)) return false;
            if (!enter(element)) return false;
        }
    }
    return true;
}

bool Reader::openObject(std::string_view text, std::size_t readable) {
    if (!open(text, readable)) return false;
    od::value root;
    od::json_type type;
    if (document_.get_value().get(root) || root.type().get(type) || type != od::json_type::object ||
        !validate(root) || !atEnd())
        return false;
    document_.rewind();
    return true;
}

bool Reader::atEnd() {
    const char* at = nullptr;
    return document_.current_location().get(at) == simdjson::OUT_OF_BOUNDS;
}

namespace {

// A number token simdjson refused, read as a full parse reads it: simdjson
// also refuses an exponent of more than 18 digits (1e0000000000000000000002,
// 0e9000000000000000000000), which is valid JSON. The grammar is checked here,
// the value is the standard library's; below the smallest double it is zero,
// past the largest it is invalid.
std::optional<double> readRefused(std::string_view t) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - from;
    };
    const bool negative = i < t.size() && t[i] == '-';
    if (negative) ++i;
    const std::size_t wholeAt = i;
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && t[wholeAt] == '0')) return std::nullopt;
    if (i < t.size() && t[i] == '.' && (++i, digits() == 0)) return std::nullopt;
    bool negativeExponent = false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        negativeExponent = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (t.substr(i).find_first_not_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    double read;
    const auto [at, error] = std::from_chars(t.data(), t.data() + i, read);
    if (error == std::errc() && at == t.data() + i) return read;
    if (error == std::errc::result_out_of_range && negativeExponent) return negative ? -0.0 : 0.0;
    return std::nullopt;
}

// More significant digits than 64 bits hold: simdjson 3.0 misreads some of
// those whose whole part is 0 (0.95000000000000000000 gives 0.0277).
bool manyDigits(std::string_view token) {
    if (token.size() <= 20) return false;
    int digits = 0;
    for (char c : token) {
        if (c == 'e' || c == 'E') break;
        digits += c >= '0' && c <= '9';
    }
    return digits > 19;
}

// The standard library's correctly rounded reading of a valid number token;
// `out` stays as it was where that reading fails.
void readAgain(std::string_view token, double& out) {
    const std::size_t end = std::min(token.find_first_of(" \t\r\n"), token.size());
    double read;
    const auto [at, error] = std::from_chars(token.data(), token.data() + end, read);
    if (error == std::errc() && at == token.data() + end) out = read;
}

} // namespace

namespace {

// A token of the usual form of a time or a count: digits, at most one point
// between them and a minus before them, no leading zero, at most 32
// characters but for white space after them. Its value is then in the range
// of double.
bool plainDecimal(std::string_view t) {
    std::size_t n = t.size();
    while (n > 0 && isSpace(t[n - 1]))
        --n;
    if (n == 0 || n > 32) return false;
    std::uint32_t digits = 0, points = 0;
#if defined(__SSE2__)
    // 32 bytes at once, as the reader's padding allows.
    const auto bitsOf = [](const char* p, char point, std::uint32_t& pointBits) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // c - '0' below 10, unsigned: as signed bytes, past 0x80 below 0x8a.
        const __m128i offset = _mm_xor_si128(_mm_sub_epi8(bytes, _mm_set1_epi8('0')),
                                             _mm_set1_epi8(static_cast<char>(0x80)));
        pointBits = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(point))));
        return static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_cmplt_epi8(offset, _mm_set1_epi8(static_cast<char>(0x8a)))));
    };
    std::uint32_t lowPoints, highPoints;
    digits = bitsOf(t.data(), '.', lowPoints) | bitsOf(t.data() + 16, '.', highPoints) << 16;
    points = lowPoints | highPoints << 16;
    const std::uint32_t inside = n == 32 ? ~0u : (1u << n) - 1;
    digits &= inside, points &= inside;
#else
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(t[i]);
        digits |= static_cast<std::uint32_t>(c - '0' < 10) << i;
        points |= static_cast<std::uint32_t>(c == '.') << i;
    }
#endif
    const std::uint32_t all = n == 32 ? ~0u : (1u << n) - 1;
    const std::uint32_t minus = t[0] == '-' ? 1u : 0u;
    if ((digits | points | minus) != all || (points & (points - 1))) return false;
    const std::size_t first = minus; // the first digit
    if (!(digits >> first & 1) || (points && !(digits & points << 1))) return false;
    return t[first] != '0' || n == first + 1 || (points >> (first + 1) & 1);
}

} // namespace

bool Reader::isNumber(od::value value) {
    // By JSON's grammar, and in the range of double when its digits before the
    // point and its exponent (of at most four digits) keep it below 1e307;
    // anything else is read.
    const std::string_view t = value.raw_json_token();
    if (plainDecimal(t)) return true;
    std::size_t i = 0;
    const std::size_t n = t.size();
    auto digits = [&] {
        const std::size_t from = i;
        while (i < n && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < n && t[i] == '-') ++i;
    const std::size_t wholeAt = i;
    std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && t[wholeAt] == '0')) return false;
    if (t[wholeAt] == '0') whole = 0; // below 1
    if (i < n && t[i] == '.' && (++i, digits() == 0)) return false;
    long exponent = 0;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        const bool negative = i < n && t[i] == '-';
        if (i < n && (t[i] == '-' || t[i] == '+')) ++i;
        const std::size_t from = i;
        const std::size_t count = digits();
        if (count == 0) return false;
        if (count > 4) {
            double read;
            return number(value, read);
        }
        for (std::size_t at = from; at < i; ++at)
            exponent = exponent * 10 + (t[at] - '0');
        if (negative) exponent = -exponent;
    }
    while (i < n && isSpace(t[i]))
        ++i;
    if (i != n) return false;
    if (static_cast<long>(whole) + exponent < 307) return true;
    double read;
    return number(value, read);
}

bool Reader::number(od::value value, double& out) {
    const std::string_view token = value.raw_json_token();
    if (!value.get_double().get(out)) {
        if (manyDigits(token)) readAgain(token, out);
        return true;
    }
    const auto read = readRefused(token);
    if (read) out = *read;
    return read.has_value();
}

std::optional<std::string> Reader::text(od::value value) {
    od::json_type type;
    std::string_view text;
    if (value.type().get(type) || type != od::json_type::string || value.get_string().get(text))
        return std::nullopt;
    return std::string(text);
}

} // namespace mw::JsonInput
