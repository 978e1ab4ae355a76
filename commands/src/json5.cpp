/*
 * Parses JSON5 text into an nlohmann value with a recursive-descent reader. The parse methods
 * share one position, pos_; parse_value picks a method by the next character, and objects and
 * arrays call it again with a greater depth. Errors go through fail, which throws a ParseError
 * with the current byte offset, and parse_json5 turns that into a failure text with line and
 * column.
 */
#include "json5.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace mireo::commands {
namespace {

using nlohmann::json;

// Deep enough for any configuration file, shallow enough that a hostile one cannot exhaust the stack.
constexpr int kMaxDepth = 200;

struct ParseError {
    size_t offset;
    std::string what;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Setting bit 0x20 makes an upper-case letter lower-case: 'B' gives 'b' - 'a' + 10 = 11. The
// caller must have checked the digit with is_hex.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
// Every byte from 0x80 up counts as part of a name, so UTF-8 letters pass without being decoded.
bool is_identifier_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || c >= 0x80;
}
bool is_identifier_part(unsigned char c) { return is_identifier_start(c) || is_digit(static_cast<char>(c)); }

// Writes one to four bytes. Callers pass no surrogates, since read_unicode_escape has replaced
// them, and nothing above 0x10FFFF.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    json document() {
        skip_space();
        json value = parse_value(0);
        skip_space();
        if (pos_ < s_.size()) fail("unexpected text after the value");
        return value;
    }

