// The progress line of an extraction on a terminal: pictures done of the total, the disc and
// family at work, the output rate and the time left, redrawn at most ten times a second and
// erased at the end. Safe to call from every worker.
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
    // The line goes to draw (standard error in the program); disabled, every call does nothing.
    Progress(bool enabled, std::uint64_t total_pictures, int columns,
             std::function<void(const std::string&)> draw);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void working_on(const std::string& disc, const std::string& family);
    void picture_done(std::uint64_t bytes_written);
    // Writes text (whole lines) through draw with the line taken away and put back after it.
    void print_above(const std::string& text);
    // Erases the line; nothing is drawn afterwards.
    void finish();

    // The text of the line for these figures, cut to columns; exposed for the tests.
    static std::string render(std::uint64_t done, std::uint64_t total, const std::string& where,
                              double seconds, std::uint64_t bytes, int columns);

  private:
    void maybe_draw(Clock::time_point now);

    bool enabled_;
    bool drawn_ = false;
    std::uint64_t total_;
    int columns_;
    std::function<void(const std::string&)> draw_;
    std::mutex mutex_;
    Clock::time_point start_;
    Clock::time_point last_draw_{};
    std::uint64_t done_ = 0;
    std::uint64_t bytes_ = 0;
    std::string where_;
};

}  // namespace vmx::art
