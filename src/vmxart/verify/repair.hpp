// verify --repair: the image written again into a folder of its own under the same names, each
// sector that its P/Q parity can correct mended (kept only when the sector's checks then all
// hold), every other byte as it was. Never in place.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "disc/raw_image.hpp"
#include "vmxart/verify/frame_scan.hpp"

namespace vmx::art {

struct RepairOutcome {
    std::string image;  // the repaired image to verify, in the folder; empty when none was written
    std::vector<std::int32_t> mended;  // LBAs
    std::uint64_t remaining = 0;       // damaged sectors the parity could not correct
    std::string error;                 // why nothing was written
};

// The folder made where it is missing; false with the reason printed.
bool prepare_repair_folder(const std::string& folder);

// The sector mended when its parity corrects it and its checks then all hold (frame: the 2352
// bytes, header and all); false with the frame unchanged otherwise.
bool mend_sector(std::uint8_t* frame, std::int32_t lba);

RepairOutcome repair_image(const std::string& given, const disc::RawImage& image,
                           const ScanResult& scan, const std::string& folder);

std::string repair_text(const RepairOutcome& outcome);
nlohmann::json repair_json(const RepairOutcome& outcome);

}  // namespace vmx::art
