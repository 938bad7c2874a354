// SPDX-License-Identifier: MIT
#pragma once
// JSON input through simdjson's on-demand API: one pass at memory speed
// indexes the structure of the text and checks its UTF-8, then the caller
// reads the values it needs and skips the others in constant time. Whatever a
// caller skips goes through validate(), so a text is accepted exactly when it
// is one complete, valid JSON value, as a full parse would accept it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <simdjson.h>
#include <string>
#include <string_view>
#include <vector>

namespace mw::JsonInput {

namespace od = simdjson::ondemand;

// Readable bytes the parser needs after the end of a text to read it in place.
inline constexpr std::size_t kPadding = simdjson::SIMDJSON_PADDING;

// The deepest nesting of arrays and objects a text may hold, the outermost
// one counted (as for Claude Code's settings): a deeper text is invalid.
inline constexpr int kMaxDepth = 512;

// Whether every backslash in `body`, a JSON string's text between its
// quotes, starts a valid escape: one of " \\ / b f n r t, or u and four
// hexadecimal digits, where a high surrogate (\\uD800 to \\uDBFF) is followed
// by a low one (\\uDC00 to \\uDFFF) and no low one stands alone. The rest of a
// string's rules (UTF-8, no control characters, where it ends) are the
// parser's first pass's, over the whole text. Looks at 64 bytes at a time
// where the processor has AVX2: the 63 bytes after `body` must be readable,
// as they are in a text the parser reads in place.
bool escapesValid(std::string_view body);
// The same, a byte at a time: the reference for the fuzz target, and the way
// on processors without AVX2.
bool escapesValidByBytes(std::string_view body);

// Whether a text nests its arrays and objects at most `maxDepth` deep, judged
// from the brackets outside its strings: exact for valid JSON, and where it
// says no the text is invalid anyway. Lets a reader refuse a large text
// nested too deep before the parser indexes every bracket of it (4 bytes each).
bool nestedWithin(std::string_view text, int maxDepth = kMaxDepth);

// The text between the quotes of a string token, which runs from its opening
// quote to the next token, white space included.
std::string_view stringText(std::string_view token);

// Where the string at `text` (after its opening quote) ends, in a text that
// ends at `end`: its closing quote; null when its escapes are not valid (see
// escapesValid), it holds a control character, or the text ends first.
// Looks at 64 bytes at a time where the processor has AVX2: the 63 bytes
// after `end` must be readable. The same, a byte at a time, for the fuzz
// target's reference and processors without AVX2.
const char* stringEnd(const char* text, const char* end);
const char* stringEndByBytes(const char* text, const char* end);

// Where a string lies in a text: how deep, whether it is a member's name, and
// the names of the members it lies in from the root's on, as far as
// kNamedLevels (the name itself last when it is one). An array's element has
// no name there (a null view). Names are as they stand in the text, without
// escapes (a text with an escaped name that deep is never shortened).
inline constexpr int kNamedLevels = 3;
struct StringPlace {
    int depth = 0; // arrays and objects around the string: 1 in the root
    bool name = false;
    std::string_view names[kNamedLevels];
};

// How many bytes of a string's text (between its quotes, as it stands) its
// reader needs, at the least: all of them (kWhole), or a beginning, 0 when
// only that it is a string counts.
inline constexpr std::size_t kWhole = static_cast<std::size_t>(-1);
using Needs = std::size_t (*)(const StringPlace& place, std::string_view text);

struct Shortening {
    // Strings shorter than this stay as they are.
    std::size_t longFrom = 1024;
    // A text with more bytes than this outside its shortened strings, and
    // more than a quarter of those seen, is left whole: its parse then costs
    // less than going through it here first.
    std::size_t maxKept = 256 * 1024;
};

// A text as a reader of it may see it, in few bytes: the text itself, or a
// copy in which each long string whose reader needs less of it than it holds
// keeps only a beginning that is itself valid, of at least the bytes needed.
struct Shortened {
    enum class Outcome {
        invalid,   // not valid JSON, as a full parse would find
        whole,     // nothing to leave out (or not worth it): read the text itself
        shortened, // read `text`: valid exactly when the original is
    } outcome = Outcome::whole;
    std::string text;
};

// Goes once through `text` (of which `readable` bytes may be read, as for
// Reader::open): strings 64 bytes at a time, their escapes checked where
// their backslashes are, and each one to be shortened checked in full (its
// UTF-8 too); the few bytes between them one at a time. Only the strings it
// shortens are checked whole here: the copy, whose other bytes are the
// original's, is then as valid as the original, and a reader of it checks
// the rest. Arrays and objects nested deeper than kMaxDepth make the text
// invalid at once.
Shortened shortened(std::string_view text, std::size_t readable, Needs needs,
                    const Shortening& limits = {});

// One text being read. The text must outlive the reader, unchanged.
class Reader {
  public:
    // Indexes `text`, of which `readable` bytes from text.data() on may be read:
    // with at least text.size() + kPadding no copy is made. A UTF-8 byte order
    // mark at the start is skipped. False for bad UTF-8, a control character in
    // a string, or brackets and quotes that do not form a JSON structure.
    bool open(std::string_view text, std::size_t readable);

    // open(), then the whole text checked as one JSON object (validate) and
    // the document rewound to its start: false for anything else.
    bool openObject(std::string_view text, std::size_t readable);

    od::document& document() { return document_; }
    // Bytes of the text opened.
    std::size_t size() const { return size_; }

    // Checks all of `value` as a full parse would: every number (syntax, and a
    // finite double), literal, string escape and member name, and that no
    // array or object lies deeper than kMaxDepth in the text. Without
    // recursion, and in memory that does not grow with the depth. Consumes
    // the value.
    bool validate(od::value value);

    // The whole root value has been read and nothing but white space follows.
    bool atEnd();

    // A number value as a double, as a full parse reads it: false for another
    // type or a number past the range of double.
    static bool number(od::value value, double& out);
    // Whether number() takes the value, its digits converted only when their
    // count leaves doubt about the range. Leaves the value unconsumed when it
    // takes it without converting it: the caller sees to what follows it.
    static bool isNumber(od::value value);

    // A string value as text; nullopt (and the value left unread) for any other type.
    static std::optional<std::string> text(od::value value);

  private:
    // A container validate() entered and has not left.
    struct Open {
        bool object = false;
        bool started = false;
        od::object_iterator field{};
        od::array_iterator element{};
    };
    std::vector<Open> open_; // room for kMaxDepth, made once

    od::parser parser_;
    od::document document_;
    simdjson::padded_string copy_; // only when the caller's text has no padding
    // Tokens of the large strings checked so far (comparing costs less than checking).
    static constexpr std::size_t kLargeString = 64 * 1024;
    std::vector<std::string_view> largeChecked_;
    std::size_t size_ = 0;
};

} // namespace mw::JsonInput
