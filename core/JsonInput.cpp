// SPDX-License-Identifier: MIT
#include "core/JsonInput.h"

#include <algorithm>
#include <charconv>
#include <vector>

namespace mw::JsonInput {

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

bool Reader::unescapes(od::raw_json_string raw) {
    // Only unescaping checks escapes (and pairs surrogates); every string goes
    // to the start of one buffer as large as the text, touched as far as the
    // longest string reaches.
    if (!scratch_) scratch_.reset(new std::uint8_t[size_ + kPadding]);
    std::uint8_t* end = scratch_.get();
    std::string_view unused;
    return !parser_.unescape(raw, end).get(unused);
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
            if (token.size() < kLargeString) return unescapes(raw);
            for (std::string_view seen : largeChecked_)
                if (seen.size() == token.size() && seen == token) return true;
            if (!unescapes(raw)) return false;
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
            if ((*o.field).get(field) || !unescapes(field.key())) return false;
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
