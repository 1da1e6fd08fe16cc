// A reconstructed image series (16-bit voxels with patient geometry) and the same geometry
// without voxels.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/default_init.hpp"
#include "base/large_blocks.hpp"
#include "geometry/geometry.hpp"

namespace qrv::volume {

using geometry::Vec3;

using base::DefaultInitAllocator;

// Voxel storage: `resize(n)` leaves new voxels unset; write `resize(n, 0)` or `assign(n, 0)`
// where zeros are meant. Large blocks come from the bounded cache of freed ones.
using Voxels = std::vector<int16_t, DefaultInitAllocator<int16_t, large_blocks::Allocator<int16_t>>>;

// The geometry of a voxel lattice. Axis 0 is the column index along row_dir, axis 1 the row
// index along col_dir, axis 2 the slice index along normal.
struct Grid {
    std::string frame_of_reference_uid;
    std::array<std::size_t, 3> dims{0, 0, 0};
    Vec3 spacing{1.0, 1.0, 1.0};
    Vec3 origin{};
    Vec3 row_dir{1.0, 0.0, 0.0};
    Vec3 col_dir{0.0, 1.0, 0.0};
    Vec3 normal{0.0, 0.0, 1.0};

    // Whether both grids are the same lattice within tolerance (the frame of reference is ignored).
    bool matches(const Grid& other) const;
    // For the targets superior, anterior and right: the grid axis taken and whether it is flipped.
    std::pair<std::array<std::size_t, 3>, std::array<bool, 3>> canonical_axes() const;

    std::size_t voxel_count() const { return dims[0] * dims[1] * dims[2]; }
    // Patient position of the centre of voxel (i, j, k); fractional indices are allowed.
    Vec3 position(double i, double j, double k) const {
        return origin + row_dir * (i * spacing.x) + col_dir * (j * spacing.y) + normal * (k * spacing.z);
    }
    // Fractional voxel indices of a patient point.
    Vec3 index_of(const Vec3& p) const {
        const Vec3 d = p - origin;
        return {d.dot(row_dir) / spacing.x, d.dot(col_dir) / spacing.y, d.dot(normal) / spacing.z};
    }
};

struct Volume;

// A second copy of a volume's voxels ordered with the column index slowest (column, then slice,
// then row fastest), so that a sagittal image is whole rows read in order rather than one voxel
// from each cache line. A volume holds one slot for it, empty until asked for; a copied, moved or
// assigned volume starts with the slot empty (its voxels may change after), and the copy goes
// with the volume. Code that changes the voxels of a volume that has one drops it first
// (`Volume::drop_sagittal_copy`).
// The copy's buffer is shared: an extraction holds a reference to it for its own span (the slot's
// lock is held only to take it, never while reading), so the copy can be released from any thread
// while others read it (`release_sagittal_copy`); the last reader out frees it.
class SagittalCopy {
public:
    enum class State : int { None, Building, Ready, Skipped };

    SagittalCopy() = default;
    SagittalCopy(const SagittalCopy&) noexcept {}
    SagittalCopy& operator=(const SagittalCopy& other) noexcept {
        if (&other != this) clear();
        return *this;
    }
    ~SagittalCopy() = default;

    State state() const { return static_cast<State>(state_.load(std::memory_order_acquire)); }
    // The copy's bytes while it is ready, else 0.
    std::size_t bytes() const;

private:
    friend struct Volume;
    friend bool build_sagittal_copy(const Volume& v, std::size_t byte_limit);
    friend void start_sagittal_copy(const std::shared_ptr<const Volume>& v);
    friend bool release_sagittal_copy(const Volume& v);
    void clear() noexcept;
    // The copy for one reader while it is ready, else nothing.
    std::shared_ptr<const Voxels> take() const;
    // Ends a build: the copy becomes ready with `data`, or skipped without it, and waiters learn
    // which. A build whose slot was dropped meanwhile is discarded. Whether it became ready.
    bool publish(std::shared_ptr<const Voxels> data) const;

    mutable std::atomic<int> state_{static_cast<int>(State::None)};
    mutable std::mutex mutex_;                   // guards `data_` (the pointer, not its voxels)
    mutable std::shared_ptr<const Voxels> data_;  // set while Ready, empty otherwise
};

struct Volume {
    Voxels voxels;  // column fastest, then row, then slice
    std::string frame_of_reference_uid;
    std::array<std::size_t, 3> dims{0, 0, 0};
    Vec3 spacing{1.0, 1.0, 1.0};
    Vec3 origin{};
    Vec3 row_dir{1.0, 0.0, 0.0};
    Vec3 col_dir{0.0, 1.0, 0.0};
    Vec3 normal{0.0, 0.0, 1.0};
    int16_t min_value = 0;  // voxel units
    int16_t max_value = 0;
    // The real value of a voxel, in the modality's unit, is voxel × value_scale. It is 1 for a
    // series whose values are whole numbers that fit 16 bits (CT, most MR); for any other series
    // (PET in Bq/mL or SUV, fractional rescales) it is chosen so that the largest magnitude maps
    // to ±32767. Everything that shows or compares values in real units goes through it.
    double value_scale = 1.0;
    // Each voxel's value in the modality's unit as its file stores it, kept where the 16-bit
    // voxels at `value_scale` are coarser than a file's own step (slices whose Rescale Slopes
    // differ, as a PET's in Bq/mL do): as many values as voxels, in their order; empty otherwise,
    // when voxel × value_scale is the value. The voxels stay what planes, resampling and
    // registration read; a value read out at a voxel or written back to a file is `real_at`. Code
    // that changes the voxels clears these.
    base::UninitVector<float> real_voxels;
    // Whether the stored values are MONOCHROME1: the lowest value is meant to show white. The
    // values stay as stored (a window, a threshold or a comparison reads them as they are); a
    // display inverts its grey ramp for this volume only (`render::grey_plane` does).
    bool monochrome1 = false;
    // The slices (k) of a series with missing slices that no slice filled, ascending: they hold
    // min_value, which is no measurement. Empty when every plane holds a slice.
    std::vector<std::size_t> empty_planes;
    // The sagittal-ordered copy of the voxels, once built (see `start_sagittal_copy`):
    // `extract_slice` takes sagittal images from it when it is ready, from the voxels otherwise,
    // with the same result.
    SagittalCopy sagittal;

