// Helpers shared by the CPU kernels of nn::tensor, nn::linalg and nn::attention.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include <tbb/task_arena.h>

#include "nn/tensor.hpp"

namespace qrv::nn::tensor::detail {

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
