// The sagittal-ordered copy of a volume: built in tiles across the pool, read by
// `Volume::extract_slice` for sagittal images once it is ready, and released when a viewer stops
// using it.
#include <unistd.h>
#include <algorithm>

#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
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

// A sagittal copy of `v`, or nothing when it would take more than `byte_limit` bytes, the voxels
// do not fill the lattice, the system refuses the memory, or `stop` ended the build.
std::shared_ptr<const Voxels> fill(const Volume& v, std::size_t byte_limit, const std::function<bool()>& stop) {
    const std::size_t n = v.dims[0] * v.dims[1] * v.dims[2];
    if (n == 0 || n != v.voxels.size() || n > byte_limit / sizeof(int16_t)) return nullptr;
    try {
        auto data = std::make_shared<Voxels>();
        data->resize(n);
        if (!transpose(v, data->data(), stop)) return nullptr;
        return data;
    } catch (const std::exception&) {
        // Memory refused (the copy, or a thread or task of the pool): no copy, which readers and
        // waiters must learn rather than wait for.
        return nullptr;
    }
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
    std::shared_ptr<const Voxels> gone;  // freed after the lock, unless a reader still holds it
    const std::lock_guard lock(mutex_);
    gone.swap(data_);
    state_.store(kNone, std::memory_order_release);
}

std::shared_ptr<const Voxels> SagittalCopy::take() const {
    if (state_.load(std::memory_order_acquire) != kReady) return nullptr;
    const std::lock_guard lock(mutex_);
    return data_;
}

std::size_t SagittalCopy::bytes() const {
    const auto data = take();
    return data ? data->size() * sizeof(int16_t) : 0;
}

bool SagittalCopy::publish(std::shared_ptr<const Voxels> data) const {
    const bool ready = data != nullptr;
    {
        const std::lock_guard lock(mutex_);
        if (state_.load(std::memory_order_relaxed) != kBuilding) return false;
        if (ready) data_ = std::move(data);
        state_.store(ready ? kReady : kSkipped, std::memory_order_release);
    }
    state_.notify_all();
    return ready;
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
    int seen = kNone;
    if (v.sagittal.state_.compare_exchange_strong(seen, kBuilding, std::memory_order_acq_rel))
        return v.sagittal.publish(fill(v, byte_limit, {}));
    if (seen == kBuilding) v.sagittal.state_.wait(kBuilding, std::memory_order_acquire);
    return v.sagittal.state() == SagittalCopy::State::Ready;
}

bool release_sagittal_copy(const Volume& v) {
    const SagittalCopy& slot = v.sagittal;
    std::shared_ptr<const Voxels> gone;  // freed after the lock, unless a reader still holds it
    const std::lock_guard lock(slot.mutex_);
    const int state = slot.state_.load(std::memory_order_relaxed);
    if (state != kReady && state != kSkipped) return false;
    gone.swap(slot.data_);
    slot.state_.store(kNone, std::memory_order_release);
    return gone != nullptr;
}

bool SagittalScrolls::shown(const std::shared_ptr<const Volume>& v, std::size_t index) {
    if (!v) return false;
    const bool same = !volume_.expired() && !volume_.owner_before(v) && !v.owner_before(volume_);
    if (!same) {
        volume_ = v;
        count_ = 0;
    }
    if (count_ >= kPlanes) {
        if (v->sagittal.state() != SagittalCopy::State::None) return false;  // asked for already
        count_ = 0;  // released since: scrolling on asks for it again
    }
    const auto end = seen_.begin() + static_cast<std::ptrdiff_t>(count_);
    if (std::find(seen_.begin(), end, index) != end) return false;
    seen_[count_++] = index;
    return count_ == kPlanes;
}

void start_sagittal_copy(const std::shared_ptr<const Volume>& v) {
    if (!v) return;
    const SagittalCopy& slot = v->sagittal;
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
                return held->sagittal.publish(
                    fill(*held, sagittal_copy_limit(), [&held, &p] { return held.use_count() == 1 || p.cancelled(); }));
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

void SagittalUse::shown(const std::shared_ptr<const Volume>& v, double now) {
    if (!v) return;
    for (Seen& s : seen_)
        if (!s.volume.owner_before(v) && !v.owner_before(s.volume) && !s.volume.expired()) {
            s.at = std::max(s.at, now);
            return;
        }
    seen_.push_back({v, now});
}

SagittalUse::Released SagittalUse::release_idle(double now) {
    Released out;
    std::erase_if(seen_, [&](const Seen& s) {
        const std::shared_ptr<const Volume> v = s.volume.lock();
        if (!v) return true;
        const SagittalCopy::State state = v->sagittal.state();
        if (state == SagittalCopy::State::None) return now - s.at >= kIdleSeconds;
        const double due = s.at + kIdleSeconds - now;
        if (due > 0.0 || state == SagittalCopy::State::Building) {
            // Kept: a build is left to end, and looked at again a second later.
            const double next = std::max(due, state == SagittalCopy::State::Building ? 1.0 : 0.0);
            out.next_in = out.next_in ? std::min(*out.next_in, next) : next;
            return false;
        }
        const std::size_t bytes = v->sagittal.bytes();
        if (release_sagittal_copy(*v)) out.bytes += bytes;
        return true;
    });
    return out;
}

}  // namespace qrv::volume
