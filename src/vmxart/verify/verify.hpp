// vmxart verify: every sector of each disc image checked, what damage touches named, each
// track hashed and, with --dat, compared with a dump database; with --repair, a copy of each
// image with the sectors its parity can correct mended.
#pragma once

#include "vmxart/command_line.hpp"

namespace vmx::art {

int run_verify(const ArtOptions& options);

}  // namespace vmx::art
