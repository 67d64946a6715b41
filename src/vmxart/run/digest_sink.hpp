#pragma once
// A file's SHA-256 taken from its bytes as they go out.

#include <cstddef>
#include <cstdint>
#include <string>

#include "digest/sha256.hpp"
#include "host/stream.hpp"

namespace vmx::art {

// The digest and count of every byte written to it: put beside a file's own sink, it sees the
// file's bytes as they go out.
class Sha256Sink final : public host::ByteSink {
  public:
    void write(const std::uint8_t* data, std::size_t n) override {
        hash_.update(data, n);
        count_ += n;
    }
    std::uint64_t count() const { return count_; }
    vmx::digest::Sha256Digest digest() { return hash_.finish(); }
    std::string hex() { return vmx::digest::to_hex(digest()); }

  private:
    vmx::digest::Sha256 hash_;
    std::uint64_t count_ = 0;
};

}  // namespace vmx::art
