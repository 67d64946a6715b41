#include "host/names.hpp"

namespace host {
namespace {

std::string_view without_first_version(std::string_view name) {
    // The size test keeps a name that is nothing but ";1" from becoming empty.
    if (name.size() > 2 && name.substr(name.size() - 2) == ";1") name.remove_suffix(2);
    return name;
}

std::string_view bare_image_name(std::string_view name) {
    const std::size_t semi = name.rfind(';');
    if (semi != std::string_view::npos &&
        name.find_first_not_of("0123456789", semi + 1) == std::string_view::npos) {
        name = name.substr(0, semi);
    }
    // Must follow the version cut: "README.;1" becomes "README." and then "README". A lone "."
    // stays.
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
    return name;
}

void append_hex_escape(std::string& out, unsigned char c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
}

}  // namespace

std::string shown_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const unsigned char next =
            i + 1 < name.size() ? static_cast<unsigned char>(name[i + 1]) : 0;
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case 0x1b:
                out += "\\e";
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7f) {
            append_hex_escape(out, c);
        } else if (c == 0xc2 && next >= 0x80 && next <= 0x9f) {
            // U+0080 to U+009F: a terminal may take U+009B for the start of a control sequence.
            append_hex_escape(out, c);
            append_hex_escape(out, next);
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

NameMatch match_disc_name(std::string_view entry, std::string_view wanted, NameRoute route) {
    if (route == NameRoute::kCopiedDisc) {
        const std::string_view bare = without_first_version(entry);
        if (bare == wanted) return NameMatch::kExact;
        return iequal_ascii(bare, wanted) ? NameMatch::kLoose : NameMatch::kNone;
    }
    if (entry == wanted) return NameMatch::kExact;
    return iequal_ascii(bare_image_name(entry), bare_image_name(wanted)) ? NameMatch::kLoose
                                                                         : NameMatch::kNone;
}

}  // namespace host
