// The progress line of an extraction on a terminal: pictures done of the total, the disc and
// family at work, pictures and bytes a second and the time left, cut to the terminal's width,
// redrawn at most ten times a second and erased at the end. Safe to call from every worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vmx::art {

class Progress {
  public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    // The line goes to draw (standard error in the program); disabled, every call does nothing.
    // Without line controls the line is erased by overwriting it with blanks. now is the clock
    // (the tests give their own).
    Progress(bool enabled, std::uint64_t total_pictures, int columns,
             std::function<void(const std::string&)> draw, bool line_controls = true,
             Now now = Clock::now);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // From here on an interrupt prints how many pictures were written of how many and that a
    // rerun finishes the job: report, a format with two "%llu" (text::kInterrupted or the drop's).
    void note_interrupts(bool on, const char* report);

    void working_on(const std::string& disc, const std::string& family);
    // Every job of a set may be under way at once: the line names the one whose picture was
    // written last ("disc 1 eyecatch").
    void picture_done(std::uint64_t bytes_written, const std::string& where);
    // Writes text (whole lines) through draw with the line taken away and put back after it.
    void print_above(const std::string& text);
    // Erases the line; nothing is drawn afterwards.
    void finish();

    // The text of the line for these figures, fitted to columns: the place at work goes first,
    // then the byte rate, the picture rate and the time left; the count stays. For the tests.
    static std::string render(std::uint64_t done, std::uint64_t total, const std::string& where,
                              double seconds, std::uint64_t bytes, int columns);
    // What takes the line away, leaving the cursor at its start.
    static std::string erase_text(bool line_controls, int columns);

  private:
    // A picture done, the lock held.
    void count(std::uint64_t bytes_written);
    void maybe_draw(Clock::time_point now);
    std::string line_now(Clock::time_point now) const;

    bool enabled_;  // read and turned off under mutex_: finish() may run on another thread
    bool drawn_ = false;
    bool interrupts_ = false;
    const char* interrupt_report_ = nullptr;
    std::uint64_t total_;
    int columns_;
    std::function<void(const std::string&)> draw_;
    std::string erase_;
    Now now_;
    std::mutex mutex_;
    Clock::time_point start_;
    Clock::time_point last_draw_{};
    std::uint64_t done_ = 0;
    std::uint64_t bytes_ = 0;
    std::string where_;
};

}  // namespace vmx::art
