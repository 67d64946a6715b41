// The second pass every conversion makes: the staged rows read back, turned into output pixels
// and, where the kind says so, stretched 7 rows to 8. Which end comes first, the channel order
// and any row padding belong to the file form that asks for the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "bitmap/picture.hpp"
#include "host/stream.hpp"

namespace vmx {

// One channel of output row k (8 down to 1) of a group, from group rows k-1 (b) and k-2 (a).
constexpr std::uint8_t blend7to8(int k, std::uint8_t b, std::uint8_t a) {
    return static_cast<std::uint8_t>((b * (8 - k) + a * (k - 1)) / 7);
}

enum class RowOrder { kTopDown, kBottomUp };

// Where a band of output rows goes in memory: the band's first row at top, each further row
// step bytes on (negative for rows laid out bottom-up), each picture.row_bytes() long.
struct RowLayout {
    std::uint8_t* top;
    std::ptrdiff_t step;
};

// What the traversal of staged rows fills: for each band it asks where the rows go, converts
// them straight into that place and then says they are there.
class RowTarget {
  public:
    // Output rows first to first + count - 1 (top row 0).
    virtual RowLayout band(std::int32_t first, std::int32_t count) = 0;
    virtual void filled(std::int32_t first, std::int32_t count) = 0;

  protected:
    ~RowTarget() = default;
};

// Staged rows in a buffer its owner keeps and may fill anew between pictures: emit_rows takes
// them from there without a copy. The buffer is a vector, or a piece of memory whose length
// the owner keeps in size. Such a piece may hold its rows bottom-up (the last row first, as a
// BMP stores them), rows of bottom_up_row bytes where that is not 0: read_at still reads them
// top row first, and only a BMP writer takes them in place.
class HeldRows final : public host::Source {
  public:
    explicit HeldRows(const std::vector<std::uint8_t>& bytes) : vector_(&bytes) {}
    HeldRows(const std::uint8_t* data, const std::size_t& size, const std::size_t& bottom_up_row)
        : data_(data), size_(&size), bottom_up_row_(&bottom_up_row) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override;
    const std::uint8_t* data() const { return vector_ != nullptr ? vector_->data() : data_; }
    std::size_t size() const { return vector_ != nullptr ? vector_->size() : *size_; }
    std::size_t bottom_up_row() const { return bottom_up_row_ != nullptr ? *bottom_up_row_ : 0; }

  private:
    const std::vector<std::uint8_t>* vector_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    const std::size_t* size_ = nullptr;
    const std::size_t* bottom_up_row_ = nullptr;
};

// Hands every output row of the staged picture to target, in bands that follow one another in
// the given order. Rows that cannot be read back count as zeros; false then.
bool emit_rows(host::Source& staged, const PictureDescription& picture, RowOrder order,
               ChannelOrder channels, RowTarget& target);

// Each band laid out in a buffer of its own, in the order of the traversal, rows stride bytes
// apart, the gap after the first row bytes of each zero, and handed on whole; the first one with
// the lead bytes (a file's header) before it in the same piece. The buffer may be one the caller
// keeps from picture to picture.
class BandBuffer final : public RowTarget {
  public:
    using Out = std::function<void(const std::uint8_t* bytes, std::size_t n, std::int32_t rows)>;
    BandBuffer(std::size_t stride, RowOrder order, Out out)
        : row_(stride), stride_(stride), order_(order), out_(std::move(out)) {}
    BandBuffer(std::size_t row, std::size_t stride, RowOrder order, Out out,
               const std::vector<std::uint8_t>& lead, std::vector<std::uint8_t>& buffer);
    RowLayout band(std::int32_t first, std::int32_t count) override;
    void filled(std::int32_t first, std::int32_t count) override;
    // Hands on the lead bytes when no band came to take them.
    void finish();

  private:
    std::size_t row_;
    std::size_t stride_;
    RowOrder order_;
    Out out_;
    std::vector<std::uint8_t> own_;
    std::vector<std::uint8_t>* bytes_ = &own_;  // the lead bytes, then the band's rows
    std::size_t lead_ = 0;
    bool lead_out_ = false;
};

}  // namespace vmx
