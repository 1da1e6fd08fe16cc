#include "base/par.hpp"

#include <exception>
#include <thread>
#include <vector>

#include <tbb/info.h>

namespace qrv::par {

#if defined(__SANITIZE_THREAD__)
namespace detail {

int& sanitizer_threads() {
    thread_local int n = 4;
    return n;
}

void fork_join(std::size_t chunks, const std::function<void(std::size_t)>& body) {
    const int inherited = sanitizer_threads();
    // A chunk's exception reaches the caller after every thread has joined, as the pool's does.
    std::vector<std::exception_ptr> thrown(chunks);
    auto run = [&](std::size_t c) {
        try {
            body(c);
        } catch (...) {
            thrown[c] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(chunks > 0 ? chunks - 1 : 0);
    for (std::size_t c = 1; c < chunks; ++c)
        threads.emplace_back([&run, c, inherited] {
            sanitizer_threads() = inherited;
            run(c);
        });
    if (chunks > 0) run(0);
    for (auto& t : threads) t.join();
    for (auto& e : thrown)
        if (e) std::rethrow_exception(e);
}

}  // namespace detail

int concurrency() { return detail::sanitizer_threads(); }
#else
int concurrency() { return tbb::this_task_arena::max_concurrency(); }
#endif

}  // namespace qrv::par
