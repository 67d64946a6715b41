#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "host/text.hpp"
#include "host/unicode_win32.hpp"

namespace host {

Encoding text_encoding() {
    return Encoding::kUtf8;
}

void prepare_console() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

namespace {

// Every line ends in CR LF, as a text-mode stream writes it; a CR LF in the text stays one.
std::string with_crlf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// The program's texts through its own code page 932 table, so that they are the same bytes
// as on every host; anything else (paths) through the system's, '?' where it has no form.
std::string to_shift_jis(std::string_view utf8) {
    std::string out;
    std::wstring wide = widen(utf8);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = wide[i];
        std::size_t units = 1;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < wide.size()) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
            units = 2;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (std::uint16_t code = sjis_code(cp)) {
            if (code >= 0x100) out += static_cast<char>(code >> 8);
            out += static_cast<char>(code & 0xFF);
        } else {
            char bytes[4];
            BOOL lossy = FALSE;
            int n = WideCharToMultiByte(932, WC_NO_BEST_FIT_CHARS, wide.data() + i,
                                        static_cast<int>(units), bytes, sizeof bytes, "?", &lossy);
            if (n <= 0 || lossy) {
                out += '?';
            } else {
                out.append(bytes, static_cast<std::size_t>(n));
            }
        }
        i += units - 1;
    }
    return out;
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

// The console takes UTF-16 whatever its code page; a file or pipe gets the output encoding.
bool write_to(std::FILE* stream, DWORD which, std::string_view utf8) {
    std::string text = with_crlf(utf8);
    HANDLE h = GetStdHandle(which);
    if (is_console(h)) {
        std::fflush(stream);
        std::wstring wide = widen(text);
        DWORD put = 0;
        return WriteConsoleW(h, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr) &&
               put == wide.size();
    }
    std::string bytes = output_encoding() == Encoding::kUtf8 ? text : to_shift_jis(text);
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
}

}  // namespace

void write_stdout(std::string_view bytes) {
    if (!write_to(stdout, STD_OUTPUT_HANDLE, bytes)) note_console_failure();
}

bool write_echo(std::string_view bytes) {
    flush_stdout();
    if (!write_to(stderr, STD_ERROR_HANDLE, bytes) || std::fflush(stderr) != 0) {
        note_console_failure();
    }
    return console_ok();
}

void write_stderr(std::string_view bytes) {
    write_to(stderr, STD_ERROR_HANDLE, bytes);
    std::fflush(stderr);
}

}  // namespace host
