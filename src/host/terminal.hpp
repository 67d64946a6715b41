// What vmxart needs of the console and the file system beyond the converters: whether standard
// error is a terminal and how wide it is, whether the program has a console window of its own,
// folders to look into and to write to, the user's Pictures folder, opening a file as Explorer
// does, the temporary directory and the number of processors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

bool stderr_is_terminal();
bool stdout_is_terminal();
// Columns of the terminal on standard error, or on standard output; 80 when it cannot be told.
int stderr_columns();
int stdout_columns();
// text (lines ending in '\n') with each line longer than columns - 1 broken at blanks, so that
// a console of that width wraps no word: a line of two columns ("  command   what it does")
// goes on below its second column where that leaves room, any other below its own indent. A
// word longer than the room stays whole.
std::string wrap_to_width(std::string_view text, int columns);
// Whether the terminal on standard error takes the control that erases the rest of a line
// (ESC [ K). POSIX terminals do; a Windows console does once its virtual-terminal processing is
// on, which this switches on where the console has it (Windows 10 and later).
bool stderr_takes_line_controls();

// Whether this process is alone on its console: Explorer started it (a double click, or a file
// dropped on it) with a console window of its own, which closes when the process ends. Never on
// POSIX hosts, where a terminal outlives the programs it runs.
bool owns_console();
// Writes prompt as a line to standard error and waits for a key on the console (on POSIX hosts,
// for the end of a line on standard input). Returns the character of the key (the first of the
// line), or 0 for a key without one; -1 at once when there is no console to read.
int wait_for_key(const std::string& prompt);

bool is_directory(const std::string& path);

struct DirectoryEntry {
    std::string name;
    bool directory = false;  // also through a link
};
// The entries of dir without "." and "..", and without hidden ones (a name beginning with "." on
// POSIX hosts, the hidden or system attribute on Windows, as Explorer shows them). False with a
// reason when dir cannot be read.
bool list_directory(const std::string& dir, std::vector<DirectoryEntry>& entries,
                    std::string& reason);

// The user's Pictures folder (on POSIX hosts XDG_PICTURES_DIR, else ~/Pictures), without a final
// separator; empty when there is none.
std::string pictures_directory();

// The name of the volume a drive holds ("VELMOR2_1" for Q:); empty where it has none or on POSIX
// hosts.
std::string volume_label(const std::string& drive);

// Opens a file with its default program, or a folder in the file manager, without waiting.
bool open_with_default_program(const std::string& path);

// Creates dir and its missing parents. False with a reason when it is not a directory afterwards.
bool make_directories(const std::string& dir, std::string& reason);

// The directory for private work files, ending in the separator: TMPDIR, else /tmp; on Windows
// the user's temporary directory (TMP, TEMP, else the profile's).
std::string temporary_directory();

// The processors this process may run on; at least 1.
unsigned processor_count();

}  // namespace host
