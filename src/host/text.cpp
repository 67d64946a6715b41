/*
 * Holds the output encoding and the console's failure flag, and turns the program's UTF-8 texts
 * into the bytes to write. The encoding is Shift_JIS until it is set; reading the environment only
 * returns a choice and does not store it. The failure flag is set by the writers and by flushing
 * and is not cleared here, so one lost write shows in every later check.
 */
#include "host/text.hpp"

#include "host/names.hpp"

#include <atomic>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace host {

namespace {

Encoding g_encoding = Encoding::kShiftJis;

bool names_utf8(const char* value) {
    // Lowered first, so that "ja_JP.UTF-8" and "ja_JP.utf8" both match.
    const std::string v = ascii_lowered(value);
    return v.find("utf-8") != std::string::npos || v.find("utf8") != std::string::npos;
}

// Decodes one UTF-8 sequence of the program's own (well-formed) texts.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t extra = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
    // The mask leaves the payload of the lead byte: 0x1F, 0x0F or 0x07 for 1, 2 or 3 following
    // bytes. E3 83 B4 gives 3, then 0xC3, then U+30F4.
    char32_t cp = b0 & (0x3Fu >> extra);
    for (std::size_t k = 1; k <= extra && i + k < s.size(); ++k) {
        cp = (cp << 6) | (byte(i + k) & 0x3Fu);
    }
    i += extra + 1;
    return cp;
}

}  // namespace

Encoding encoding_from_environment() {
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            // The first variable that is set decides, even when it does not name UTF-8; later ones
            // are not consulted.
            return names_utf8(value) ? Encoding::kUtf8 : Encoding::kShiftJis;
        }
    }
    return Encoding::kShiftJis;
}

Encoding output_encoding() {
    return g_encoding;
}
void set_output_encoding(Encoding encoding) {
    g_encoding = encoding;
}

std::string encode_text(std::string_view utf8, Encoding encoding) {
    if (encoding == Encoding::kUtf8) return std::string(utf8);
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t cp = next_code_point(utf8, i);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
            continue;
        }
        std::uint16_t code = sjis_code(cp);
        assert(code != 0 && "text outside the code page 932 table");
        if (code == 0) {
            out += '?';
        } else if (code < 0x100) {
            out += static_cast<char>(code);  // half-width katakana
        } else {
            out += static_cast<char>(code >> 8);
            out += static_cast<char>(code & 0xFF);
        }
    }
    return out;
}

namespace {
std::atomic<bool> g_console_failed{false};
}  // namespace

void note_console_failure() {
    g_console_failed = true;
}

bool flush_stdout() {
    // Buffered output may have failed in an earlier write, which ferror still remembers when this
    // flush succeeds.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) note_console_failure();
    return console_ok();
}

bool console_ok() {
    return !g_console_failed;
}

}  // namespace host
