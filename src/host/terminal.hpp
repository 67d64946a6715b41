// What vmxart needs of the console and the file system beyond the converters: whether standard
// error is a terminal and how wide it is, raw writes to it, output directories and the number of
// processors.
#pragma once

#include <string>
#include <string_view>

namespace host {

bool stderr_is_terminal();
// Columns of the terminal on standard error; 80 when it cannot be told.
int stderr_columns();
// Written at once, unbuffered, after what standard output holds has gone out.
void write_stderr(std::string_view bytes);

// Creates dir and its missing parents. False with a reason when it is not a directory afterwards.
bool make_directories(const std::string& dir, std::string& reason);

// The processors this process may run on; at least 1.
unsigned processor_count();

}  // namespace host
