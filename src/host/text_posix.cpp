#include <cstdio>

#include "host/text.hpp"

namespace host {

Encoding text_encoding() {
    return output_encoding();
}

void prepare_console() {}

void write_stdout(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) note_console_failure();
}

bool write_echo(std::string_view bytes) {
    // Keep the screen in program order: what went to standard output comes first.
    flush_stdout();
    if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size() ||
        std::fflush(stderr) != 0) {
        note_console_failure();
    }
    return console_ok();
}

void write_stderr(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace host
