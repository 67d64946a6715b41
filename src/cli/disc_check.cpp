/*
 * Settles, before any conversion, which disc is in the drive and where temporary files go. The
 * disc number follows a signature read from the disc; the directory is cut out of an environment
 * entry by two token copies, then tried by creating a file in it. A failed disc check ends the
 * run, while a failed directory only falls back to the write directory.
 */
#include "cli/disc_check.hpp"

#include <array>
#include <cstring>

#include "disc/disc.hpp"
#include "host/files.hpp"
#include "messages/messages.hpp"

namespace vmx {

int identify_disc(const std::string& read_drive) {
    const std::string rel = host::host_path("\\velmor5.inf");
    disc::Result<std::unique_ptr<host::Source>> source = disc::open_on_disc(read_drive, rel);
    if (!source && source.problem().fault == disc::Fault::kSheetMissingFile)
        fatal(text::kNotFound, source.problem().path.c_str());
    if (!source) fatal(text::kDiscRequired);
    host::InStream info(std::move(*source));
    std::array<std::uint8_t, 7> signature{};
    // A file shorter than the signature can never match it.
    if (info.read(signature.data(), signature.size()) != signature.size() ||
        std::memcmp(signature.data(), "VELMOR2", signature.size()) != 0) {
        fatal(text::kNotTheDisc);
    }
    // A missing digit reads as the end-of-file value, as the disc-info reader always did.
    return info.getc() - '0';
}

std::size_t extract_token(std::string& dst, std::size_t limit, char delimiter,
                          const std::string& src, std::size_t start) {
    const std::size_t end = src.size();
    dst.clear();
    std::size_t j = start;
    while (j <= end && j - start <= limit) {
        // Index src.size() reads as a null, so a token running to the end returns src.size() + 1;
        // a copy started there yields an empty token.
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
    // Adding a separator to an empty prefix would turn the current directory into the root.
    if (dir.empty() || host::ends_in_separator(dir)) return;
    dir += host::kSeparator;
}

std::string setup_temp_dir(const char* const* environment, const std::string& write_dir) {
    std::string temp_dir;
    // Environment order decides between TEMP and TMP: the first match ends the search.
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        std::string text = *entry;
        bool found = false;
        for (const char* name : {"TEMP", "TMP"}) {
            std::string head = text.substr(0, std::strlen(name));
            // Windows matches variable names without regard to case.
            if (host::kSeparator == '\\' ? !host::iequal_ascii(head, name) : head != name) {
                continue;
            }
            // The whole value is taken: host paths are longer than the old buffers.
            std::size_t after = extract_token(temp_dir, text.size(), '=', text, 0);
            // For TEMP=C:\T;X the first call returns 5, just past the equals sign; this one
            // replaces the name with C:\T.
            extract_token(temp_dir, text.size(), ';', text, after);
            ensure_trailing_separator(temp_dir);
            found = true;
            break;
        }
        if (found) break;
    }

    // The same create call as in StagingFile::begin, so an unusable directory shows before the
    // first picture.
    std::unique_ptr<host::PendingFile> probe =
        host::PendingFile::create(temp_dir, "convtemp", ".tmp", 0600);
    const bool usable = probe != nullptr;
    if (probe != nullptr) probe->discard();
    if (!usable) {
        say(text::kTempMissing, temp_dir.c_str());
        say(text::kTempSetTo, write_dir.c_str());
        return write_dir;
    }
    // Still empty here when no entry matched or its value was empty.
    if (temp_dir.empty()) temp_dir = write_dir;
    say(text::kTempIs, temp_dir.c_str());
    return temp_dir;
}

}  // namespace vmx
