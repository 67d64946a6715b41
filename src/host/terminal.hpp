// What vmxart needs of the console and the file system beyond the converters: whether standard
// error is a terminal and how wide it is, output directories, the temporary directory and the
// number of processors.
#pragma once

#include <string>

namespace host {

bool stderr_is_terminal();
// Columns of the terminal on standard error; 80 when it cannot be told.
int stderr_columns();

// Creates dir and its missing parents. False with a reason when it is not a directory afterwards.
bool make_directories(const std::string& dir, std::string& reason);

// The directory for private work files, ending in the separator: TMPDIR, else /tmp.
std::string temporary_directory();

// The processors this process may run on; at least 1.
unsigned processor_count();

}  // namespace host
