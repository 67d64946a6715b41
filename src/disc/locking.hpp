// A mutex and its lock annotated for Clang's thread-safety analysis (-Wthread-safety), so that
// which lock guards which state is checked by the compiler rather than told in comments. Other
// compilers see plain std::mutex and std::unique_lock.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define VMX_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define VMX_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) VMX_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY VMX_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) VMX_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) VMX_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) VMX_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VMX_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VMX_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VMX_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VMX_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VMX_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace disc {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mutex_.lock(); }
    void unlock() RELEASE() { mutex_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    // A lock held for a moment at a time by many threads: one that finds it taken tries again
    // for about as long before it sleeps, since sleeping and being woken costs both threads a
    // system call and the sleeper tens of microseconds.
    void spin_lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        for (int i = 0; i < kSpins; ++i) {
            if (mutex_.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        mutex_.lock();
    }

  private:
    friend class MutexLock;
    static constexpr int kSpins = 200;
    std::mutex mutex_;
};

// The mutex held from construction to destruction, let go and taken again in between; a
// condition variable waits on it.
class SCOPED_CAPABILITY MutexLock {
  public:
    enum Taking { kBlock, kSpin };
    explicit MutexLock(Mutex& mutex, Taking taking = kBlock) ACQUIRE(mutex)
        : MutexLock(&mutex, taking) {}
    // A lock of mutex, or of nothing when it is null (the analysis is told by the caller which
    // capability this stands for).
    MutexLock(Mutex* mutex, Taking taking) NO_THREAD_SAFETY_ANALYSIS : mutex_(mutex),
                                                                       taking_(taking) {
        lock();
    }
    ~MutexLock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (lock_.owns_lock()) lock_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
        if (mutex_ == nullptr) return;
        if (taking_ == kSpin) {
            mutex_->spin_lock();
        } else {
            mutex_->lock();
        }
        lock_ = std::unique_lock<std::mutex>(mutex_->mutex_, std::adopt_lock);
    }
    void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
        if (lock_.owns_lock()) lock_.unlock();
    }
    // Let go while waiting for cv, held again when this returns; a lock of nothing returns.
    void wait(std::condition_variable& cv) {
        if (lock_.owns_lock()) cv.wait(lock_);
    }

  private:
    Mutex* mutex_;
    Taking taking_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace disc
