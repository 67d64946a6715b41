/*
 * Formats the program's texts and sends them to the console, and ends or counts failed runs. A
 * text is encoded as a format string first and its arguments are inserted afterwards, so paths are
 * not converted here. Fatal errors leave by an exception after registered files are removed;
 * ordinary errors only raise a counter, from which the exit status is derived.
 */
#include "messages/messages.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/files.hpp"
#include "host/text.hpp"

namespace vmx {

namespace {

std::string format_text(const char* format, std::va_list args) {
    std::string encoded = host::encode_text(format, host::text_encoding());
    std::va_list copy;
    // Measuring uses up a va_list, so it works on a copy and leaves args for the real print.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, encoded.c_str(), copy);
    va_end(copy);
    if (n <= 0) return "";
    // One byte more for the terminator vsnprintf writes; the resize below cuts it off again.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), encoded.c_str(), args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string own_text(const char* utf8) {
    // No formatting takes place, so a percent sign stays as it is.
    return host::encode_text(utf8, host::text_encoding());
}

std::string format(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    char small[256];
    std::va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string out;
    if (n < 0) {
        out.clear();
    } else if (static_cast<std::size_t>(n) < sizeof small) {
        out.assign(small, static_cast<std::size_t>(n));
    } else {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

std::string own_format(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string out = format_text(format, args);
    va_end(args);
    return out;
}

void say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    host::write_stdout(format_text(format, args));
    va_end(args);
}

void echo(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // The result is not needed here: a failure stays recorded until check_console looks.
    host::write_echo(format_text(format, args));
    va_end(args);
}

void fatal(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    host::write_stdout(format_text(format, args));
    va_end(args);
    // Pushes the message out before the clean-up and the throw.
    host::flush_stdout();
    host::remove_registered_files();
    throw ExitRequest{1};
}

void check_console() {
    if (host::console_ok()) return;
    host::remove_registered_files();
    // Standard output is what failed, so the word goes to standard error.
    host::write_stderr(own_format(text::kCannotWrite, "stdout"));
    throw ExitRequest{1};
}

namespace {
std::atomic<int> g_errors{0};
}  // namespace

void error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string line = format_text(format, args);
    va_end(args);
    // What was said before the error has to appear before it, although standard output is
    // buffered.
    host::flush_stdout();
    host::write_stderr(line);
    ++g_errors;
}

int error_count() {
    return g_errors.load();
}

int exit_status_for_errors() {
    return g_errors.load() > 0 ? 1 : 0;
}

}  // namespace vmx
