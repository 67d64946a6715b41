#include "vmxart/report/json_writer.hpp"

#include <cassert>
#include <charconv>

#include "vmxart/utf8.hpp"

namespace vmx::art {

namespace {

// Bytes a string holds as they are only when no byte of them asks for a look.
bool needs_a_look(unsigned char c) {
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
}

// How many bytes at text[i] the library replaces by one U+FFFD when no well-formed sequence
// starts there: a stray byte alone, else the lead byte and every byte after it that could still
// have continued the sequence.
std::size_t ill_formed_length(std::string_view text, std::size_t i) {
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(text[i]));
    if (lead.length <= 1) return 1;
    const std::size_t n = lead.length;
    unsigned char low = lead.low;
    unsigned char high = lead.high;
    std::size_t k = 1;
    while (k < n && i + k < text.size()) {
        const auto c = static_cast<unsigned char>(text[i + k]);
        if (c < low || c > high) break;
        low = 0x80;
        high = 0xBF;
        ++k;
    }
    return k;
}

void append_escaped(std::string& out, char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    switch (c) {
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        default: {
            const auto u = static_cast<unsigned char>(c);
            const char escape[] = {'\\', 'u', '0', '0', kDigits[u >> 4], kDigits[u & 15]};
            out.append(escape, sizeof escape);
        }
    }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0;  // the start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!needs_a_look(c)) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            if (const std::size_t n = utf8_length(text, i); n > 0) {
                i += n;
                continue;
            }
        }
        out.append(text, plain, i - plain);
        if (c >= 0x80) {
            out += "\xEF\xBF\xBD";
            i += ill_formed_length(text, i);
        } else {
            append_escaped(out, text[i]);
            ++i;
        }
        plain = i;
    }
    out.append(text, plain);
    out += '"';
}

void JsonWriter::newline_and_indent(int depth) {
    static constexpr std::string_view kSpaces = "\n                                ";
    const auto width = static_cast<std::size_t>(2 * depth) + 1;
    if (width <= kSpaces.size()) {
        out_.append(kSpaces.substr(0, width));
    } else {
        out_ += '\n';
        out_.append(width - 1, ' ');
    }
}

void JsonWriter::start_value() {
    if (depth_ == 0) return;
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    if ((arrays_ & bit) == 0) return;  // the key is written
    if ((filled_ & bit) != 0) out_ += ',';
    filled_ |= bit;
    newline_and_indent(depth_);
}

void JsonWriter::key(std::string_view name) {
    assert(depth_ > 0 && (arrays_ & (std::uint64_t{1} << (depth_ - 1))) == 0);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
    if ((filled_ & bit) != 0) out_ += ',';
    filled_ |= bit;
    newline_and_indent(depth_);
    // Names are the program's own words: nothing in them to escape.
    out_ += '"';
    out_.append(name);
    out_.append("\": ", 3);
}

void JsonWriter::open(char bracket, bool array) {
    start_value();
    assert(depth_ < 64);
    out_ += bracket;
    const std::uint64_t bit = std::uint64_t{1} << depth_;
    ++depth_;
    filled_ &= ~bit;
    if (array) {
        arrays_ |= bit;
    } else {
        arrays_ &= ~bit;
    }
}

void JsonWriter::close(char bracket) {
    assert(depth_ > 0);
    --depth_;
    // An empty one is {} or [], on one line.
    if ((filled_ & (std::uint64_t{1} << depth_)) != 0) newline_and_indent(depth_);
    out_ += bracket;
}

void JsonWriter::value(std::string_view text) {
    start_value();
    append_json_string(out_, text);
}

void JsonWriter::value(std::uint64_t number) {
    start_value();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, end);
}

void JsonWriter::value(std::int64_t number) {
    start_value();
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out_.append(digits, end);
}

void JsonWriter::value(bool flag) {
    start_value();
    out_ += flag ? "true" : "false";
}

}  // namespace vmx::art
