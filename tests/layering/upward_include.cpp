// A bitmap-layer source that includes the command line above it: the build must reject it.
#include "cli/options.hpp"
