// The sagittal-ordered copy of a volume: built once, in tiles across the pool, and read by
// `Volume::extract_slice` for sagittal images once it is ready.
#include <unistd.h>
#include <algorithm>

#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <system_error>

#include "base/job.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "geometry/volume.hpp"

namespace qrv::volume {

namespace {

constexpr int kNone = static_cast<int>(SagittalCopy::State::None);
constexpr int kBuilding = static_cast<int>(SagittalCopy::State::Building);
constexpr int kReady = static_cast<int>(SagittalCopy::State::Ready);
constexpr int kSkipped = static_cast<int>(SagittalCopy::State::Skipped);

// Tiles of the transpose within a slice: 32 rows of 32 columns read 32 cache lines, which stay in
// the first-level cache while each column's 32 values are written out as one line.
constexpr std::size_t kTile = 32;

// voxels[(k·ny + j)·nx + i] → copy[(i·nz + k)·ny + j], one slice a task. Stops early (leaving
// the copy unfinished) once `stop` says so; whether it ran to the end.
bool transpose(const Volume& v, int16_t* copy, const std::function<bool()>& stop) {
    const std::size_t nx = v.dims[0], ny = v.dims[1], nz = v.dims[2];
    std::atomic<bool> stopped{false};
    par::for_each_index(nz, [&](std::size_t k) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (stop && stop()) {
            stopped.store(true, std::memory_order_relaxed);
            return;
        }
        const int16_t* slice = v.voxels.data() + k * nx * ny;
        for (std::size_t j0 = 0; j0 < ny; j0 += kTile) {
            const std::size_t j1 = std::min(ny, j0 + kTile);
            for (std::size_t i0 = 0; i0 < nx; i0 += kTile) {
                const std::size_t i1 = std::min(nx, i0 + kTile);
                for (std::size_t i = i0; i < i1; ++i) {
                    int16_t* out = copy + (i * nz + k) * ny;
                    for (std::size_t j = j0; j < j1; ++j) out[j] = slice[j * nx + i];
                }
            }
        }
    });
    return !stopped.load();
}

// Fills the copy of `v` (its slot's data and state, the state claimed as Building by the caller)
// and publishes the end to readers and waiters.
bool fill(const Volume& v, Voxels& data, std::atomic<int>& state, std::size_t byte_limit,
          const std::function<bool()>& stop) {
    const std::size_t n = v.dims[0] * v.dims[1] * v.dims[2];
    bool ready = false;
    if (n > 0 && n == v.voxels.size() && n <= byte_limit / sizeof(int16_t)) {
        try {
            data.resize(n);
            ready = transpose(v, data.data(), stop);
        } catch (const std::exception&) {
            // Memory refused (the copy, or a thread or task of the pool): no copy, which readers
            // and waiters must learn rather than wait for.
            ready = false;
        }
    }
    if (!ready) Voxels().swap(data);
    state.store(ready ? kReady : kSkipped, std::memory_order_release);
    state.notify_all();
    return ready;
}

// The threads of the background copies. A program that ends while a copy is being built stops
// the copy and joins its thread here, before the pool's library is torn down under it (a detached
// thread would run on into that teardown). The pool is started first, so that its statics outlive
// the crew's.
job::Crew& copy_crew() {
    static job::Crew* crew = [] {
        (void)par::concurrency();
        static job::Crew c;
        return &c;
    }();
    return *crew;
}

}  // namespace

void SagittalCopy::clear() noexcept {
    state_.store(kNone, std::memory_order_release);
    Voxels().swap(data_);
}

std::size_t sagittal_copy_limit() try {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::size_t kib = 0;
    while (in >> key >> kib) {
        if (key == "MemAvailable:") return kib / 2 * 1024;
        in.ignore(1 << 10, '\n');
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) / 2 * static_cast<std::size_t>(page) : 0;
} catch (const std::exception&) {
    return 0;  // nothing known: no copy
}

bool build_sagittal_copy(const Volume& v, std::size_t byte_limit) {
    SagittalCopy& slot = const_cast<SagittalCopy&>(v.sagittal);
    int seen = kNone;
    if (slot.state_.compare_exchange_strong(seen, kBuilding, std::memory_order_acq_rel))
        return fill(v, slot.data_, slot.state_, byte_limit, {});
    if (seen == kBuilding) slot.state_.wait(kBuilding, std::memory_order_acquire);
    return slot.state() == SagittalCopy::State::Ready;
}

bool SagittalScrolls::shown(const std::shared_ptr<const Volume>& v, std::size_t index) {
    if (!v) return false;
    const bool same = !volume_.expired() && !volume_.owner_before(v) && !v.owner_before(volume_);
    if (!same) {
        volume_ = v;
        count_ = 0;
    }
    if (count_ >= kPlanes) return false;  // asked for already
    const auto end = seen_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (std::find(seen_.begin(), end, index) != end) return false;
    seen_[count_++] = index;
    return count_ == kPlanes;
}

void start_sagittal_copy(const std::shared_ptr<const Volume>& v) {
    if (!v) return;
    SagittalCopy& slot = const_cast<SagittalCopy&>(v->sagittal);
    int seen = kNone;
    if (slot.state_.load(std::memory_order_acquire) != kNone ||
        !slot.state_.compare_exchange_strong(seen, kBuilding, std::memory_order_acq_rel))
        return;
    std::weak_ptr<const Volume> weak = v;
    try {
        // Nobody waits for the job's value: readers look at the slot's state.
        auto job = job::Job<bool>::spawn_in(
            copy_crew(), std::make_shared<progress::Progress>(), [weak](progress::Progress& p) {
                const std::shared_ptr<const Volume> held = weak.lock();
                if (!held) return false;  // gone before the build began: nothing is left to fill
                SagittalCopy& s = const_cast<SagittalCopy&>(held->sagittal);
                return fill(*held, s.data_, s.state_, sagittal_copy_limit(),
                            [&held, &p] { return held.use_count() == 1 || p.cancelled(); });
            });
        // A crew that has stopped (the program is ending) ran nothing: no copy, for any waiter.
        std::optional<bool> value;
        if (job.try_receive(value) == job::Received::Gone) {
            int building = kBuilding;
            if (slot.state_.compare_exchange_strong(building, kSkipped, std::memory_order_acq_rel))
                slot.state_.notify_all();
        }
    } catch (const std::system_error&) {
        slot.state_.store(kSkipped, std::memory_order_release);
        slot.state_.notify_all();
    }
}

}  // namespace qrv::volume
