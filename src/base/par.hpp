// Data-parallel loops on the shared pool (oneTBB). Every loop writes into pre-sized slots or
// disjoint output ranges, so results never depend on the number of threads or their timing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace qrv::par {

namespace detail {
// Starts the pool once, with as many workers as the machine lets the process create (see
// par.cpp); every loop calls it first.
void start();
}  // namespace detail

inline void started() {
    static const bool once = (detail::start(), true);
    (void)once;
}

// What the pool starts with under an address-space limit of `room` bytes still free: the threads
// (the calling one included) whose stacks fit in an eighth of it, and the allocator arenas (each
// reserves 64 MB of address space) that fit in a quarter; never fewer than one of each, never
// more threads than `cores`. Without a limit: `cores` threads, and no bound on the arenas.
struct Budget {
    int threads = 1;
    std::optional<int> arenas;
    bool operator==(const Budget&) const = default;
};
Budget budget(std::optional<std::size_t> room, int cores);

// What the machine gives the process now: the CPUs its affinity mask allows, its control group's
// CPU quota (in CPUs, nothing without one), and the CPUs' worth of time that other processes took
// lately on the allowed CPUs.
struct Machine {
    int allowed = 1;
    std::optional<double> quota;
    double busy_others = 0;
    bool operator==(const Machine&) const = default;
};

// The workers a run that could use `wanted` takes on `m`: no more than it wants, the mask allows or
// the quota pays for, and no more than the CPUs the others leave idle (a thread beyond those waits
// for a core, and a loop waits for its slowest thread), but for an eighth of the CPUs however busy
// they are. When others are busy, the count is a power of two, so that plans built per thread
// count are reused as the load moves. Never fewer than one, and never fewer for more wanted.
int fit(int wanted, const Machine& m);

// The CPUs of a control group's cpu.max ("QUOTA PERIOD", or "max PERIOD" without a quota); nothing
// without a quota or for text of another form.
std::optional<double> quota_of(std::string_view cpu_max);

// The busy clock ticks (user, nice, system, irq, softirq, steal) of the CPUs listed in `cpus`
// (indexed by CPU number) in the text of /proc/stat.
std::uint64_t busy_ticks(std::string_view proc_stat, const std::vector<bool>& cpus);

// The machine as it is now: the mask and quota read at the call, the others' share measured over
// the time since the previous reading (readings at least a quarter of a second apart; before the
// first interval, the one-minute load average over the allowed CPUs' share of the machine).
Machine machine();

// fit(wanted, machine()).
int workers(int wanted);

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer the pool is a fork-join over reusable std::threads of our own: oneTBB is
// not built with the sanitizer, so the hand-offs inside its scheduler would be invisible and every
// loop body would be reported as racing with the code that started it. Our chunks are handed out
// and back through std::mutex, which the sanitizer sees, so races inside loop bodies are found.
namespace detail {
int& sanitizer_threads();
void fork_join(std::size_t chunks, const std::function<void(std::size_t)>& body);
}  // namespace detail

template <class F>
void for_each_range(std::size_t n, std::size_t grain, F&& f) {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t most = (n + grain - 1) / grain;
    const std::size_t chunks = std::min<std::size_t>(most, static_cast<std::size_t>(detail::sanitizer_threads()));
    const std::size_t step = (n + chunks - 1) / chunks;
    detail::fork_join(chunks, [&](std::size_t c) {
        const std::size_t b = c * step;
        const std::size_t e = std::min(n, b + step);
        if (b < e) f(b, e);
    });
}

template <class F>
void for_each_index(std::size_t n, F&& f) {
    for_each_range(n, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i != e; ++i) f(i);
    });
}
#else
// Calls f(begin, end) on disjoint chunks covering [0, n); `grain` is the smallest chunk worth a task.
template <class F>
void for_each_range(std::size_t n, std::size_t grain, F&& f) {
    if (n == 0) return;
    started();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain ? grain : 1),
                      [&](const tbb::blocked_range<std::size_t>& r) { f(r.begin(), r.end()); });
}

// Calls f(i) for every i in [0, n), in parallel.
template <class F>
void for_each_index(std::size_t n, F&& f) {
    if (n == 0) return;
    started();
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
    });
}
#endif

