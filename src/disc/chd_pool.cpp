#include "disc/chd_pool.hpp"

#include <algorithm>
#include <system_error>

namespace disc::chd {

Mutex pool_mutex;
Mutex Pool::registry_;
Pool* Pool::the_pool_ = nullptr;

namespace {
// A sleeping thread is woken when this many hunks ahead of a stream wait for one.
constexpr std::uint32_t kWakeHunks = 4;
}  // namespace

Pool* Pool::join(unsigned threads) {
    MutexLock registry(registry_);
    if (the_pool_ == nullptr) the_pool_ = new Pool;
    Pool& pool = *the_pool_;
    ++pool.users_;
    try {
        while (pool.threads_.size() < threads) pool.threads_.emplace_back([&pool] { pool.run(); });
    } catch (const std::system_error&) {
        // The threads that started do the work.
    }
    if (!pool.threads_.empty()) return &pool;
    --pool.users_;
    if (pool.users_ == 0) {
        delete the_pool_;
        the_pool_ = nullptr;
    }
    return nullptr;
}

void Pool::leave() {
    MutexLock registry(registry_);
    Pool& pool = *the_pool_;
    if (--pool.users_ > 0) return;
    {
        PoolLock lock;
        pool.stop_ = true;
    }
    pool.work_.notify_all();
    for (std::thread& thread : pool.threads_) thread.join();
    delete the_pool_;
    the_pool_ = nullptr;
}

void Pool::add(Stream& stream) {
    streams_.push_back(&stream);
}

void Pool::remove(Stream& stream) {
    streams_.erase(std::find(streams_.begin(), streams_.end(), &stream));
}

void Pool::wake_for(std::uint32_t open, bool starved) {
    if (open > 0 && idle_ > waking_ && (open >= kWakeHunks || starved)) {
        ++waking_;
        work_.notify_one();
    }
}

bool Pool::take(Stream*& stream, Slot*& slot) {
    // Few images stream at once: the order is found anew for every hunk. A stream whose slots
    // are all in use is passed over in this round.
    ++round_;
    for (;;) {
        Stream* best = nullptr;
        for (Stream* candidate : streams_) {
            if (!candidate->has_ahead() || candidate->passed_ == round_) continue;
            if (best == nullptr || candidate->frames_left() > best->frames_left()) best = candidate;
        }
        if (best == nullptr) return false;
        if ((slot = best->claim_ahead()) != nullptr) {
            stream = best;
            return true;
        }
        best->passed_ = round_;
    }
}

void Pool::run() try {
    Decoders decoders;
    PoolLock lock;
    for (;;) {
        Stream* stream = nullptr;
        Slot* slot = nullptr;
        while (!stop_ && !take(stream, slot)) {
            ++idle_;
            lock.wait(work_);
            --idle_;
            if (waking_ > 0) --waking_;
        }
        if (stop_) return;
        if (idle_ > waking_) {
            for (Stream* other : streams_) {
                if (!other->has_ahead()) continue;
                ++waking_;
                work_.notify_one();
                break;
            }
        }
        stream->fill_claimed(*slot, decoders);
    }
} catch (...) {
    // No decoders for this thread: it takes no hunk, the others and the reading threads do.
}

}  // namespace disc::chd
