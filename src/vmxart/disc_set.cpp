/*
 * Turns each given path into a Disc holding either a number or the reason it has none, then checks
 * those for clashes and picks rows and paths from the command table.
 */
#include "vmxart/disc_set.hpp"

#include <array>
#include <cstring>

#include "disc/disc.hpp"
#include "host/files.hpp"
#include "vmxart/disc_faults.hpp"

namespace vmx::art {

namespace {

// The disc-info file: the game's signature, then the digit of the disc.
std::string identify(const std::string& drive, int& number) {
    disc::Result<std::unique_ptr<host::Source>> source =
        disc::open_on_disc(drive, host::host_path("\\velmor5.inf"));
    if (!source && source.problem().fault == disc::Fault::kNotFound)
        return "no velmor5.inf, or it cannot be read";
    if (!source) return disc_fault_text(source.problem());
    host::InStream info(std::move(*source));
    std::array<std::uint8_t, 8> head{};
    // The eighth byte is left out of the comparison because it holds the digit; a shorter file
    // fails here, so head[7] below was really read.
    if (info.read(head.data(), head.size()) != head.size() || info.error() ||
        std::memcmp(head.data(), "VELMOR2", 7) != 0) {
        return "velmor5.inf does not name a disc of the set";
    }
    if (head[7] < '1' || head[7] > '9') return "velmor5.inf has no disc number";
    // Set only on success, so a disc that fails keeps number 0; '3' gives 3.
    number = head[7] - '0';
    return "";
}

}  // namespace

std::vector<Disc> identify_discs(const std::vector<std::string>& given) {
    std::vector<Disc> discs;
    for (const std::string& drive : given) {
        Disc disc;
        disc.given = drive;
        disc.error = identify(drive, disc.number);
        discs.push_back(std::move(disc));
    }
    return discs;
}

std::string duplicate_disc_numbers(const std::vector<Disc>& discs) {
    for (std::size_t i = 0; i < discs.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Failed discs all carry number 0 and would otherwise match each other. With numbers
            // 1, 2, 1 the match comes at i = 2, j = 0, naming the earlier disc first.
            if (discs[i].error.empty() && discs[j].error.empty() &&
                discs[i].number == discs[j].number) {
                return discs[j].given + " and " + discs[i].given + " are both disc " +
                       std::to_string(discs[i].number);
            }
        }
    }
    return "";
}

std::vector<const Command*> selected_commands(const std::string& letters) {
    std::vector<const Command*> rows;
    for (const Command& c : commands()) {
        // Walking the table, not the letters, gives table order and one row for a repeated letter.
        if (letters.empty() || letters.find(c.letter) != std::string::npos) rows.push_back(&c);
    }
    return rows;
}

std::string shown_archive_path(const Command& command, int disc_number) {
    std::string rel = archive_rel_path(command, disc_number);
    // front() is undefined on an empty string, hence the test before it.
    if (!rel.empty() && rel.front() == host::kSeparator) rel.erase(0, 1);
    return rel;
}

}  // namespace vmx::art