// Order-keeping map: out[i] = f(in[i]).
template <class In, class F>
auto map(const std::vector<In>& in, F&& f) {
    using Out = std::decay_t<std::invoke_result_t<F&, const In&>>;
    std::vector<std::optional<Out>> slots(in.size());
    for_each_index(in.size(), [&](std::size_t i) { slots[i].emplace(f(in[i])); });
    std::vector<Out> out;
    out.reserve(in.size());
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Order-keeping map over the indices [0, n).
template <class F>
auto map_index(std::size_t n, F&& f) {
    using Out = std::decay_t<std::invoke_result_t<F&, std::size_t>>;
    std::vector<std::optional<Out>> slots(n);
    for_each_index(n, [&](std::size_t i) { slots[i].emplace(f(i)); });
    std::vector<Out> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// Order-keeping filter-map: f returns std::optional<T>; kept values stay in input order.
template <class In, class F>
auto filter_map(const std::vector<In>& in, F&& f) {
    using Opt = std::decay_t<std::invoke_result_t<F&, const In&>>;
    using Out = typename Opt::value_type;
    std::vector<Opt> slots(in.size());
    for_each_index(in.size(), [&](std::size_t i) { slots[i] = f(in[i]); });
    std::vector<Out> out;
    for (auto& s : slots)
        if (s) out.push_back(std::move(*s));
    return out;
}

// Row-parallel loop over an output buffer of rows of `row_len` elements: f(row_index, row_span).
template <class T, class F>
void rows(std::span<T> out, std::size_t row_len, F&& f) {
    if (row_len == 0) return;
    const std::size_t n = out.size() / row_len;
    for_each_index(n, [&](std::size_t r) { f(r, out.subspan(r * row_len, row_len)); });
}
template <class T, class F>
void rows(std::vector<T>& out, std::size_t row_len, F&& f) {
    rows(std::span<T>(out), row_len, std::forward<F>(f));
}

// Deterministic reduction: [0, n) is cut into fixed chunks of `chunk` indices (independent of the
// thread count), each chunk is reduced by f(begin, end), and the partial results are combined
// left to right in chunk order.
template <class T, class F, class C>
T reduce(std::size_t n, std::size_t chunk, T identity, F&& f, C&& combine) {
    if (n == 0) return identity;
    if (chunk == 0) chunk = 1;
    const std::size_t nchunks = (n + chunk - 1) / chunk;
    std::vector<std::optional<T>> parts(nchunks);
    for_each_index(nchunks, [&](std::size_t c) {
        const std::size_t b = c * chunk;
        const std::size_t e = std::min(n, b + chunk);
        parts[c].emplace(f(b, e));
    });
    T acc = std::move(identity);
    for (auto& p : parts) acc = combine(std::move(acc), std::move(*p));
    return acc;
}

// Runs f with the pool limited to `threads` workers (tests compare 1 against many).
template <class F>
decltype(auto) with_threads(int threads, F&& f) {
#if defined(__SANITIZE_THREAD__)
    struct Restore {
        int saved = detail::sanitizer_threads();
        ~Restore() { detail::sanitizer_threads() = saved; }
    } restore;
    // A few threads are enough to expose races and keep nested loops' thread counts small.
    detail::sanitizer_threads() = std::clamp(threads, 1, 4);
    return std::forward<F>(f)();
#else
    started();
    tbb::task_arena arena(threads < 1 ? 1 : threads);
    return arena.execute(std::forward<F>(f));
#endif
}

// Runs f with the pool limited to at most `threads` workers, fewer when the machine cannot give
// them now (workers): a run's own thread count, where `with_threads` sets an exact one.
template <class F>
decltype(auto) with_workers(int threads, F&& f) {
    return with_threads(workers(threads), std::forward<F>(f));
}

// Runs f so that a thread waiting inside it for the loops f starts takes only their work, never
// other work of the pool (a whole other item of an outer loop, which would hold up f's return
// until that item ends). For outer loops whose items are long and start loops of their own.
template <class F>
decltype(auto) isolated(F&& f) {
#if defined(__SANITIZE_THREAD__)
    return std::forward<F>(f)();
#else
    started();
    return tbb::this_task_arena::isolate(std::forward<F>(f));
#endif
}

// The number of workers a loop started here may use.
int concurrency();

// A sentence when the pool started with fewer threads than it was given because the system let
// the process create no more (a process limit, or threads refused for lack of memory); nothing
// when it had all of them or has not started.
std::optional<std::string> fewer_threads_note();

}  // namespace qrv::par
