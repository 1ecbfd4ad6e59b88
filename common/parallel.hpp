// common/parallel.hpp: pure C++ work on a few threads beside the thread that holds the GIL, and
// the large buffers such work fills.
//
// Threads live for one call: nothing is kept between calls. Work handed to another thread never
// touches Python objects; the calling thread reads them (holding the GIL) and passes on plain
// numbers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zeb {

// How many threads `tasks` independent tasks over `work` values in all deserve: one below
// `min_work` values (starting threads would cost more than it saves), otherwise as many as
// there are tasks, up to the processors this process may run on (at most 16).
unsigned thread_count(size_t tasks, size_t work, size_t min_work);

// Runs task(0) ... task(n - 1), each once, on at most `threads` threads (the calling one among
// them) and returns when all are done. Call it holding the GIL: the GIL is released for the
// run and held again on return, so tasks must not touch Python objects. Each task is done
// whole by one thread, so a task's result cannot depend on how many threads there are. When
// tasks throw, every task still runs and the exception of the lowest-numbered failing task is
// rethrown here. Where a thread cannot be started, the threads there are do the work.
void run_without_gil(size_t n, unsigned threads, const std::function<void(size_t)> &task);

// As run_without_gil, but the calling thread keeps the GIL while the tasks run, so that no
// other Python thread can run meanwhile: tasks may then read Python objects that the caller
// holds, as long as they run no Python code, change no object and no reference count.
void run_holding_gil(size_t n, unsigned threads, const std::function<void(size_t)> &task);

// Makes the pages of the `bytes` bytes from `data` resident, several threads faulting them in
// side by side, without changing what they hold. For large buffers that one thread is about to
// fill: it would otherwise take their page faults one at a time. Any thread may call it (it
// does not touch the GIL); where the system cannot, it does nothing.
void commit_pages(void *data, size_t bytes);

// A block of memory for a buffer that grows to a size nobody knows in advance, as its data
// come in. A large block is a mapping of its own, which the system moves to a larger place
// without copying its pages (where it can: elsewhere, and while the block is small, it is
// reallocated). reserve() grows it to the size asked and no further: the caller chooses the
// growth, geometric for appends (twice the room, say, so that it takes room in proportion to
// what it holds), and can fall back to just enough where twice cannot be had. Any thread may
// use it; it does not touch the GIL.
class GrowingBlock {
   public:
    GrowingBlock() = default;
    GrowingBlock(GrowingBlock &&other) noexcept;
    GrowingBlock &operator=(GrowingBlock &&other) noexcept;
    GrowingBlock(const GrowingBlock &) = delete;
    GrowingBlock &operator=(const GrowingBlock &) = delete;
    ~GrowingBlock();

    void *data() const { return data_; }
    size_t capacity() const { return capacity_; }  // bytes

    // Room for at least `bytes` bytes (exactly that, or whole pages for a mapping), the block's
    // content kept; false where the room cannot be had (the block is then as it was).
    bool reserve(size_t bytes);

   private:
    void *data_ = nullptr;
    size_t capacity_ = 0;
    bool mapped_ = false;
};

// A helper thread that consumes, in order, the blocks the calling thread fills: while the
// caller reads Python objects into one block, the helper does the plain work of the ones before
// it (copying into large buffers, whose first touch costs page faults, for one).
//
//     Handoff<Block> h(4, [&](const Block &b) { ...plain C++ only... });
//     for (...) { Block &b = h.next(); ...fill b...; h.submit(); }
//     h.finish();  // every block consumed; the helper's work is visible from here on
//
// A block is filled again once the helper is done with it. A failure of `consume` stops the
// helper; next() or finish() rethrows it. Leaving the scope without finish() (an error while
// filling) stops the helper and drops what is queued. Without a helper (`threaded` false, or
// no thread could be started), submit() consumes the block on the calling thread.
template <class Block>
class Handoff {
   public:
    using Consume = std::function<void(const Block &)>;

    Handoff(size_t slots, bool threaded, Consume consume)
        : blocks_(slots < 2 ? 2 : slots), consume_(std::move(consume)) {
        if (!threaded) return;
        try {
            helper_ = std::jthread([this] { run(); });
        } catch (const std::system_error &) {
        }  // the calling thread does the work
    }

    Handoff(const Handoff &) = delete;
    Handoff &operator=(const Handoff &) = delete;

    ~Handoff() { stop(); }  // helper_ is joined here, before the blocks go

    // The block to fill next, once the helper is done with it.
    Block &next() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return failure_ || submitted_ - done_ < blocks_.size(); });
        if (failure_) std::rethrow_exception(failure_);
        return blocks_[submitted_ % blocks_.size()];
    }

    // Hands the block returned by the last next() to the helper.
    void submit() {
        if (!helper_.joinable()) {
            consume_(blocks_[submitted_ % blocks_.size()]);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            ++submitted_;
        }
        changed_.notify_all();
    }

    // Waits until the helper has consumed every submitted block and stops it.
    void finish() {
        if (!helper_.joinable()) return;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return failure_ || done_ == submitted_; });
        }
        stop();
        helper_.join();
        if (failure_) std::rethrow_exception(failure_);
    }

   private:
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }

    void run() {
        for (;;) {
            const Block *b;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || done_ < submitted_; });
                if (stopping_) return;  // finish() stops only once every block is consumed
                b = &blocks_[done_ % blocks_.size()];
            }
            try {
                consume_(*b);
            } catch (...) {
                {
                    std::lock_guard lock(mutex_);
                    failure_ = std::current_exception();
                }
                changed_.notify_all();
                return;
            }
            {
                std::lock_guard lock(mutex_);
                ++done_;
            }
            changed_.notify_all();
        }
    }

    std::vector<Block> blocks_;
    Consume consume_;
    std::mutex mutex_;
    std::condition_variable changed_;
    size_t submitted_ = 0, done_ = 0;  // blocks handed over and consumed
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::jthread helper_;  // last: started once everything above exists, joined first
};

}  // namespace zeb
