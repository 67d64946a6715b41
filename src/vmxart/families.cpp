/*
 * Hands out one fixed table that pairs each archive letter with its English name.
 */
#include "vmxart/families.hpp"

#include <array>

namespace vmx::art {

std::span<const Family> families() {
    static constexpr std::array<Family, 7> kFamilies = {{{'e', "eyecatch"},
                                                         {'n', "background"},
                                                         {'w', "wallpaper"},
                                                         {'v', "event32k"},
                                                         {'d', "ending"},
                                                         {'s', "staff roll"},
                                                         {'m', "minigame"}}};
    // The span views static storage, so a caller may keep it for the life of the program.
    return kFamilies;
}

}  // namespace vmx::art
