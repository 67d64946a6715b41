// Runs the work of one call on every core: archive jobs (a converter walking one archive, which
// is sequential by nature) and the pictures they hand on (encoding and writing one file). Pictures
// wait in a queue bounded in count; the bytes of memory they hold, queued or being written, have
// a budget, and so do the bytes they hold on disk (staged in the temporary directory), each
// counted until the picture is written. A job that finds no room encodes queued pictures itself,
// or waits while other threads write theirs, so memory stays bounded whatever the job count and
// no thread waits on another for ever. A job queues its picture and walks on while fewer pictures
// wait than there are other threads: the walk is sequential and the encoding is not, and at the
// end of a run the longest archive's walk is what every other thread waits for. Once each other
// thread has one waiting, the job writes its picture itself at once, while the rows are in this
// processor's cache; but not the job with the most to walk, which queues its pictures for as
// long as there is room in the queue and the budgets, and starts first. Work that throws stops
// the run: no job or picture starts after it, queued pictures are dropped with their budgets, the
// work under way ends, and run() throws what was thrown first.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vmx::art {

class Scheduler {
  public:
    // Work is given the number of the thread running it, below threads(): one thread at a time
    // has each number, so per-thread buffers can be kept by it.
    using Work = std::function<void(unsigned worker)>;

    Scheduler(unsigned threads, std::size_t max_pictures, std::size_t max_bytes,
              std::uint64_t max_disk_bytes = UINT64_MAX);

    // Before run(): one job per archive. weight says how much it has to walk (its archive's
    // bytes; 0 when not known): jobs start heaviest first, those of the same weight in the order
    // added, and while no unfinished job is heavier, the job's thread writes none of its
    // pictures itself where they can wait.
    void add_job(Work job, std::uint64_t weight = 0);
    // From inside a job, on its worker: a picture holding bytes of memory and disk_bytes in the
    // temporary directory, to be encoded by some thread. Once the run is stopping it throws
    // Stopped, which ends the job's walk and which the scheduler catches itself.
    struct Stopped {};
    void submit_picture(unsigned worker, std::size_t bytes, Work encode,
                        std::uint64_t disk_bytes = 0);
    unsigned threads() const { return threads_; }
    // The most disk bytes that waited or were being written at once, for the tests.
    std::uint64_t most_disk_bytes() const { return most_disk_; }
    // The most pictures that waited in the queue at once, for the tests.
    std::size_t most_queued() const { return most_queued_; }
    // Threads waiting for work now, for the tests.
    unsigned idle() {
        std::lock_guard<std::mutex> lock(mutex_);
        return idle_;
    }
    // Told how many threads have no work (waiting for a job or a picture, or for room) each
    // time that changes, the scheduler's lock held: the cores they leave to other work (the
    // decoding of CHD hunks). Before run().
    using IdleObserver = std::function<void(unsigned idle)>;
    void observe_idle(IdleObserver observer) { idle_observer_ = std::move(observer); }
    // Runs every job and every picture to the end, on the calling thread and threads - 1 more,
    // or fewer where the system gives no more (a process limit): the work is the same. Where
    // work threw, throws the first of it once every thread has ended.
    void run();
    // How the threads are started: std::thread, which throws std::system_error where there is
    // none to be had. For the tests.
    using ThreadStart = std::function<std::thread(std::function<void()>)>;
    void start_threads_with(ThreadStart start) { start_ = std::move(start); }

  private:
    struct Picture {
        std::size_t bytes;
        std::uint64_t disk_bytes;
        Work encode;
    };
    struct Job {
        Work walk;
        std::uint64_t weight;
    };
    void work(unsigned worker);
    // Records the failure (the first one stays) and drops the work not yet started, handing it
    // to the caller to destroy with the lock released; the lock held.
    void stop(std::exception_ptr failure, std::deque<Job>& jobs, std::deque<Picture>& pictures);
    // Takes the oldest queued picture and encodes it with the lock released.
    void encode_next(std::unique_lock<std::mutex>& lock, unsigned worker);
    // A picture's memory and disk bytes counted from queueing until written, then let go
    // (waking the jobs that wait for room); the lock held.
    void hold(std::size_t bytes, std::uint64_t disk_bytes);
    void release(std::size_t bytes, std::uint64_t disk_bytes);
    bool room_for(std::size_t bytes) const;
    bool disk_room_for(std::uint64_t disk_bytes) const;
    // Whether the job the worker runs has a weight and no unfinished job is heavier.
    bool walks_most(unsigned worker) const;
    // idle_ or room_waiters_ changed by one: the observer is told; the lock held.
    void idle_changed();

    unsigned threads_;
    ThreadStart start_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
    std::size_t max_pictures_;
    std::size_t max_bytes_;
    std::uint64_t max_disk_;
    std::uint64_t disk_in_use_ = 0;  // queued or being written
    std::uint64_t most_disk_ = 0;
    std::size_t most_queued_ = 0;
    std::mutex mutex_;
    // Apart, so that a picture written wakes only the jobs waiting for room, and a picture
    // queued only one idle thread: every thread woken takes the one lock.
    std::condition_variable work_;  // idle threads: a picture queued, or the last job ended
    std::condition_variable room_;  // jobs waiting for memory or disk room
    unsigned room_waiters_ = 0;
    IdleObserver idle_observer_;
    std::deque<Job> jobs_;                // heaviest first
    std::vector<std::uint64_t> walking_;  // per thread: the weight of the job it runs, or 0
    std::deque<Picture> pictures_;
    std::size_t memory_in_use_ = 0;  // queued or being written
    unsigned running_jobs_ = 0;
    unsigned idle_ = 0;  // threads waiting for work
    bool stopping_ = false;
    std::exception_ptr failure_;
};

// work(0) ... work(count - 1), up to threads at once; what one of them throws is thrown here once
// those under way have ended. For the reads before the run: opening a CHD image or walking its
// record headers takes milliseconds (the hunks decompressed), and a set has dozens of archives.
template <class Work>
void each_at_once(unsigned threads, std::size_t count, Work work) {
    Scheduler scheduler(static_cast<unsigned>(std::min<std::size_t>(threads, count)), 1, 0);
    for (std::size_t i = 0; i < count; ++i) scheduler.add_job([&, i](unsigned) { work(i); });
    scheduler.run();
}

}  // namespace vmx::art
