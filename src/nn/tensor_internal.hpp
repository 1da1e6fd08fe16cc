// Helpers shared by the CPU kernels of nn::tensor, nn::linalg and nn::attention.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <sys/mman.h>

#include <tbb/task_arena.h>

#include "nn/tensor.hpp"

namespace qrv::nn::tensor::detail {

// Asks for large pages over a fresh, still untouched result buffer, so that its first writes
// fault in a few pages of 2 MiB instead of hundreds of thousands of small ones; only a hint.
inline void large_pages(float* data, std::size_t count) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
    const auto at = reinterpret_cast<std::uintptr_t>(data);
    const auto begin = (at + huge - 1) & ~(huge - 1);
    const auto end = (at + count * sizeof(float)) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)count;
#endif
}

// One scratch buffer per worker of the pool that runs a call, made on first use and freed with
// the call, so each worker holds at most one buffer however many tasks it runs. The tasks that
// use it must not wait on other tasks while they hold the buffer. A thread without a slot of
// the current pool gets a buffer of its own for the task.
class WorkerScratch {
public:
    WorkerScratch() : slots_(static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()))) {}

    template <class F>
    void with(std::size_t size, F&& f) {
        const int i = tbb::this_task_arena::current_thread_index();
        if (i >= 0 && static_cast<std::size_t>(i) < slots_.size()) {
            Floats& s = slots_[static_cast<std::size_t>(i)];
            if (s.size() < size) s.resize(size);
            f(s.data());
        } else {
            Floats s;
            s.resize(size);
            f(s.data());
        }
    }

private:
    std::vector<Floats> slots_;
};

}  // namespace qrv::nn::tensor::detail
