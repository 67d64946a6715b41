// Small rules on names and paths that several layers share, each written once: ASCII case
// folding, a name's stem and extension, the host's separators, and how a name on a disc stands for
// the name the program looks for.
#pragma once

#include <string>
#include <string_view>

namespace host {

constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string ascii_lowered(std::string text) {
    for (char& c : text) c = ascii_lower(c);
    return text;
}

// Equal but for the case of ASCII letters.
constexpr bool iequal_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Whether text ends in suffix (given in lower case) in any ASCII case, with something before it.
constexpr bool iends_with_ascii(std::string_view text, std::string_view suffix) {
    return text.size() > suffix.size() &&
           iequal_ascii(text.substr(text.size() - suffix.size()), suffix);
}

// The extension of a file name: its last '.' and what follows, as written; empty when no '.'
// follows the first character (".profile" has none).
constexpr std::string_view extension_of(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

// The name without that extension.
constexpr std::string_view stem_of(std::string_view name) {
    return name.substr(0, name.size() - extension_of(name).size());
}

// Whether c separates the components of a path on this host: "/" here, and on Windows also "\\"
// and ":" (a drive letter). Elsewhere "\\" and ":" are characters of a name.
constexpr bool is_separator(char c) {
#ifdef _WIN32
    return c == '\\' || c == '/' || c == ':';
#else
    return c == '/';
#endif
}

// How a name found on a disc stands for the name looked for.
enum class NameMatch { kNone, kLoose, kExact };
// The two routes to a disc's files: a copied or mounted disc in the host's file system, and the
// directory records of an image.
enum class NameRoute { kCopiedDisc, kImage };

// Both routes take the exact name first, else the name without regard to ASCII case and without
// a version suffix. The one difference: on a copied disc only the entry's ";1" is dropped, the
// suffix copying tools leave; an image's names drop any ";N" and the dot of a name without
// extension ("README.;1"), on both sides, as its directory records keep them. On a copied disc an
// entry that differs only by ";1" counts as exact, so it beats others that differ in case.
NameMatch match_disc_name(std::string_view entry, std::string_view wanted, NameRoute route);

// A name as a line of text shows it to people: every control character escaped as ls -b shows
// it ("\e", "\n", "\x07"), the C1 controls of UTF-8 too, so that a name can neither drive the
// terminal nor start a line of its own. A backslash stays as it is: it separates a Windows path.
std::string shown_name(std::string_view name);

}  // namespace host
