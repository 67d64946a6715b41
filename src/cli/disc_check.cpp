#include "cli/disc_check.hpp"

#include <unistd.h>

#include <array>
#include <cstring>

#include "cli/messages.hpp"
#include "host/disc.hpp"
#include "host/files.hpp"

namespace vmx {

int disc_number = 0;

void identify_disc(const std::string& read_drive) {
    const std::string rel = host::host_path("\\velmor5.inf");
    std::string missing_file;
    std::unique_ptr<host::Source> source = host::open_on_disc(read_drive, rel, &missing_file);
    if (source == nullptr && !missing_file.empty()) fatal(text::kNotFound, missing_file.c_str());
    if (source == nullptr) fatal(text::kDiscRequired);
    host::InStream info(std::move(source));
    std::array<std::uint8_t, 7> signature{};
    // A file shorter than the signature can never match it.
    if (info.read(signature.data(), signature.size()) != signature.size() ||
        std::memcmp(signature.data(), "VELMOR2", signature.size()) != 0) {
        fatal(text::kNotTheDisc);
    }
    // A missing digit reads as the end-of-file value, as the disc-info reader always did.
    disc_number = info.getc() - '0';
}

std::size_t extract_token(std::string& dst, std::size_t limit, char delimiter,
                          const std::string& src, std::size_t start) {
    const std::size_t end = src.size();
    dst.clear();
    std::size_t j = start;
    while (j <= end && j - start <= limit) {
        char c = j < end ? src[j] : '\0';
        ++j;
        if (c == ' ' || c == '\t') continue;
        if ((delimiter != '\0' && c == delimiter) || c == '\r' || c == '\n' || c == '\0') break;
        dst += c;
        if (dst.size() > limit) break;
    }
    return j;
}

void ensure_trailing_separator(std::string& dir) {
    if (dir.empty()) return;
    char last = dir.back();
    if (last == '/' || last == '\\' || last == ':') return;
    dir += host::kSeparator;
}

void delete_temp_file(const std::string& path) {
    if (!path.empty()) host::remove_file(path);
}

std::string setup_temp_dir(const char* const* environment, const std::string& write_dir) {
    std::string temp_dir;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool found = false;
        for (const char* name : {"TEMP", "TMP"}) {
            if (text.compare(0, std::strlen(name), name) != 0) continue;
            // The whole value is taken: host paths are longer than the old buffers.
            std::size_t after = extract_token(temp_dir, text.size(), '=', text, 0);
            extract_token(temp_dir, text.size(), ';', text, after);
            ensure_trailing_separator(temp_dir);
            found = true;
            break;
        }
        if (found) break;
    }

    std::string probe_path;
    int fd = -1;
    {
        // Unregistered, so an interrupt must not fall between its creation and its removal.
        host::InterruptGuard guard;
        fd = host::create_unique_file(temp_dir, "convtemp", ".tmp", 0600, probe_path);
        if (fd >= 0) {
            ::close(fd);
            delete_temp_file(probe_path);
        }
    }
    if (fd < 0) {
        say(text::kTempMissing, temp_dir.c_str());
        say(text::kTempSetTo, write_dir.c_str());
        return write_dir;
    }
    if (temp_dir.empty()) temp_dir = write_dir;
    say(text::kTempIs, temp_dir.c_str());
    return temp_dir;
}

}  // namespace vmx
