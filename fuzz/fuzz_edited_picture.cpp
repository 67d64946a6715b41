// The edited pictures insert reads, in process: any bytes as a PNG or BMP file. A picture read is
// checked against what the reader promises; a refusal must say why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include <sanitizer/common_interface_defs.h>

#include "vmxart/insert/edited_picture.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vmx::art::insert;
    const EditedRead r = read_edited_picture(std::span<const std::uint8_t>(data, size));
    if (!r.reason.empty()) return 0;
    const EditedPicture& p = r.picture;
    if (p.width == 0 || p.height == 0 || p.width > kMaxEditedSide || p.height > kMaxEditedSide)
        finding("a picture of a size the reader refuses");
    const std::size_t count = std::size_t{p.width} * p.height;
    if (p.pixels.size() != count) finding("pixels and size disagree");
    if (p.indexed) {
        if (p.indices.size() != count || p.table.empty() || p.table.size() > 256)
            finding("an indexed picture without its indices or table");
        for (std::size_t i = 0; i < count; ++i) {
            if (p.indices[i] >= p.table.size() || p.table[p.indices[i]] != p.pixels[i])
                finding("an index outside its table, or a pixel that is not its colour");
        }
    }
    return 0;
}
