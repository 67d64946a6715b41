// What the console needs on every host alike: texts fitted to its width.
#include <string>
#include <string_view>

#include "host/terminal.hpp"

namespace host {

namespace {

// The columns a text takes: one per character, which holds for the program's own texts (a
// continuation byte of UTF-8 takes none).
std::size_t shown_width(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1u : 0u;
    return n;
}

void wrap_line(std::string_view line, std::size_t room, std::string& out) {
    const std::size_t lead = line.find_first_not_of(' ');
    if (shown_width(line) <= room || lead == std::string_view::npos) {
        out += line;
        return;
    }
    // A line of two columns ("  vmxart.exe --help   every command") goes on below its second
    // column; any other below its own start.
    std::size_t hang = lead;
    if (const std::size_t gap = line.find("  ", lead); gap != std::string_view::npos) {
        const std::size_t second = line.find_first_not_of(' ', gap);
        if (second != std::string_view::npos) hang = shown_width(line.substr(0, second));
    }
    if (hang > room / 2) hang = lead;

    std::size_t width = 0;  // of the line being made
    bool has_word = false;  // beyond its indent
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t word = line.find_first_not_of(' ', at);
        if (word == std::string_view::npos) break;
        std::size_t end = line.find(' ', word);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view blanks = line.substr(at, word - at);
        const std::string_view text = line.substr(word, end - word);
        const std::size_t text_width = shown_width(text);
        if (!has_word || width + blanks.size() + text_width <= room) {
            out += blanks;
            width += blanks.size();
        } else {
            // A word longer than the room stays whole on a line of its own.
            out += '\n';
            out.append(hang, ' ');
            width = hang;
        }
        out += text;
        width += text_width;
        has_word = true;
        at = end;
    }
}

}  // namespace

std::string wrap_to_width(std::string_view text, int columns) {
    // One column stays free: a line that fills the console makes it wrap by itself.
    if (columns < 2) return std::string(text);
    const auto room = static_cast<std::size_t>(columns - 1);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        wrap_line(text.substr(start, end - start), room, out);
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace host
