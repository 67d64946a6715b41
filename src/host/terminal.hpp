// What vmxart needs of the console and the file system beyond the converters: whether standard
// error is a terminal and how wide it is, whether the program has a console window of its own,
// output directories, the temporary directory and the number of processors.
#pragma once

#include <string>

namespace host {

bool stderr_is_terminal();
// Columns of the terminal on standard error; 80 when it cannot be told.
int stderr_columns();
// Whether the terminal on standard error takes the control that erases the rest of a line
// (ESC [ K). POSIX terminals do; a Windows console does once its virtual-terminal processing is
// on, which this switches on where the console has it (Windows 10 and later).
bool stderr_takes_line_controls();

// Whether this process is alone on its console: Explorer started it (a double click, or a file
// dropped on it) with a console window of its own, which closes when the process ends. Never on
// POSIX hosts, where a terminal outlives the programs it runs.
bool owns_console();
// Writes prompt as a line to standard error and waits for a key on the console (on POSIX hosts,
// for the end of a line on standard input). Returns at once when there is no console to read.
void wait_for_key(const std::string& prompt);

// Creates dir and its missing parents. False with a reason when it is not a directory afterwards.
bool make_directories(const std::string& dir, std::string& reason);

// The directory for private work files, ending in the separator: TMPDIR, else /tmp; on Windows
// the user's temporary directory (TMP, TEMP, else the profile's).
std::string temporary_directory();

// The processors this process may run on; at least 1.
unsigned processor_count();

}  // namespace host
