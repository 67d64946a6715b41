// The run of vmxbmp from the banner to the clean-up.
#pragma once

#include <string>

namespace vmx {

void dispatch_command(const std::string& command, std::string write_dir,
                      const std::string& read_drive, int disc_number,
                      const char* const* environment);

// The whole program; returns the exit status.
int run_main(int argc, char** argv, char** environment);

}  // namespace vmx
