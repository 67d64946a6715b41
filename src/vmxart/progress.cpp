/*
 * Turns counts and timings from the extraction's workers into one terminal line that rewrites
 * itself. working_on and picture_done record new state under one mutex, then ask maybe_draw, which
 * limits the rate and hands render's text to the draw callback. print_above and finish take the
 * line away through the same callback.
 */
#include "vmxart/progress.hpp"

#include <cstdio>

namespace vmx::art {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// Carriage return, then the ANSI code that clears to the end of the line, so a shorter text leaves
// no tail of a longer one.
constexpr char kEraseLine[] = "\r\x1b[K";

std::string clock_text(double seconds) {
    // Rounded before splitting: 59.6 becomes 60 and shows as 1:00, 3725 shows as 1:02:05.
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}
}  // namespace

Progress::Progress(bool enabled, std::uint64_t total_pictures, int columns,
                   std::function<void(const std::string&)> draw)
    : enabled_(enabled),
      total_(total_pictures),
      columns_(columns),
      draw_(std::move(draw)),
      start_(Clock::now()) {}

Progress::~Progress() {
    finish();
}

std::string Progress::render(std::uint64_t done, std::uint64_t total, const std::string& where,
                             double seconds, std::uint64_t bytes, int columns) {
    char head[96];
    std::snprintf(head, sizeof head, "%llu/%llu pictures", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
    std::string line = head;
    if (!where.empty()) line += "  " + where;
    if (seconds > 0.05) {
        char rate[48];
        std::snprintf(rate, sizeof rate, "  %.1f MB/s", static_cast<double>(bytes) / 1e6 / seconds);
        line += rate;
    }
    // The rate of the pictures done so far stands for the rest.
    if (done > 0 && total >= done) {
        // 10 of 40 pictures after 5 seconds give 5 * 30 / 10 = 15, shown as 0:15; total >= done
        // keeps the unsigned subtraction from wrapping.
        const double left = seconds * static_cast<double>(total - done) / static_cast<double>(done);
        line += "  " + clock_text(left) + " left";
    }
    // One column stays free: a line that fills the terminal wraps on some of them.
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    if (line.size() > room) line.resize(room);
    return line;
}

void Progress::working_on(const std::string& disc, const std::string& family) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    where_ = disc + " " + family;
    maybe_draw(Clock::now());
}

void Progress::picture_done(std::uint64_t bytes_written) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    bytes_ += bytes_written;
    maybe_draw(Clock::now());
}

void Progress::maybe_draw(Clock::time_point now) {
    // The caller holds the mutex. A skipped redraw loses nothing: the counters are already updated
    // and the next draw shows them.
    if (drawn_ && now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    draw_(kEraseLine + render(done_, total_, where_, seconds, bytes_, columns_));
}

void Progress::print_above(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no line on screen the text goes out alone, also when disabled or after finish.
    if (!enabled_ || !drawn_) {
        draw_(text);
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    draw_(kEraseLine + text + render(done_, total_, where_, seconds, bytes_, columns_));
}

void Progress::finish() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // A second call returns at the test above, so the destructor may follow an explicit finish.
    if (drawn_) draw_(kEraseLine);
    enabled_ = false;
}

}  // namespace vmx::art
