// Runs the work of one call on every core: archive jobs (a converter walking one archive, which
// is sequential by nature) and the pictures they hand on (encoding and writing one file). Pictures
// wait in a queue bounded in count and bytes; a job that finds it full encodes queued pictures
// itself until there is room, so memory stays bounded and no thread waits on another for ever.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace vmx::art {

class Scheduler {
  public:
    Scheduler(unsigned threads, std::size_t max_pictures, std::size_t max_bytes);

    // Before run(): one job per archive, started in the order added.
    void add_job(std::function<void()> job);
    // From inside a job: a picture holding bytes of memory, to be encoded by some thread.
    void submit_picture(std::size_t bytes, std::function<void()> encode);
    // Runs every job and every picture to the end, on the calling thread and threads - 1 more.
    void run();

  private:
    struct Picture {
        std::size_t bytes;
        std::function<void()> encode;
    };
    void work();
    // Takes the oldest queued picture and encodes it with the lock released.
    void encode_next(std::unique_lock<std::mutex>& lock);
    bool room_for(std::size_t bytes) const;

    unsigned threads_;
    std::size_t max_pictures_;
    std::size_t max_bytes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::deque<Picture> pictures_;
    std::size_t queued_bytes_ = 0;
    unsigned running_jobs_ = 0;
};

}  // namespace vmx::art
