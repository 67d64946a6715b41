#include <cstdio>

#include "host/text.hpp"

namespace host {

Encoding text_encoding() {
    return output_encoding();
}

void prepare_console() {}

namespace {
bool g_console_failed = false;
}  // namespace

void write_stdout(std::string_view bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) g_console_failed = true;
}

bool write_echo(std::string_view bytes) {
    // Keep the screen in program order: what went to standard output comes first.
    flush_stdout();
    if (std::fwrite(bytes.data(), 1, bytes.size(), stderr) != bytes.size() ||
        std::fflush(stderr) != 0) {
        g_console_failed = true;
    }
    return !g_console_failed;
}

bool flush_stdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) g_console_failed = true;
    return !g_console_failed;
}

bool console_ok() {
    return !g_console_failed;
}

void write_stderr(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace host
