#include "base/par.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <unistd.h>

namespace qrv::par {

namespace {

// The stack of each worker (the pool's default, set explicitly so that the probe below measures
// what the pool will ask for) and what one allocator arena reserves of the address space.
constexpr std::size_t kStackBytes = std::size_t{4} << 20;
constexpr std::size_t kArenaBytes = std::size_t{64} << 20;

// Bytes of address space the process maps now.
std::size_t mapped_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long pages = 0;
    const int got = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    return got == 1 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Address space left under the soft limit, or nothing without one.
std::optional<std::size_t> room_left() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
    const std::size_t limit = static_cast<std::size_t>(lim.rlim_cur);
    const std::size_t used = mapped_bytes();
    return used < limit ? limit - used : 0;
}

// Whether a limit on the processes and threads the user may run (all its programs together) could
// stop the pool's `wanted` threads (and the math library's as many) from starting: the limit is
// below the threads the whole system runs now plus those. Above that it cannot bind, and the pool starts as usual
// without a probe.
bool process_limit_binds(int wanted) {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NPROC, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
    // The fourth field of /proc/loadavg: "running/total" scheduling entities of the system.
    unsigned long running = 0, total = 0;
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    const int got = f == nullptr ? 0 : std::fscanf(f, "%*s %*s %*s %lu/%lu", &running, &total);
    if (f != nullptr) std::fclose(f);
    if (got != 2) return true;
    // The pool's workers and as many again of the math library's own threads (OpenMP).
    return lim.rlim_cur < total + 2 * static_cast<unsigned long>(wanted);
}

// The process's threads now, as the kernel counts them.
int threads_now() {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return -1;
    char line[256];
    int n = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
    return n;
}

// Starts up to `wanted` threads of the workers' stack size at once, each waiting until all have
// been tried, and gives the count that started: what the system lets the process create now
// (address space, thread limits). The threads end before it returns.
int threads_the_system_allows(int wanted) {
    struct Gate {
        std::mutex m;
        std::condition_variable open;
        bool opened = false;
    } gate;
    auto wait = [](void* arg) -> void* {
        auto* g = static_cast<Gate*>(arg);
        std::unique_lock lock(g->m);
        g->open.wait(lock, [g] { return g->opened; });
        return nullptr;
    };
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return 0;
    ::pthread_attr_setstacksize(&attr, kStackBytes);
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(wanted));
    const int before = threads_now();
    for (int i = 0; i < wanted; ++i) {
        pthread_t t{};
        if (::pthread_create(&t, &attr, wait, &gate) != 0) break;
        started.push_back(t);
    }
    ::pthread_attr_destroy(&attr);
    {
        std::lock_guard lock(gate.m);
        gate.opened = true;
    }
    gate.open.notify_all();
    for (pthread_t t : started) ::pthread_join(t, nullptr);
    // A joined thread may still count against the process limit for a moment: the pool's own
    // threads are only started once the kernel has let every probe go (at most a second).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (before >= 0 && threads_now() > before && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    return static_cast<int>(started.size());
}

// Set once by start(): the threads the pool was asked for and the ones the system let it start.
struct Shortfall {
    int wanted = 0;
    int started = 0;
};
std::optional<Shortfall>& shortfall() {
    static std::optional<Shortfall> s;
    return s;
}

}  // namespace

Budget budget(std::optional<std::size_t> room, int cores) {
    cores = std::max(1, cores);
    if (!room) return {cores, std::nullopt};
    const auto threads = std::clamp<std::size_t>(*room / 8 / kStackBytes, 1, static_cast<std::size_t>(cores));
    const auto arenas = std::clamp<std::size_t>(*room / 4 / kArenaBytes, 1, static_cast<std::size_t>(cores));
    return {static_cast<int>(threads), static_cast<int>(arenas)};
}