    // Whether slice k holds an image of the series (not a filled gap).
    bool plane_filled(std::size_t k) const { return !std::binary_search(empty_planes.begin(), empty_planes.end(), k); }

    // A voxel value (or a sample of voxel values) in the modality's unit.
    double real_value(double voxel) const { return voxel * value_scale; }

    Grid grid() const;
    // Takes the lattice of `g`, frame of reference included; voxels and values stay as they are.
    void set_grid(const Grid& g);
    // Fills `out` with one image: plane 0 axial, 1 sagittal, anything else coronal.
    void extract_slice(int plane, std::size_t index, std::vector<int16_t>& out) const;
    // Trilinear voxel value at a patient point, or nothing outside [0, n-1) on any axis (voxel
    // units: real_value gives the modality's unit).
    std::optional<float> sample_patient(const Vec3& p) const;

    int16_t at(std::size_t i, std::size_t j, std::size_t k) const { return voxels[(k * dims[1] + j) * dims[0] + i]; }
    // The value of voxel index n (column fastest) in the modality's unit: its stored value from
    // `real_voxels` when they cover the voxels, else voxel × value_scale.
    double real_at(std::size_t n) const {
        return real_voxels.size() == voxels.size() ? static_cast<double>(real_voxels[n]) : real_value(voxels[n]);
    }
    // Recomputes min_value and max_value from the voxels (both 0 for an empty volume).
    void update_range();
    // Releases the sagittal copy; for code about to change the voxels of a volume that has one.
    void drop_sagittal_copy() { sagittal.clear(); }
};

// The bytes a sagittal copy may take when no limit is given: half the memory the system reports
// available now.
std::size_t sagittal_copy_limit();

// Builds the sagittal copy of `v` here, across the pool, unless it is built or skipped already;
// waits for a build that another thread runs. Skipped, with no failure, when the copy would take
// more than `byte_limit` bytes or the system refuses the memory; the volume then keeps giving its
// sagittal images from the voxels. Whether the copy is ready on return.
bool build_sagittal_copy(const Volume& v, std::size_t byte_limit = sagittal_copy_limit());

// Starts building the sagittal copy of `v` on a background thread over the pool, once (later calls
// do nothing); a volume whose last other owner lets go meanwhile stops its build and goes at once.
// For a viewer that shows sagittal planes of a large series: until the copy is ready, the images
// come from the voxels.
void start_sagittal_copy(const std::shared_ptr<const Volume>& v);

// Releases the sagittal copy of `v` when it is ready (or takes back a skip, so that the copy may be
// asked for again): the slot returns to None at once, and the buffer is freed by whoever lets go
// of it last, this call or an extraction still reading it. A build under way is left to finish.
// Whether a copy was released.
bool release_sagittal_copy(const Volume& v);

// When a viewer's sagittal scrolling has come to pay for the copy. The copy is a second full set
// of voxels, and its build takes about as long as eighty sagittal images read from the voxels (on
// 512 × 512 × 1,200 voxels: 106 ms on 32 threads against 1.2–1.5 ms an image, 516 ms on one
// against 5.8 ms): a plane or two looked at (a phase of a 4D run shown once) never pays for it,
// a scroll through a series' hundreds of planes does. It is asked for (and built in the
// background) once `kPlanes` distinct sagittal planes of one volume have been shown. One per
// view; a view that shows another volume starts the count anew, and so does a volume whose copy
// has been released since (`SagittalUse`).
class SagittalScrolls {
public:
    static constexpr std::size_t kPlanes = 8;
    // Notes that sagittal plane `index` of `v` is shown. True once per copy of a volume: at the
    // kPlanes-th distinct plane, counted anew once the copy asked for is gone.
    bool shown(const std::shared_ptr<const Volume>& v, std::size_t index);

private:
    std::weak_ptr<const Volume> volume_;
    std::array<std::size_t, kPlanes> seen_{};
    std::size_t count_ = 0;
};

// When a viewer gives its sagittal copies back: a copy pays only while sagittal images of its
// volume are made from it, and holds as much memory as the volume itself. Once no view has made a
// sagittal image of a volume for `kIdleSeconds` (the views show other volumes, other planes, or
// rest on one image), its copy is released; scrolling on builds it again (`SagittalScrolls`), for
// about eighty planes' worth of work in the background. One per viewer, on its UI thread; times
// are seconds of any monotonic clock.
class SagittalUse {
public:
    static constexpr double kIdleSeconds = 30.0;
    // Notes that a sagittal image of `v` was made at `now`.
    void shown(const std::shared_ptr<const Volume>& v, double now);
    // Releases the copies of the volumes noted that have had no sagittal image for kIdleSeconds by
    // `now`, and forgets volumes that are gone or have no copy. The bytes released, and the
    // seconds from `now` until the next copy falls due (nothing when no copy is held).
    struct Released {
        std::size_t bytes = 0;
        std::optional<double> next_in;
    };
    Released release_idle(double now);

private:
    struct Seen {
        std::weak_ptr<const Volume> volume;
        double at = 0.0;
    };
    std::vector<Seen> seen_;
};

}  // namespace qrv::volume
