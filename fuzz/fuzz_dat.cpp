// A dump database's dat, in process: any text is read or refused with a reason, and a disc whose
// tracks are exactly those of an entry that gives hashes matches an entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sanitizer/common_interface_defs.h>

#include "vmxart/verify/dat.hpp"

namespace {

[[noreturn]] void finding(const std::string& what) {
    __sanitizer_report_error_summary(("vmxbmp fuzz finding: " + what).c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vmx::art::DatFile dat =
        vmx::art::parse_dat(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!dat.problem.empty()) {
        if (!dat.games.empty()) finding("games from a refused dat");
        return 0;
    }
    for (const vmx::art::DatGame& game : dat.games) {
        std::vector<vmx::art::TrackHashes> tracks;
        std::vector<std::string> names;
        bool hashed = true;
        for (const vmx::art::DatRom& rom : game.tracks) {
            tracks.push_back({rom.size, rom.crc, rom.md5, rom.sha1});
            names.push_back(rom.name);
            hashed = hashed && !(rom.crc.empty() && rom.md5.empty() && rom.sha1.empty());
        }
        const vmx::art::DatVerdict v = vmx::art::compare_with_dat(dat.games, tracks, names);
        if (hashed && v.kind != vmx::art::DatVerdict::Kind::kMatches)
            finding("an entry's own tracks do not match");
    }
    return 0;
}
