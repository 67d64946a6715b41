// A dump database's XML dat: per game (a disc) the files of its dump with their sizes and
// hashes, and the comparison of a disc's tracks with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vmx::art {

struct DatRom {
    std::string name;
    std::uint64_t size = 0;
    std::string crc;  // lowercase hex; empty where the dat gives none
    std::string md5;
    std::string sha1;
};

struct DatGame {
    std::string name;
    std::vector<DatRom> tracks;  // the roms that are not a .cue, in the dat's order
};

// The games of a dat, or why it is none: "not XML (...)" or "no <datafile> element". Bounded
// by the text it is given; games without any track are left out.
struct DatFile {
    std::vector<DatGame> games;
    std::string problem;  // empty when read
};
DatFile parse_dat(std::string_view text);

// A disc's track as verify hashed it.
struct TrackHashes {
    std::uint64_t size = 0;
    std::string crc;
    std::string md5;
    std::string sha1;
};

// What the dat says of a disc: the game every track matches; else the game whose tracks match
// but for some (same count, same sizes, and at least one track matching or, for a disc of one
// track, the same file name), with the numbers of the differing ones from 1; else nothing known.
struct DatVerdict {
    enum class Kind : std::uint8_t { kMatches, kDiffers, kUnknown };
    Kind kind = Kind::kUnknown;
    std::string game;
    std::vector<int> differing;
};
DatVerdict compare_with_dat(const std::vector<DatGame>& games,
                            const std::vector<TrackHashes>& tracks,
                            const std::vector<std::string>& track_names);

}  // namespace vmx::art
