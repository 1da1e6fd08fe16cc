#include "base/par.hpp"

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
    std::vector<std::thread> threads;
    threads.reserve(chunks > 0 ? chunks - 1 : 0);
    for (std::size_t c = 1; c < chunks; ++c)
        threads.emplace_back([&body, c, inherited] {
            sanitizer_threads() = inherited;
            body(c);
        });
    if (chunks > 0) body(0);
    for (auto& t : threads) t.join();
}

}  // namespace detail

int concurrency() { return detail::sanitizer_threads(); }
#else
int concurrency() { return tbb::this_task_arena::max_concurrency(); }
#endif

}  // namespace qrv::par
