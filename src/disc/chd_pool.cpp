#include "disc/chd_pool.hpp"

#include <algorithm>
#include <climits>
#include <system_error>
#include <utility>

namespace disc::chd {

Mutex pool_mutex;
Mutex Pool::registry_;
Pool* Pool::the_pool_ = nullptr;
unsigned Pool::allowed_ = UINT_MAX;
unsigned Pool::most_decoding_ = 0;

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

void Pool::allow_decoders(unsigned count) {
    MutexLock registry(registry_);
    PoolLock lock;
    const unsigned before = allowed_;
    allowed_ = std::max(count, 1U);
    if (the_pool_ == nullptr || allowed_ <= before) return;
    // Threads held back until now take the hunks waiting ahead of the streams.
    Pool& pool = *the_pool_;
    const bool work =
        std::any_of(pool.streams_.begin(), pool.streams_.end(),
                    [](const Stream* s) REQUIRES(pool_mutex) { return s->has_ahead(); });
    for (unsigned i = before; work && i < allowed_ && pool.can_wake(); ++i) {
        ++pool.waking_;
        pool.work_.notify_one();
    }
}

unsigned Pool::take_most_decoding_for_tests() {
    PoolLock lock;
    return std::exchange(most_decoding_, 0);
}

void Pool::add(Stream& stream) {
    streams_.push_back(&stream);
}

void Pool::remove(Stream& stream) {
    streams_.erase(std::find(streams_.begin(), streams_.end(), &stream));
}

void Pool::wake_for(std::uint32_t open, bool starved) {
    if (open > 0 && can_wake() && (open >= kWakeHunks || starved)) {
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
        while (!stop_ && (decoding_ >= allowed_ || !take(stream, slot))) {
            ++idle_;
            lock.wait(work_);
            --idle_;
            if (waking_ > 0) --waking_;
        }
        if (stop_) return;
        most_decoding_ = std::max(most_decoding_, ++decoding_);
        if (can_wake()) {
            for (Stream* other : streams_) {
                if (!other->has_ahead()) continue;
                ++waking_;
                work_.notify_one();
                break;
            }
        }
        stream->fill_claimed(*slot, decoders);
        --decoding_;
    }
} catch (...) {
    // No decoders for this thread: it takes no hunk, the others and the reading threads do.
}

}  // namespace disc::chd