namespace detail {

void start() {
#if !defined(__SANITIZE_THREAD__)
    const int cores = tbb::info::default_concurrency();
    const Budget b = budget(room_left(), cores);
    if (!b.arenas && !process_limit_binds(b.threads)) return;  // no limit: the pool's own defaults
    // Under a limit, each thread's allocator arena would reserve 64 MB of it unused; a bound the
    // user set in the environment stands.
    if (b.arenas && std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, *b.arenas);
    // A worker the pool cannot create ends the process (address space or the process limit), so
    // it is only asked for the workers that can be created now, and made to create them now,
    // before the run's data or other programs take the room; with none, the calling thread runs
    // every loop.
    const int threads = 1 + threads_the_system_allows(b.threads - 1);
    if (threads < b.threads) shortfall() = Shortfall{b.threads, threads};
    static auto* parallelism =
        new tbb::global_control(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    static auto* stack = new tbb::global_control(tbb::global_control::thread_stack_size, kStackBytes);
    (void)parallelism;
    (void)stack;
    // Held for the life of the process, so that the workers started here stay.
    static auto* keep = new tbb::task_arena(threads);
    keep->initialize();
    if (threads > 1) {
        // One task per thread, each waiting (at most a second) until all have arrived: every
        // worker is then running.
        std::atomic<int> arrived{0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        keep->execute([&] {
            tbb::parallel_for(
                tbb::blocked_range<int>(0, threads, 1),
                [&](const tbb::blocked_range<int>&) {
                    arrived.fetch_add(1);
                    while (arrived.load() < threads && std::chrono::steady_clock::now() < until)
                        std::this_thread::yield();
                },
                tbb::simple_partitioner());
        });
    }
#endif
}

}  // namespace detail

// ---- what the machine gives ------------------------------------------------------------------

namespace {

std::string read_text(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The CPUs of the affinity mask, indexed by CPU number (empty when it cannot be read).
std::vector<bool> affinity() {
    std::vector<bool> out;
    for (std::size_t cpus = 1024; cpus <= (std::size_t{1} << 16); cpus *= 4) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return out;
        const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(bytes, set);
        const bool got = ::sched_getaffinity(0, bytes, set) == 0;
        if (got) {
            out.assign(cpus, false);
            for (std::size_t c = 0; c < cpus; ++c) out[c] = CPU_ISSET_S(c, bytes, set);
            while (!out.empty() && !out.back()) out.pop_back();
        }
        CPU_FREE(set);
        if (got || errno != EINVAL) return out;
    }
    return out;
}

// The smallest quota of the process's control group and those above it (cgroup v2).
std::optional<double> cgroup_quota() {
    const std::string groups = read_text("/proc/self/cgroup");
    const auto at = groups.find("0::");
    std::string path = at == std::string::npos ? "/" : groups.substr(at + 3, groups.find('\n', at) - at - 3);
    std::optional<double> least;
    // The group's own folder, then each one above it up to the hierarchy's root.
    for (;;) {
        std::string file("/sys/fs/cgroup");
        if (path != "/") file.append(path);
        file.append("/cpu.max");
        if (const auto q = quota_of(read_text(file.c_str()))) least = least ? std::min(*least, *q) : *q;
        const auto slash = path.find_last_of('/');
        if (path == "/" || slash == std::string::npos) break;
        path.resize(slash == 0 ? 1 : slash);
    }
    return least;
}

double process_cpu_s() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One reading of the clocks the others' share is measured from.
struct Reading {
    std::chrono::steady_clock::time_point at;
    std::uint64_t busy = 0;  // ticks of the allowed CPUs
    double own_s = 0;        // this process's CPU time
    std::size_t allowed = 0;
};

struct Sampler {
    std::mutex m;
    std::optional<Reading> last;
    Machine now;
    bool measured = false;
};

Sampler& sampler() {
    static auto* s = new Sampler;  // never destroyed: loops may start from static destructors
    return *s;
}

constexpr auto kInterval = std::chrono::milliseconds(250);

}  // namespace

std::optional<double> quota_of(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quota = text.substr(0, space), period = text.substr(space + 1);
    double q = 0, p = 0;
    if (std::from_chars(period.data(), period.data() + period.size(), p).ptr != period.data() + period.size() ||
        !(p > 0))
        return std::nullopt;
    if (quota == "max") return std::nullopt;
    if (std::from_chars(quota.data(), quota.data() + quota.size(), q).ptr != quota.data() + quota.size() || !(q > 0))
        return std::nullopt;
    return q / p;
}

std::uint64_t busy_ticks(std::string_view text, const std::vector<bool>& cpus) {
    std::uint64_t sum = 0;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // "cpuN user nice system idle iowait irq softirq steal ..." (the "cpu " line is the sum)
        if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
        line.remove_prefix(3);
        std::size_t cpu = 0;
        auto r = std::from_chars(line.data(), line.data() + line.size(), cpu);
        if (r.ec != std::errc() || cpu >= cpus.size() || !cpus[cpu]) continue;
        line.remove_prefix(static_cast<std::size_t>(r.ptr - line.data()));
        std::uint64_t field[8] = {};
        for (auto& v : field) {
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            r = std::from_chars(line.data(), line.data() + line.size(), v);
            if (r.ec != std::errc()) break;
            line.remove_prefix(static_cast<std::size_t>(r.ptr - line.data()));
        }
        // Busy: everything but idle (3) and iowait (4).
        sum += field[0] + field[1] + field[2] + field[5] + field[6] + field[7];
    }
    return sum;
}

int fit(int wanted, const Machine& m) {
    const double cpus = std::min<double>(std::max(1, m.allowed), m.quota.value_or(m.allowed));
    int most = std::max(1, std::min(wanted, std::max(1, m.allowed)));
    if (m.quota) most = std::min(most, std::max(1, static_cast<int>(std::floor(*m.quota + 1e-9))));
    const double idle = std::min(cpus, static_cast<double>(std::max(1, m.allowed)) - std::max(0.0, m.busy_others));
    const int free = std::max(1, static_cast<int>(std::lround(idle)));
    const int whole = std::max(1, static_cast<int>(std::floor(cpus + 1e-9)));
    // All of them idle: every one; else a power of two, whatever the run wants, so that more
    // wanted never means fewer taken.
    if (free >= whole) return std::min(most, free);
    auto power_below = [](int n) {
        int p = 1;
        while (p * 2 <= n) p *= 2;
        return p;
    };
    // However busy the others keep the CPUs, an eighth of them: the scheduler shares each CPU
    // among the threads that want it, so one thread would get a fraction of one CPU, while many
    // would wait for a core at every layer and loop (at a load of 150 on 32 CPUs the small organ
    // network took 0.17-0.23 s on one thread, 0.105 s on four and 0.141 s on sixteen).
    return std::min(most, std::max(power_below(free), power_below(std::max(1, whole / 8))));
}

Machine machine() {
    Sampler& s = sampler();
    std::unique_lock lock(s.m, std::try_to_lock);
    if (!lock.owns_lock()) {
        // Another thread is reading the clocks: its last figures.
        lock.lock();
        return s.now;
    }
    const auto at = std::chrono::steady_clock::now();
    if (s.measured && s.last && at - s.last->at < kInterval) return s.now;
    const std::vector<bool> cpus = affinity();
    Machine m;
    m.allowed = std::max<int>(1, static_cast<int>(std::count(cpus.begin(), cpus.end(), true)));
    m.quota = cgroup_quota();
    const Reading r{at, busy_ticks(read_text("/proc/stat"), cpus), process_cpu_s(), cpus.size()};
    static const double tick_s = 1.0 / static_cast<double>(std::max(1L, ::sysconf(_SC_CLK_TCK)));
    if (s.last && s.last->allowed == r.allowed && r.busy >= s.last->busy) {
        const double wall = std::chrono::duration<double>(r.at - s.last->at).count();
        const double busy = static_cast<double>(r.busy - s.last->busy) * tick_s - (r.own_s - s.last->own_s);
        m.busy_others = wall > 0 ? std::clamp(busy / wall, 0.0, static_cast<double>(m.allowed)) : 0.0;
    } else {
        // No interval yet: the one-minute load average, the allowed CPUs' share of it.
        double load = 0;
        const std::string avg = read_text("/proc/loadavg");
        std::from_chars(avg.data(), avg.data() + avg.size(), load);
        const double online = static_cast<double>(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
        m.busy_others = std::clamp(load * std::min(1.0, m.allowed / online), 0.0, static_cast<double>(m.allowed));
    }
    s.last = r;
    s.now = m;
    s.measured = true;
    return m;
}

int workers(int wanted) { return fit(wanted, machine()); }

std::optional<std::string> fewer_threads_note() {
    const auto& s = shortfall();
    if (!s) return std::nullopt;
    return fmt::format(
        "ran on {} of {} threads: the system let the process start no more (process or thread "
        "limit)",
        s->started, s->wanted);
}

#if defined(__SANITIZE_THREAD__)
namespace detail {

int& sanitizer_threads() {
    thread_local int n = 4;
    return n;
}

namespace {

// One fork_join call: the chunks handed to workers, and how many of them have not ended yet.
struct Loop {
    const std::function<void(std::size_t)>* body = nullptr;
    int inherited = 1;
    std::vector<std::exception_ptr>* thrown = nullptr;
    std::mutex m;
    std::condition_variable ended;
    std::size_t running = 0;
};

void run_chunk(const Loop& loop, std::size_t c) {
    try {
        (*loop.body)(c);
    } catch (...) {
        (*loop.thrown)[c] = std::current_exception();
    }
}

// A thread that runs one chunk at a time, handed to it through its own mutex and condition
// variable, and waits on the idle stack in between. Every hand-off goes through std::mutex, so
// the sanitizer orders a chunk after the code that started the loop and the code after the loop
// after the chunk, exactly as with a thread start and join; a race inside a loop body is found as
// before.
struct Worker {
    std::mutex m;
    std::condition_variable wake;
    Loop* loop = nullptr;
    std::size_t chunk = 0;
};

class Pool {
public:
    // An idle worker, or a new one; nullptr when no thread can be started (the caller then runs
    // the chunk itself).
    Worker* take() {
        {
            std::lock_guard lock(m_);
            if (!idle_.empty()) {
                Worker* w = idle_.back();
                idle_.pop_back();
                return w;
            }
        }
        auto* w = new (std::nothrow) Worker;
        if (w == nullptr) return nullptr;
        try {
            std::thread([this, w] { serve(w); }).detach();
        } catch (const std::system_error&) {
            delete w;
            return nullptr;
        }
        return w;
    }

    // A process made by fork() has only the thread that called it: the workers listed here are
    // the parent's, so a child runs its loops on its own thread (the sanitizer does not support
    // starting threads after a fork of a process that has several).
    bool forked() const { return ::getpid() != pid_; }

private:
    [[noreturn]] void serve(Worker* w) {
        for (;;) {
            Loop* loop = nullptr;
            std::size_t c = 0;
            {
                std::unique_lock lock(w->m);
                w->wake.wait(lock, [w] { return w->loop != nullptr; });
                loop = std::exchange(w->loop, nullptr);
                c = w->chunk;
            }
            sanitizer_threads() = loop->inherited;
            run_chunk(*loop, c);
            // Back on the stack before the loop learns the chunk ended, so the caller's next loop
            // finds this worker idle instead of starting another thread.
            {
                std::lock_guard lock(m_);
                idle_.push_back(w);
            }
            // Notified under the lock: the caller may end the Loop as soon as it can take it.
            std::lock_guard lock(loop->m);
            if (--loop->running == 0) loop->ended.notify_one();
        }
    }

    std::mutex m_;
    std::vector<Worker*> idle_;
    const pid_t pid_ = ::getpid();
};

// Never destroyed: workers wait on it until the process ends, and a loop may start from another
// static's destructor.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

void fork_join(std::size_t chunks, const std::function<void(std::size_t)>& body) {
    if (chunks == 0) return;
    // A chunk's exception reaches the caller after every chunk has ended, as the pool's does.
    std::vector<std::exception_ptr> thrown(chunks);
    Loop loop;
    loop.body = &body;
    loop.inherited = sanitizer_threads();
    loop.thrown = &thrown;
    std::vector<Worker*> workers;
    if (chunks > 1 && !pool().forked()) {
        workers.reserve(chunks - 1);
        for (std::size_t c = 1; c < chunks; ++c) {
            Worker* w = pool().take();
            if (w == nullptr) break;
            workers.push_back(w);
        }
    }
    loop.running = workers.size();
    for (std::size_t i = 0; i < workers.size(); ++i) {
        Worker* w = workers[i];
        {
            std::lock_guard lock(w->m);
            w->loop = &loop;
            w->chunk = i + 1;
        }
        w->wake.notify_one();
    }
    run_chunk(loop, 0);
    // The chunks no worker could take.
    for (std::size_t c = workers.size() + 1; c < chunks; ++c) run_chunk(loop, c);
    {
        std::unique_lock lock(loop.m);
        loop.ended.wait(lock, [&loop] { return loop.running == 0; });
    }
    for (auto& e : thrown)
        if (e) std::rethrow_exception(e);
}

}  // namespace detail

int concurrency() { return detail::sanitizer_threads(); }
#else
int concurrency() {
    started();
    // An arena reports its own size even where the process-wide bound (set under a limit) is lower.
    const auto allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return std::min(tbb::this_task_arena::max_concurrency(), static_cast<int>(std::max<std::size_t>(allowed, 1)));
}
#endif

}  // namespace qrv::par
