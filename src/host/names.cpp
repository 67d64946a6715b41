/*
 * Compares a disc entry with a wanted name, the exact spelling first (on a copied disc after
 * dropping the entry's ";1") and ASCII case folding only when that fails.
 */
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

}  // namespace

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
