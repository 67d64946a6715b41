/*
 * Turns a dat's XML into games with their tracks, then looks for the game that a disc's tracks
 * agree with. Hashes are lowercased while parsing and later compared as plain text, so the disc's
 * own hashes must come in lowercase hex too. Tracks are paired by position, which makes the order
 * of the roms in the dat matter. XML that does not parse, or has another root, yields a problem
 * text and no games.
 */
#include "vmxart/verify/dat.hpp"

#include <pugixml.hpp>

#include "host/names.hpp"

namespace vmx::art {

namespace {

std::string lower(std::string text) {
    for (char& c : text) c = host::ascii_lower(c);
    return text;
}

// A hash the dat gives and the track's agree; one the dat leaves out does not count against.
bool same(const std::string& dat, const std::string& ours) {
    return dat.empty() || dat == ours;
}

// Equal sizes alone are not enough: a rom without a single hash matches no track, since same()
// lets each empty hash pass.
bool track_matches(const DatRom& rom, const TrackHashes& track) {
    return rom.size == track.size && same(rom.crc, track.crc) && same(rom.md5, track.md5) &&
           same(rom.sha1, track.sha1) && !(rom.crc.empty() && rom.md5.empty() && rom.sha1.empty());
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

DatFile parse_dat(std::string_view text) {
    DatFile dat;
    pugi::xml_document document;
    const pugi::xml_parse_result parsed =
        document.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        dat.problem = std::string("not XML (") + parsed.description() + " at byte " +
                      std::to_string(parsed.offset) + ")";
        return dat;
    }
    const pugi::xml_node root = document.child("datafile");
    if (!root) {
        dat.problem = "no <datafile> element";
        return dat;
    }
    for (const pugi::xml_node game : root.children()) {
        // Dats of discs call them games; some tools write machine.
        if (std::string_view(game.name()) != "game" && std::string_view(game.name()) != "machine")
            continue;
        DatGame entry;
        entry.name = game.attribute("name").as_string();
        for (const pugi::xml_node rom : game.children("rom")) {
            DatRom r;
            r.name = rom.attribute("name").as_string();
            // The sheet's text varies from tool to tool; only the tracks are compared.
            if (host::iends_with_ascii(r.name, ".cue")) continue;
            // An absent attribute reads as 0 here and as an empty string below, which same() then
            // skips.
            r.size = rom.attribute("size").as_ullong();
            r.crc = lower(rom.attribute("crc").as_string());
            r.md5 = lower(rom.attribute("md5").as_string());
            r.sha1 = lower(rom.attribute("sha1").as_string());
            entry.tracks.push_back(std::move(r));
        }
        if (!entry.tracks.empty()) dat.games.push_back(std::move(entry));
    }
    return dat;
}

DatVerdict compare_with_dat(const std::vector<DatGame>& games,
                            const std::vector<TrackHashes>& tracks,
                            const std::vector<std::string>& track_names) {
    DatVerdict best;
    for (const DatGame& game : games) {
        // Equal counts also keep the indexing by i below within game.tracks.
        if (game.tracks.size() != tracks.size()) continue;
        std::vector<int> differing;
        bool sizes = true;
        bool name = false;
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (game.tracks[i].size != tracks[i].size) sizes = false;
            if (i < track_names.size() &&
                host::iequal_ascii(base_name(game.tracks[i].name), base_name(track_names[i])))
                name = true;
            if (!track_matches(game.tracks[i], tracks[i]))
                differing.push_back(static_cast<int>(i) + 1);
        }
        // A full match wins at once, even over a near one found earlier.
        if (differing.empty()) return {DatVerdict::Kind::kMatches, game.name, {}};
        // With three tracks of equal sizes and only the second hash off, differing is {2} and 1 <
        // 3 makes the game near; with all three off it is not. A single differing track gives 1 <
        // 1, so there the file name decides.
        const bool near =
            sizes && (differing.size() < tracks.size() || (tracks.size() == 1 && name));
        // The first near game stays; later near ones do not replace it.
        if (near && best.kind == DatVerdict::Kind::kUnknown)
            best = {DatVerdict::Kind::kDiffers, game.name, differing};
    }
    return best;
}

}  // namespace vmx::art
