#include "vmxart/run/scheduler.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace vmx::art {

Scheduler::Scheduler(unsigned threads, std::size_t max_pictures, std::size_t max_bytes,
                     std::uint64_t max_disk_bytes)
    : threads_(threads > 0 ? threads : 1),
      max_pictures_(max_pictures > 0 ? max_pictures : 1),
      max_bytes_(max_bytes),
      max_disk_(max_disk_bytes),
      walking_(threads_, 0) {}

void Scheduler::add_job(Work job, std::uint64_t weight) {
    auto at = std::find_if(jobs_.begin(), jobs_.end(),
                           [&](const Job& queued) { return queued.weight < weight; });
    jobs_.insert(at, Job{std::move(job), weight});
}

bool Scheduler::walks_most(unsigned worker) const {
    const std::uint64_t weight = walking_[worker];
    if (weight == 0 || (!jobs_.empty() && jobs_.front().weight > weight)) return false;
    return std::none_of(walking_.begin(), walking_.end(),
                        [&](std::uint64_t other) { return other > weight; });
}

bool Scheduler::room_for(std::size_t bytes) const {
    // Nothing else in memory: any picture, however large, may go, so that one never waits for
    // ever.
    return memory_in_use_ == 0 ||
           (pictures_.size() < max_pictures_ && memory_in_use_ + bytes <= max_bytes_);
}

bool Scheduler::disk_room_for(std::uint64_t disk_bytes) const {
    // Nothing else on disk: any picture, however large, may go.
    return disk_bytes == 0 || disk_in_use_ == 0 || disk_in_use_ + disk_bytes <= max_disk_;
}

void Scheduler::encode_next(std::unique_lock<std::mutex>& lock, unsigned worker) {
    Picture picture = std::move(pictures_.front());
    pictures_.pop_front();
    lock.unlock();
    try {
        picture.encode(worker);
    } catch (...) {
        lock.lock();
        release(picture.bytes, picture.disk_bytes);
        throw;
    }
    lock.lock();
    release(picture.bytes, picture.disk_bytes);
}

void Scheduler::hold(std::size_t bytes, std::uint64_t disk_bytes) {
    memory_in_use_ += bytes;
    disk_in_use_ += disk_bytes;
    most_disk_ = std::max(most_disk_, disk_in_use_);
}

void Scheduler::release(std::size_t bytes, std::uint64_t disk_bytes) {
    memory_in_use_ -= bytes;
    disk_in_use_ -= disk_bytes;
    if ((bytes > 0 || disk_bytes > 0) && room_waiters_ > 0) room_.notify_all();
}

void Scheduler::submit_picture(unsigned worker, std::size_t bytes, Work encode,
                               std::uint64_t disk_bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!room_for(bytes) || !disk_room_for(disk_bytes)) {
        if (stopping_) throw Stopped{};
        if (!pictures_.empty()) {
            encode_next(lock, worker);
        } else {
            // The memory or the disk is taken by pictures other threads are writing; one of
            // them ends soon.
            ++room_waiters_;
            idle_changed();
            room_.wait(lock);
            --room_waiters_;
            idle_changed();
        }
    }
    if (stopping_) throw Stopped{};
    if (idle_ == 0 && pictures_.size() + 1 >= threads_ && !walks_most(worker)) {
        // Every other thread has a picture waiting for it already: written here while its rows
        // are in this core's cache. The longest walk goes on instead: the others end before it.
        hold(bytes, disk_bytes);
        lock.unlock();
        try {
            encode(worker);
        } catch (...) {
            lock.lock();
            release(bytes, disk_bytes);
            throw;
        }
        lock.lock();
        release(bytes, disk_bytes);
        return;
    }
    pictures_.push_back({bytes, disk_bytes, std::move(encode)});
    most_queued_ = std::max(most_queued_, pictures_.size());
    hold(bytes, disk_bytes);
    if (idle_ > 0) work_.notify_one();
}

void Scheduler::idle_changed() {
    if (idle_observer_) idle_observer_(idle_ + room_waiters_);
}

void Scheduler::stop(std::exception_ptr failure, std::deque<Job>& jobs,
                     std::deque<Picture>& pictures) {
    if (!failure_) failure_ = std::move(failure);
    stopping_ = true;
    jobs.swap(jobs_);
    pictures.swap(pictures_);
    for (const Picture& picture : pictures) release(picture.bytes, picture.disk_bytes);
    // Jobs waiting for room go on to find the run stopping; idle threads to leave.
    room_.notify_all();
    work_.notify_all();
}

namespace {

// What the work threw, or nothing; Stopped is the scheduler's own way of ending a walk.
template <class Body>
std::exception_ptr failure_of(Body body) {
    try {
        body();
    } catch (const Scheduler::Stopped&) {
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

void Scheduler::work(unsigned worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        std::exception_ptr failure;
        // Pictures first: they hold memory, and jobs only make more of them.
        if (!pictures_.empty()) {
            failure = failure_of([&] { encode_next(lock, worker); });
        } else if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            ++running_jobs_;
            walking_[worker] = job.weight;
            lock.unlock();
            failure = failure_of([&] { job.walk(worker); });
            lock.lock();
            walking_[worker] = 0;
            // The last job's end is what the idle threads wait for to leave.
            if (--running_jobs_ == 0) work_.notify_all();
        } else if (running_jobs_ == 0) {
            work_.notify_all();
            return;
        } else {
            ++idle_;
            idle_changed();
            work_.wait(lock);
            --idle_;
            idle_changed();
            continue;
        }
        if (failure) {
            std::deque<Job> jobs;
            std::deque<Picture> pictures;
            stop(std::move(failure), jobs, pictures);
            // Their captures (staged rows among them) go with the lock released.
            lock.unlock();
            jobs.clear();
            pictures.clear();
            lock.lock();
        }
    }
}

void Scheduler::run() {
    std::vector<std::thread> helpers;
    for (unsigned i = 1; i < threads_; ++i) {
        try {
            helpers.push_back(start_([this, i] { work(i); }));
        } catch (const std::system_error&) {
            // Whatever waits in the queue is taken by the threads there are.
            break;
        }
    }
    work(0);
    for (std::thread& t : helpers) t.join();
    if (failure_) std::rethrow_exception(failure_);
}

}  // namespace vmx::art
