// Whether one path is or lies inside another, links and ".." resolved as far as the paths
// exist: what a writer checks before it writes anywhere near what it was given to read.
#pragma once

#include <string>

namespace host {

// True when inner names the same file or folder as outer, or something below it.
bool is_or_inside(const std::string& inner, const std::string& outer);

}  // namespace host
