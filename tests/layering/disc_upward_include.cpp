// A disc-layer source that includes the messages above it: the build must reject it.
#include "messages/messages.hpp"
