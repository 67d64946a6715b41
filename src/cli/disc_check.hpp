// The disc check, the temporary directory and the small string operations they use.
#pragma once

#include <cstddef>
#include <string>

namespace vmx {

// Proves that read_drive holds one of the game's discs and returns its number in the set; ends
// the run otherwise.
int identify_disc(const std::string& read_drive);

// Chooses the temporary directory from TEMP or TMP (environment: NAME=VALUE entries ended by a
// null entry), checks that a file can be made there, falls back to write_dir, prints the report
// and returns the directory.
std::string setup_temp_dir(const char* const* environment, const std::string& write_dir);

// Appends the host separator unless the text is empty or already ends in one of the host's.
void ensure_trailing_separator(std::string& dir);

// Copies src from index start into dst, dropping blanks and tabs, until delimiter (when not 0),
// a carriage return, a line feed or the end; at most limit + 1 characters. Returns the index just
// after the character that stopped the copy.
std::size_t extract_token(std::string& dst, std::size_t limit, char delimiter,
                          const std::string& src, std::size_t start);

}  // namespace vmx
