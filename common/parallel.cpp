// common/parallel.cpp: tasks on a few threads with the GIL released, and the pages of large
// buffers (see parallel.hpp).
#include "parallel.hpp"

#include "frame.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zeb {

namespace {

// The processors this process may run on: the affinity mask where there is one (a container
// or `taskset` narrows it), else what the hardware reports.
unsigned processors() {
    unsigned n = std::thread::hardware_concurrency();
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int allowed = CPU_COUNT(&set);
        if (allowed > 0) n = n == 0 ? allowed : std::min(n, static_cast<unsigned>(allowed));
    }
#endif
    return std::max(n, 1u);
}

void run_tasks(size_t n, unsigned threads, const std::function<void(size_t)> &task,
               bool release) {
    if (n == 0) return;
    std::vector<std::exception_ptr> failed(n);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < n;) {
            try {
                task(i);
            } catch (...) {
                failed[i] = std::current_exception();
            }
        }
    };
    {
        std::optional<py::gil_scoped_release> released;
        if (release) released.emplace();
        std::vector<std::jthread> helpers;
        const size_t wanted = std::min<size_t>(std::max(threads, 1u), n) - 1;
        helpers.reserve(wanted);
        for (size_t t = 0; t < wanted; ++t) {
            try {
                helpers.emplace_back(work);
            } catch (const std::system_error &) {
                break;  // the threads started, this one included, share the tasks
            }
        }
        work();
    }  // the helpers are joined before the GIL is taken again
    for (const std::exception_ptr &e : failed)
        if (e) std::rethrow_exception(e);
}

}  // namespace

unsigned thread_count(size_t tasks, size_t work, size_t min_work) {
    constexpr unsigned kMost = 16;
    if (tasks <= 1 || work < min_work) return 1;
    return static_cast<unsigned>(std::min<size_t>({tasks, processors(), kMost}));
}

void run_without_gil(size_t n, unsigned threads, const std::function<void(size_t)> &task) {
    run_tasks(n, threads, task, true);
}

void run_holding_gil(size_t n, unsigned threads, const std::function<void(size_t)> &task) {
    run_tasks(n, threads, task, false);
}

void commit_pages(void *data, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size <= 0) return;
    const auto kPage = static_cast<uintptr_t>(page_size);
    constexpr size_t kStretch = size_t{8} << 20;  // per task: worth more than starting a thread
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kPage - 1);
    if (end <= start) return;
    const size_t tasks = (end - start + kStretch - 1) / kStretch;
    run_tasks(tasks, thread_count(tasks, tasks, 2), [&](size_t t) {
        const uintptr_t from = start + t * kStretch;
        const uintptr_t to = std::min<uintptr_t>(from + kStretch, end);
        // Only where it can: the pages are then faulted in as they are first written.
        madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
    }, false);
#else
    (void)data;
    (void)bytes;
#endif
}

GrowingBlock::GrowingBlock(GrowingBlock &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, false)) {}

GrowingBlock &GrowingBlock::operator=(GrowingBlock &&other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
    return *this;
}

GrowingBlock::~GrowingBlock() {
#if defined(__linux__)
    if (mapped_) {
        munmap(data_, capacity_);
        return;
    }
#endif
    std::free(data_);
}

bool GrowingBlock::reserve(size_t bytes) {
    if (bytes <= capacity_) return true;
#if defined(__linux__)
    // From a few pages on, a mapping of its own: growing it moves page tables, not data.
    constexpr size_t kMappedFrom = size_t{1} << 20;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (bytes >= kMappedFrom && page_size > 0) {
        const auto page = static_cast<size_t>(page_size);
        if (bytes > SIZE_MAX - page) return false;
        const size_t size = (bytes + page - 1) / page * page;
        void *grown = mapped_ ? mremap(data_, capacity_, size, MREMAP_MAYMOVE)
                              : mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown == MAP_FAILED) return false;
        if (!mapped_) {
            if (capacity_ > 0) std::memcpy(grown, data_, capacity_);
            std::free(data_);
        }
        data_ = grown;
        capacity_ = size;
        mapped_ = true;
        return true;
    }
#endif
    void *grown = std::realloc(data_, bytes);
    if (!grown) return false;
    data_ = grown;
    capacity_ = bytes;
    return true;
}

}  // namespace zeb
