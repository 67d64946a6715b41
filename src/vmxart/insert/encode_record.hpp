// An edited picture back into its record: the record's bytes with the picture's pixels (and,
// where it needs colours the palette lacks, its palette) put in, every byte the picture does not
// own kept as it was (the bytes never read, tile padding past the width and height, bit 15 of the
// colour words).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vmxart/insert/edited_picture.hpp"
#include "vmxart/insert/records.hpp"

namespace vmx::art::insert {

struct EncodedRecord {
    std::vector<std::uint8_t> bytes;  // the whole record, as long as the original
    std::uint64_t rounded = 0;  // pixels with a level that is none of the 32 of a 5-bit channel
    bool palette_rewritten = false;
    std::string reason;  // why the picture cannot go back; empty when it can
};

// original: the record's bytes as the layout gives them.
EncodedRecord encode_record(const RecordLayout& layout, std::span<const std::uint8_t> original,
                            const EditedPicture& picture);

// The 15-bit word of an 8-bit colour, each channel to the nearest of the 32 levels; exact tells
// whether all three were one of them.
std::uint16_t to_color15(const Rgb& colour, bool& exact);

}  // namespace vmx::art::insert
