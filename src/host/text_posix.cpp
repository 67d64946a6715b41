#include <cstdio>

#include "host/text.hpp"

namespace host {

Encoding text_encoding() {
    return output_encoding();
}

void prepare_console() {}

void write_stdout(std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

void write_echo(std::string_view bytes) {
    // Keep the screen in program order: what went to standard output comes first.
    std::fflush(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

void flush_stdout() {
    std::fflush(stdout);
}

}  // namespace host