private:
    [[noreturn]] void fail(std::string what) const { throw ParseError{pos_, std::move(what)}; }

    bool at_end() const { return pos_ >= s_.size(); }
    // Gives a NUL at the end of the text. A NUL byte in the text looks the same, so at_end decides
    // where the two must be told apart.
    char peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
    bool starts_with(std::string_view word) const { return s_.substr(pos_).starts_with(word); }

    // Length of a line terminator at the current position (LF, CR, CRLF, U+2028, U+2029), 0 if none.
    size_t line_terminator() const {
        if (peek() == '\n') return 1;
        if (peek() == '\r') return peek(1) == '\n' ? 2 : 1;
        if (starts_with("\xE2\x80\xA8") || starts_with("\xE2\x80\xA9")) return 3;
        return 0;
    }

    // White space and comments. Besides ASCII blanks JSON5 allows the no-break space and the byte order mark.
    void skip_space() {
        for (;;) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                ++pos_;
            } else if (starts_with("\xC2\xA0")) {
                pos_ += 2;
            } else if (starts_with("\xEF\xBB\xBF") || starts_with("\xE2\x80\xA8") || starts_with("\xE2\x80\xA9")) {
                pos_ += 3;
            } else if (starts_with("//")) {
                while (!at_end() && line_terminator() == 0) ++pos_;
            } else if (starts_with("/*")) {
                const size_t end = s_.find("*/", pos_ + 2);
                // pos_ is still at the opening mark of the comment, so the error points there and
                // not at the end of the text.
                if (end == std::string_view::npos) fail("a comment is not closed");
                pos_ = end + 2;
            } else {
                return;
            }
        }
    }

    json parse_value(int depth) {
        // The outermost value has depth 0, so 201 arrays can stand inside one another; a value
        // inside the innermost would be at depth 201 and fails.
        if (depth > kMaxDepth) fail("values are nested too deeply");
        const char c = peek();
        if (at_end()) fail("the text ends where a value should be");
        if (c == '{') return parse_object(depth);
        if (c == '[') return parse_array(depth);
        if (c == '"' || c == '\'') return parse_string();
        if (starts_with("null")) return keyword(4, nullptr);
        if (starts_with("true")) return keyword(4, true);
        if (starts_with("false")) return keyword(5, false);
        if (c == '+' || c == '-' || c == '.' || is_digit(c) || c == 'I' || c == 'N') return parse_number();
        fail("unexpected character where a value should be");
    }

    json keyword(size_t length, json value) {
        pos_ += length;
        // Refuses a longer word that merely begins with a keyword, such as "nullable".
        if (is_identifier_part(static_cast<unsigned char>(peek()))) fail("unknown word where a value should be");
        return value;
    }

    json parse_object(int depth) {
        ++pos_;
        json object = json::object();
        for (;;) {
            skip_space();
            // Reached at the start and after a comma, so "{}" and a trailing comma as in "{a: 1,}"
            // are both accepted. A lone comma is not: parse_key fails on it.
            if (peek() == '}') {
                ++pos_;
                return object;
            }
            std::string key = parse_key();
            skip_space();
            if (peek() != ':') fail("expected ':' after a key");
            ++pos_;
            skip_space();
            // A later duplicate wins, as in JavaScript.
            object[key] = parse_value(depth + 1);
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            if (peek() == '}') continue;
            fail(at_end() ? "an object is not closed" : "expected ',' or '}' in an object");
        }
    }

    json parse_array(int depth) {
        ++pos_;
        json array = json::array();
        for (;;) {
            skip_space();
            if (peek() == ']') {
                ++pos_;
                return array;
            }
            // An empty slot as in "[1,,2]" fails here, since parse_value does not accept a comma.
            array.push_back(parse_value(depth + 1));
            skip_space();
            if (peek() == ',') {
                ++pos_;
                continue;
            }
            // The bracket is left for the check at the top of the loop, which consumes it and
            // returns.
            if (peek() == ']') continue;
            fail(at_end() ? "an array is not closed" : "expected ',' or ']' in an array");
        }
    }

    std::string parse_key() {
        if (peek() == '"' || peek() == '\'') return parse_string();
        if (at_end()) fail("an object is not closed");
        std::string key;
        // A digit cannot start a bare key, so "{1: 2}" fails while "{a1: 2}" passes.
        if (!is_identifier_start(static_cast<unsigned char>(peek())) && peek() != '\\') fail("expected a key");
        while (!at_end()) {
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '\\') {
                if (peek(1) != 'u') fail("bad escape in a key");
                pos_ += 2;
                append_utf8(key, read_unicode_escape());
            } else if (is_identifier_part(c)) {
                key += static_cast<char>(c);
                ++pos_;
            } else {
                break;
            }
        }
        return key;
    }

    uint32_t read_hex(int digits) {
        uint32_t value = 0;
        for (int i = 0; i < digits; ++i) {
            if (!is_hex(peek())) fail("bad hexadecimal digit in an escape");
            value = value * 16 + static_cast<uint32_t>(hex_value(peek()));
            ++pos_;
        }
        return value;
    }

    // After "\u": four hex digits, joined with a following low surrogate escape into one code point.
    uint32_t read_unicode_escape() {
        uint32_t cp = read_hex(4);
        if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
            const size_t saved = pos_;
            pos_ += 2;
            const uint32_t low = read_hex(4);
            if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            // The second escape is no low surrogate, so it is given back and read again as a
            // character of its own; the first becomes U+FFFD below.
            pos_ = saved;
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        return cp;
    }

    std::string parse_string() {
        const char quote = peek();
        ++pos_;
        std::string out;
        for (;;) {
            if (at_end()) fail("a string is not closed");
            const char c = peek();
            if (c == quote) {
                ++pos_;
                return out;
            }
            // Only LF and CR are refused; U+2028 and U+2029 may stand in a string.
            if (c == '\n' || c == '\r') fail("a line break inside a string");
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) fail("a string is not closed");
            // Looked at before the escape letter is taken, so that CRLF goes as one line end; an
            // LF left behind would fail as a line break.
            if (const size_t lt = line_terminator(); lt > 0) {
                pos_ += lt;  // a line continuation
                continue;
            }
            const char e = peek();
            ++pos_;
            switch (e) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case '0':
                // Without this, "\01" would quietly give a NUL followed by "1".
                if (is_digit(peek())) fail("bad escape in a string");
                out += '\0';
                break;
            // The two digits name a code point and not a raw byte: "\xE9" adds the two bytes C3
            // A9, not a lone E9.
            case 'x': append_utf8(out, read_hex(2)); break;
            case 'u': append_utf8(out, read_unicode_escape()); break;
            default:
                if (is_digit(e)) fail("bad escape in a string");
                // For a character of several bytes this adds the first; the loop copies the others
                // as ordinary text.
                out += e;  // any other character stands for itself
            }
        }
    }

    json parse_number() {
        const size_t start = pos_;
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++pos_;
        }
        if (starts_with("Infinity")) {
            pos_ += 8;
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        }
        if (starts_with("NaN")) {
            pos_ += 3;
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos_ += 2;
            if (!is_hex(peek())) fail("bad hexadecimal number");
            uint64_t value = 0;
            bool overflow = false;
            while (is_hex(peek())) {
                // Once any of the top four bits is set, the next multiplication by 16 loses them.
                // The flag stays set, because the wrapped value may look small again.
                overflow = overflow || value > (std::numeric_limits<uint64_t>::max() >> 4);
                value = value * 16 + static_cast<uint64_t>(hex_value(peek()));
                ++pos_;
            }
            if (overflow || value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                fail("hexadecimal number out of range");
            // value is at most the int64_t maximum here, so the negation cannot overflow: "-0x10"
            // gives -16.
            return negative ? json(-static_cast<int64_t>(value)) : json(value);
        }
        const size_t digits_start = pos_;
        while (is_digit(peek())) ++pos_;
        const size_t int_digits = pos_ - digits_start;
        // "0" and "0.5" pass, "05" fails.
        if (int_digits > 1 && s_[digits_start] == '0') fail("a number with a leading zero");
        size_t frac_digits = 0;
        if (peek() == '.') {
            ++pos_;
            while (is_digit(peek())) {
                ++pos_;
                ++frac_digits;
            }
        }
        if (int_digits == 0 && frac_digits == 0) fail("bad number");
        if (peek() == 'e' || peek() == 'E') {
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!is_digit(peek())) fail("bad exponent in a number");
            while (is_digit(peek())) ++pos_;
        }
        // Catches text that runs on after the digits, such as "12px".
        if (is_identifier_part(static_cast<unsigned char>(peek()))) fail("bad number");
        // nlohmann reads the plain JSON form; JSON5's extras (sign, bare dots) are rewritten into it first.
        std::string plain(s_.substr(digits_start, pos_ - digits_start));
        // "-.5e1" was cut after its sign to ".5e1", becomes "0.5e1" here and gets the minus back
        // last. In the next step "5." becomes "5.0" and "5.e3" becomes "5.0e3".
        if (plain.front() == '.') plain.insert(0, "0");
        if (const size_t dot = plain.find('.'); dot != std::string::npos &&
                                                (dot + 1 == plain.size() || !is_digit(plain[dot + 1]))) {
            plain.insert(dot + 1, "0");
        }
        if (negative) plain.insert(0, "-");
        json value = json::parse(plain, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            // A number too large for a double, such as 1e999, still fails here; going back to
            // start makes the error point at its first character.
            pos_ = start;
            fail("bad number");
        }
        return value;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

Result<json> parse_json5(std::string_view text) {
    try {
        return Reader(text).document();
    } catch (const ParseError& e) {
        size_t line = 1;
        size_t column = 1;
        for (size_t i = 0; i < e.offset && i < text.size(); ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        return failure("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + e.what);
    }
}

}  // namespace mireo::commands
