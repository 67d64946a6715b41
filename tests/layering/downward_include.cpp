// A bitmap-layer source that includes its own layer and the ones below: the build accepts it.
#include "bitmap/rows.hpp"
#include "host/stream.hpp"
#include "messages/messages.hpp"
