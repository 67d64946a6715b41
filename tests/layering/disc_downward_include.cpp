// A disc-layer source that includes its own layer and the host below it: the build accepts it.
#include "disc/image.hpp"
#include "host/files.hpp"
