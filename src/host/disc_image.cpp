// Placeholder until image support lands; replaced by the libcdio implementation.
#include "host/disc_image.hpp"

namespace host {

std::unique_ptr<Source> open_in_image(const std::string&, const std::string&) { return nullptr; }

}  // namespace host
