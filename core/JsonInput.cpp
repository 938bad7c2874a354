// SPDX-License-Identifier: MIT
#include "core/JsonInput.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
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

// Finds the escaped characters in a block from its backslashes: a run of
// backslashes escapes the character after it when it is odd in length.
// `carry` says whether the block's first character is escaped, and on return
// whether the next block's is.
MW_AVX2 std::uint64_t escapedBits(std::uint64_t backslashes, std::uint64_t& carry) {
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

// The bits of a 64-byte block that are equal to `c`.
MW_AVX2 std::uint64_t equalBits(__m256i low, __m256i high, char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    return std::uint64_t(
               static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, wanted))))
               << 32 |
           static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, wanted)));
}

MW_AVX2 bool escapesValidAvx2(const char* p, const char* const end) {
    std::uint64_t carry = 0; // the block's first byte is escaped
    const char* taken = p;   // the digits of \u escapes and their low halves end here
    for (; p < end; p += 64) {
        const auto low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const auto high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        std::uint64_t backslashes = equalBits(low, high, '\\');
        const auto left = static_cast<std::size_t>(end - p);
        if (left < 64) backslashes &= (std::uint64_t(1) << left) - 1;
        if (!backslashes && !carry) continue;
        const std::uint64_t escaped = escapedBits(backslashes, carry);
        if (left < 64 && escaped >> left) return false; // a backslash ends the text
        if (taken <= p) {
            // What the escaped characters are, all at once while none is a u.
            unsigned classes = 0;
            for (std::uint64_t m = escaped; m; m = _blsr_u64(m))
                classes |= kAfterBackslash[static_cast<unsigned char>(p[_tzcnt_u64(m)])];
            if (classes & 2) return false;
            if (!classes) continue;
        }
        for (std::uint64_t m = escaped; m; m = _blsr_u64(m)) {
            const char* c = p + _tzcnt_u64(m);
            if (c < taken) continue; // part of a \u escape checked already
            switch (kAfterBackslash[static_cast<unsigned char>(*c)]) {
            case 0:
                break;
            case 1:
                if (!(taken = afterCodeUnit(c, end))) return false;
                break;
            default:
                return false;
            }
        }
    }
    return !carry;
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

bool escapesValid(std::string_view body) {
#if defined(__x86_64__)
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                             __builtin_cpu_supports("bmi2");
    if (avx2) return escapesValidAvx2(body.data(), body.data() + body.size());
#endif
    return escapesValidByBytes(body);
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

// The text between the quotes of a string token (which runs to the next
// token, white space included).
std::string_view stringBody(std::string_view token) {
    std::size_t end = token.size() - 1;
    while (isSpace(token[end]))
        --end;
    return token.substr(1, end - 1);
}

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
            auto valid = [&] { return escapesValid(stringBody(token)); };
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
