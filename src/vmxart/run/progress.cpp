/*
 * Keeps one status line up to date through the draw callback while workers report pictures. Each
 * report changes the figures under the mutex, and maybe_draw then sends the erase text and a newly
 * rendered line as one string, unless the last redraw was too recent. finish erases the line and
 * turns enabled_ off under the same mutex; later reports return at once, while print_above still
 * passes its text on.
 */
#include "vmxart/run/progress.hpp"

#include <cstdio>
#include <vector>

#include "host/files.hpp"
#include "vmxart/texts.hpp"

namespace vmx::art {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Rounds to the nearest second before splitting, so 3599.6 gives "1:00:00" and not "59:60".
std::string clock_text(double seconds) {
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    }
    return text;
}
// "3.5", "42.0", "7409": a tenth says something below 100, nothing above.
std::string rate_text(double rate) {
    // The switch is at 99.95 because "%.1f" would round anything from there up to "100.0".
    char text[32];
    std::snprintf(text, sizeof text, rate < 99.95 ? "%.1f" : "%.0f", rate);
    return text;
}
}  // namespace

// start_ calls now_, which works because the class declares now_ before it; members are
// initialised in declaration order.
Progress::Progress(bool enabled, std::uint64_t total_pictures, int columns,
                   std::function<void(const std::string&)> draw, bool line_controls, Now now)
    : enabled_(enabled),
      total_(total_pictures),
      columns_(columns),
      draw_(std::move(draw)),
      erase_(erase_text(line_controls, columns)),
      now_(std::move(now)),
      start_(now_()) {}

Progress::~Progress() {
    finish();
}

std::string Progress::render(std::uint64_t done, std::uint64_t total, const std::string& where,
                             double seconds, std::uint64_t bytes, int columns) {
    char text[96];
    std::snprintf(text, sizeof text, "%llu/%llu pictures", static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total));
    const std::string count = text;
    // The parts that may go, in the order they go.
    std::vector<std::string> parts(4);
    parts[0] = where;
    // Just after the start the elapsed time is near zero, and dividing by it would give
    // meaningless rates.
    if (seconds > 0.05) {
        parts[1] = rate_text(static_cast<double>(bytes) / 1e6 / seconds) + " MB/s";
        parts[2] = rate_text(static_cast<double>(done) / seconds) + " pictures/s";
    }
    // The rate of the pictures done so far stands for the rest.
    if (done > 0 && total >= done) {
        const double left = seconds * static_cast<double>(total - done) / static_cast<double>(done);
        parts[3] = clock_text(left) + " left";
    }
    // One column stays free: a line that fills the terminal wraps on some of them.
    const std::size_t room = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    std::string line;
    // Each round drops one more part from the front; the last, with dropped at 4, tries the count
    // alone. Empty parts add no gap.
    for (std::size_t dropped = 0; dropped <= parts.size(); ++dropped) {
        line = count;
        for (std::size_t i = dropped; i < parts.size(); ++i) {
            if (!parts[i].empty()) line += "  " + parts[i];
        }
        if (line.size() <= room) return line;
    }
    // Even the count is too long, so it is cut; with one column or fewer nothing is left.
    line.resize(room);
    return line;
}

std::string Progress::erase_text(bool line_controls, int columns) {
    if (line_controls) return "\r\x1b[K";
    // As many blanks as the line can have (render leaves the last column free).
    std::string blank(columns > 1 ? static_cast<std::size_t>(columns - 1) + 2 : 2, ' ');
    blank.front() = '\r';
    blank.back() = '\r';
    return blank;
}

// Only the pointer to report is kept, and count passes it on again for every picture, so the text
// must outlive that use.
void Progress::note_interrupts(bool on, const char* report) {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupts_ = on && enabled_ && report != nullptr;
    interrupt_report_ = report;
    host::set_interrupt_report(interrupts_ ? report : nullptr, done_, total_);
}

void Progress::working_on(const std::string& disc, const std::string& family) {
    // Read under the lock: finish() may turn it off on another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return;
    where_ = disc + " " + family;
    maybe_draw(now_());
}

void Progress::picture_done(std::uint64_t bytes_written, const std::string& where) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_) return;
    where_ = where;
    count(bytes_written);
}

// The interrupt report is renewed for every picture, even when the redraw is skipped, so its
// figures do not lag behind.
void Progress::count(std::uint64_t bytes_written) {
    ++done_;
    bytes_ += bytes_written;
    if (interrupts_) host::set_interrupt_report(interrupt_report_, done_, total_);
    maybe_draw(now_());
}

std::string Progress::line_now(Clock::time_point now) const {
    const double seconds = std::chrono::duration<double>(now - start_).count();
    return render(done_, total_, where_, seconds, bytes_, columns_);
}

// The first call draws whatever the time. A skipped redraw is not made up later; the next one
// shows the figures of that moment.
void Progress::maybe_draw(Clock::time_point now) {
    if (drawn_ && now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    drawn_ = true;
    draw_(erase_ + line_now(now));
}

void Progress::print_above(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!enabled_ || !drawn_) {
        draw_(text);
        return;
    }
    // One string, so the text replaces the line and the line follows it; text has to end its own
    // last line.
    draw_(erase_ + text + line_now(now_()));
}

// May run twice, as the destructor calls it too: the first call clears both flags and the second
// then does nothing.
void Progress::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupts_) host::set_interrupt_report(nullptr, 0, 0);
    interrupts_ = false;
    if (!enabled_) return;
    if (drawn_) draw_(erase_);
    enabled_ = false;
}

}  // namespace vmx::art
