#include "bitmap/archive.hpp"

namespace vmx {

host::InStream archive;

void skip_to_sector_end(host::InStream& stream, std::int16_t delta) {
    stream.seek(static_cast<std::int64_t>(sector_end_target(stream.tell(), delta)));
}

bool probe_end(host::InStream& stream) {
    stream.getc();
    if (stream.eof() || stream.error()) return true;
    stream.seek_cur(-1);
    return false;
}

}  // namespace vmx
