// Numbers in byte buffers, read and written field by field: the one set of endian helpers of
// every layer (the archives, CHD and Nero are big-endian; ISO 9660, BMP and CD frames little).
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// The first n bytes at p (at most 8) as one big-endian number.
constexpr std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = value << 8 | p[i];
    return value;
}

constexpr std::uint16_t read_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(read_be(p, 2));
}
constexpr std::uint32_t read_be24(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(read_be(p, 3));
}
constexpr std::uint32_t read_be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(read_be(p, 4));
}
constexpr std::uint64_t read_be48(const std::uint8_t* p) {
    return read_be(p, 6);
}
constexpr std::uint64_t read_be64(const std::uint8_t* p) {
    return read_be(p, 8);
}

// The first n bytes at p (at most 8) as one little-endian number.
constexpr std::uint64_t read_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t value = 0;
    for (std::size_t i = n; i-- > 0;) value = value << 8 | p[i];
    return value;
}

constexpr std::uint16_t read_le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(read_le(p, 2));
}
constexpr std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(read_le(p, 4));
}
constexpr std::uint64_t read_le64(const std::uint8_t* p) {
    return read_le(p, 8);
}

// value as n bytes at p, most significant first.
constexpr void write_be(std::uint8_t* p, std::uint64_t value, std::size_t n) {
    for (std::size_t i = n; i-- > 0; value >>= 8) p[i] = static_cast<std::uint8_t>(value);
}
constexpr void write_be16(std::uint8_t* p, std::uint16_t v) {
    write_be(p, v, 2);
}
constexpr void write_be32(std::uint8_t* p, std::uint32_t v) {
    write_be(p, v, 4);
}
constexpr void write_be64(std::uint8_t* p, std::uint64_t v) {
    write_be(p, v, 8);
}

// value as n bytes at p, least significant first.
constexpr void write_le(std::uint8_t* p, std::uint64_t value, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i, value >>= 8) p[i] = static_cast<std::uint8_t>(value);
}
constexpr void write_le16(std::uint8_t* p, std::uint16_t v) {
    write_le(p, v, 2);
}
constexpr void write_le32(std::uint8_t* p, std::uint32_t v) {
    write_le(p, v, 4);
}
constexpr void write_le64(std::uint8_t* p, std::uint64_t v) {
    write_le(p, v, 8);
}

}  // namespace host
