#pragma once
// UTF-8 checks shared by the playlist reader and the page writer.

#include <cstddef>
#include <string_view>

namespace vmx::art {

// What a lead byte promises: the length of its sequence (0 when it starts none) and the range
// the byte after it must fall in (overlong forms, surrogates and values past U+10FFFF are not
// UTF-8); every later byte is 0x80 to 0xBF.
struct Utf8Lead {
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
};

constexpr Utf8Lead utf8_lead(unsigned char b) {
    using u8 = unsigned char;
    if (b < 0x80) return {1, 0x80, 0xBF};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b >= 0xE0 && b <= 0xEF)
        return {3, u8(b == 0xE0 ? 0xA0 : 0x80), u8(b == 0xED ? 0x9F : 0xBF)};
    if (b >= 0xF0 && b <= 0xF4)
        return {4, u8(b == 0xF0 ? 0x90 : 0x80), u8(b == 0xF4 ? 0x8F : 0xBF)};
    return {};
}

// One well-formed UTF-8 sequence at text[i]: its length, or 0 when none starts there.
inline std::size_t utf8_length(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const Utf8Lead lead = utf8_lead(byte(i));
    if (lead.length <= 1) return lead.length;
    if (i + lead.length > text.size()) return 0;
    if (byte(i + 1) < lead.low || byte(i + 1) > lead.high) return 0;
    for (std::size_t k = 2; k < lead.length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return lead.length;
}

}  // namespace vmx::art
