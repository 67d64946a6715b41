// Pixel machinery throughput and the archive stream's traffic to its source.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "bitmap/bmp_file.hpp"
#include "bitmap/color.hpp"
#include "bitmap/rows.hpp"
#include "host/stream.hpp"

namespace {

constexpr std::int32_t kWidth = 640;
constexpr std::int32_t kHeight = 448;

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    return bytes;
}

// Counts what reaches the file system, and drops it.
class DiscardSink final : public host::ByteSink {
  public:
    void write(const std::uint8_t* data, std::size_t n) override {
        benchmark::DoNotOptimize(data);
        bytes += n;
    }
    std::uint64_t bytes = 0;
};

// Counts every byte the stream fetches from below it.
class CountingSource final : public host::Source {
  public:
    explicit CountingSource(std::shared_ptr<host::MemorySource> inner, std::uint64_t* count)
        : inner_(std::move(inner)), count_(count) {}
    std::int64_t read_at(std::uint64_t offset, std::uint8_t* dst, std::size_t n) override {
        std::int64_t got = inner_->read_at(offset, dst, n);
        if (got > 0) *count_ += static_cast<std::uint64_t>(got);
        return got;
    }

  private:
    std::shared_ptr<host::MemorySource> inner_;
    std::uint64_t* count_;
};

void emit_rows_benchmark(benchmark::State& state, vmx::RowKind kind) {
    const std::size_t staged_bytes =
        static_cast<std::size_t>(kWidth) * kHeight * (vmx::is_direct(kind) ? 2 : 1);
    host::MemorySource staged(noise(staged_bytes, 7));
    vmx::Palette pal{};
    for (std::size_t i = 0; i < pal.size(); ++i) {
        pal[i] = vmx::decode_color15(static_cast<vmx::Color15>(i * 97));
    }
    DiscardSink sink;
    vmx::PictureDescription picture;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.kind = kind;
    picture.palette = &pal;
    for (auto _ : state) {
        bool ok = vmx::write_bmp(picture, staged, sink);
        if (!ok) state.SkipWithError("staged rows could not be read back");
    }
    const std::uint64_t per_picture = sink.bytes / static_cast<std::uint64_t>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(sink.bytes));
    state.counters["output_bytes_per_picture"] = static_cast<double>(per_picture);
    state.counters["staged_bytes_per_picture"] = static_cast<double>(staged_bytes);
}

void BM_EmitRowsIndexed(benchmark::State& state) {
    emit_rows_benchmark(state, vmx::RowKind::kIndexed);
}
void BM_EmitRowsIndexedAspect(benchmark::State& state) {
    emit_rows_benchmark(state, vmx::RowKind::kIndexedAspect);
}
void BM_EmitRowsDirect(benchmark::State& state) {
    emit_rows_benchmark(state, vmx::RowKind::kDirect);
}
void BM_EmitRowsDirectAspect(benchmark::State& state) {
    emit_rows_benchmark(state, vmx::RowKind::kDirectAspect);
}
BENCHMARK(BM_EmitRowsIndexed);
BENCHMARK(BM_EmitRowsIndexedAspect);
BENCHMARK(BM_EmitRowsDirect);
BENCHMARK(BM_EmitRowsDirectAspect);

// 1000 seeks, each followed by an 8-byte read, all inside a span of the given size starting at
// the given offset, on a stream that has already read that span once: every seek stays in the
// buffer, so nothing more should come from the source.
void BM_InStreamSeeks(benchmark::State& state) {
    const auto span = static_cast<std::uint64_t>(state.range(0));
    const auto base = static_cast<std::uint64_t>(state.range(1));
    auto bytes = std::make_shared<host::MemorySource>(noise(1 << 20, 11));
    std::mt19937 rng(3);
    std::vector<std::int64_t> targets(1000);
    for (auto& t : targets) t = static_cast<std::int64_t>(base + rng() % (span - 8));
    std::uint64_t fetched = 0;
    host::InStream in(std::make_unique<CountingSource>(bytes, &fetched));
    std::uint8_t buf[8];
    for (std::uint64_t at = base; at < base + span; at += sizeof buf) {
        in.seek(static_cast<std::int64_t>(at));
        in.read(buf, sizeof buf);
    }
    const std::uint64_t primed = fetched;
    for (auto _ : state) {
        for (std::int64_t t : targets) {
            in.seek(t);
            in.read(buf, sizeof buf);
            benchmark::DoNotOptimize(buf);
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    state.counters["source_bytes_per_1000_seeks"] = benchmark::Counter(
        static_cast<double>(fetched - primed), benchmark::Counter::kAvgIterations);
    state.counters["source_bytes_to_fill"] = static_cast<double>(primed);
}
// Within one block; straddling two blocks; across the width of a mini-game record.
BENCHMARK(BM_InStreamSeeks)
    ->ArgNames({"span", "base"})
    ->Args({16 * 1024, 0})
    ->Args({16 * 1024, 60 * 1024})
    ->Args({300 * 1024, 0});

// The mini-game reader's access pattern on one 640 x 448 record: for every tile position, seek
// to its map entry, read 4 bytes, seek to the tile it selects and read the tile row by row. A
// fresh stream per picture, as each record is new to the reader; the ideal is every block of
// the record fetched once.
void BM_MinigamePattern(benchmark::State& state) {
    constexpr std::uint64_t kRightMap = 0x4000;
    constexpr std::uint64_t kTilePool = 0x5008;
    constexpr std::uint32_t kPoolTiles = 4479;  // the last one ends inside the record
    std::vector<std::uint8_t> record = noise(300 * 1024, 5);
    // Every map entry selects a pool tile, so the reads range over the whole record.
    std::mt19937 rng(9);
    auto put_entry = [&](std::uint64_t at) {
        auto entry = static_cast<std::uint32_t>(rng() % kPoolTiles * 2);
        record[at + 2] = static_cast<std::uint8_t>(entry >> 8);
        record[at + 3] = static_cast<std::uint8_t>(entry);
    };
    for (std::uint64_t i = 0; i < 3584; ++i) put_entry(4 * i);
    for (std::uint64_t i = 0; i < 896; ++i) put_entry(kRightMap + 4 * i);
    auto bytes = std::make_shared<host::MemorySource>(std::move(record));

    std::uint64_t fetched = 0;
    std::uint8_t row[8];
    std::uint8_t entry[4];
    for (auto _ : state) {
        host::InStream in(std::make_unique<CountingSource>(bytes, &fetched));
        std::uint64_t left = 0;
        std::uint64_t right = 0;
        for (int t = 0; t < 4480; ++t) {
            const bool in_left = t % 80 < 64;
            in.seek(static_cast<std::int64_t>(in_left ? 4 * left++ : kRightMap + 4 * right++));
            in.read(entry, sizeof entry);
            const std::uint32_t tile = ((std::uint32_t{entry[2]} << 8) | entry[3]) / 2;
            in.seek(static_cast<std::int64_t>(kTilePool + 64ull * tile));
            for (int r = 0; r < 8; ++r) in.read(row, sizeof row);
            benchmark::DoNotOptimize(row);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["source_bytes_per_picture"] =
        benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MinigamePattern);

}  // namespace

BENCHMARK_MAIN();
