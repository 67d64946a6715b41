// The decoding threads of the process, shared by every CHD image that streams at once (vmxart
// reads many): each thread takes the next hunk of the stream with the most frames left to read,
// so that the longest stream, which decides when the run ends, is never starved by the short
// ones. One lock, pool_mutex, guards the pool and the cache and read-ahead state of every image
// in it; the annotations let Clang's thread-safety analysis check that rule.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "disc/chd_codecs.hpp"
#include "disc/locking.hpp"

namespace disc::chd {

extern Mutex pool_mutex;

// pool_mutex held for the scope (taken spinning: it is held for a moment at a time by many
// threads). An image that has not joined the pool is touched by its reading thread alone, so its
// lock is taken in name only (held is false), which the analysis cannot tell from a real one.
class SCOPED_CAPABILITY PoolLock {
  public:
    explicit PoolLock(bool held = true) ACQUIRE(pool_mutex)
        : lock_(held ? &pool_mutex : nullptr, MutexLock::kSpin) {}
    ~PoolLock() RELEASE() {}
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;

    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { lock_.unlock(); }
    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { lock_.lock(); }
    // A lock in name only returns at once: an image out of the pool has no thread to wait for.
    void wait(std::condition_variable& cv) { lock_.wait(cv); }

  private:
    MutexLock lock_;
};

// A slot of an image's hunk cache (chd.cpp): what a thread claims and fills.
struct Slot;

// An image that streams, as the pool's threads see it.
class Stream {
  public:
    virtual ~Stream() = default;
    // Whether the window ahead of the stream has hunks not yet claimed, and how far it has to go.
    virtual bool has_ahead() const REQUIRES(pool_mutex) = 0;
    virtual std::uint64_t frames_left() const REQUIRES(pool_mutex) = 0;
    // The next hunk of the window claimed for the calling thread; nullptr when no slot is free.
    virtual Slot* claim_ahead() REQUIRES(pool_mutex) = 0;
    // Decompresses a claimed hunk into its slot, the caller's lock let go meanwhile and held
    // again when it returns, and tells a reader that waits. The image may be gone once the
    // caller lets the lock go.
    virtual void fill_claimed(Slot& slot, Decoders& decoders) REQUIRES(pool_mutex) = 0;

  private:
    friend class Pool;
    std::uint64_t passed_ GUARDED_BY(pool_mutex) = 0;  // the pool's round in which it had no slot
};

class Pool {
  public:
    // The pool with at least threads threads (fewer when the system gives no more), or nullptr.
    static Pool* join(unsigned threads);
    // The last image to leave stops and joins the threads.
    static void leave();
    // How many of the threads may decode at once, at least one: the cores the process's other
    // threads leave idle (vmxart's scheduler tells them as they change), every thread until told.
    static void allow_decoders(unsigned count);
    // For the tests: the most threads that decoded at once since the last call.
    static unsigned take_most_decoding_for_tests();

    void add(Stream& stream) REQUIRES(pool_mutex);
    void remove(Stream& stream) REQUIRES(pool_mutex);
    std::size_t stream_count() const REQUIRES(pool_mutex) { return streams_.size(); }
    // A stream's window has open hunks not yet claimed: a thread is woken for a few at once, or
    // at once when none is ready ahead of the reader (starved).
    void wake_for(std::uint32_t open, bool starved) REQUIRES(pool_mutex);
    // Whether a thread woken now could take a hunk: one idle, and fewer decoding than allowed.
    bool can_wake() const REQUIRES(pool_mutex) {
        return idle_ > waking_ && decoding_ + waking_ < allowed_;
    }

  private:
    Pool() = default;
    void run();
    // The hunk some stream needs next, claimed: the stream with the most frames left first.
    // False when no stream has one.
    bool take(Stream*& stream, Slot*& slot) REQUIRES(pool_mutex);

    // Guards the pool's existence, its users and its threads.
    static Mutex registry_;
    static Pool* the_pool_ GUARDED_BY(registry_);
    std::vector<std::thread> threads_ GUARDED_BY(registry_);
    unsigned users_ GUARDED_BY(registry_) = 0;  // images in streams or joining

    std::condition_variable work_;
    std::vector<Stream*> streams_ GUARDED_BY(pool_mutex);
    // Waking a thread costs the waker a system call: one is woken for a few hunks, and each
    // thread woken wakes the next while hunks remain.
    unsigned idle_ GUARDED_BY(pool_mutex) = 0;    // threads waiting for a hunk
    unsigned waking_ GUARDED_BY(pool_mutex) = 0;  // of them, woken and not yet running
    std::uint64_t round_ GUARDED_BY(pool_mutex) = 0;
    unsigned decoding_ GUARDED_BY(pool_mutex) = 0;  // threads filling a hunk
    static unsigned allowed_ GUARDED_BY(pool_mutex);
    static unsigned most_decoding_ GUARDED_BY(pool_mutex);
    bool stop_ GUARDED_BY(pool_mutex) = false;
};

}  // namespace disc::chd
