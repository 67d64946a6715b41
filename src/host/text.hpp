// The console and the encoding of the program's own texts. Texts are kept once, in UTF-8, and
// written in Shift_JIS (code page 932) unless the user's locale asks for UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

enum class Encoding { kShiftJis, kUtf8 };

// From the first of LC_ALL, LC_CTYPE and LANG that is set and not empty.
Encoding encoding_from_environment();
Encoding output_encoding();
void set_output_encoding(Encoding encoding);

// The program text in the given encoding. A character without a code page 932 form is a defect
// of the text table and aborts in debug builds; it is written as "?" otherwise.
std::string encode_text(std::string_view utf8, Encoding encoding);

// Looks one character up in the code page 932 table; 0 when it has no double-byte form.
std::uint16_t sjis_code(char32_t code_point);

// The encoding the messages are formed in: the output encoding on POSIX hosts; UTF-8 on
// Windows, whose console takes Unicode and whose write functions convert what is redirected.
Encoding text_encoding();

// Windows: standard output and error in binary mode (the write functions put CR LF themselves).
void prepare_console();

// Standard output for messages; the echo of each written file goes to standard error, which
// stays on screen when standard output is redirected. A failed write sticks: the echo and
// flush_stdout return false from then on, and so does console_ok.
void write_stdout(std::string_view bytes);
bool write_echo(std::string_view bytes);
bool flush_stdout();
bool console_ok();
// For the per-host writers: a write to the console failed.
void note_console_failure();
// A last word when standard output itself has failed.
void write_stderr(std::string_view bytes);

}  // namespace host
