// The single-precision images a registration compares: one level of an image pyramid with its
// lattice and the list of fixed voxels that may be sampled, the pyramid itself, the sampling
// kernels (eligible voxels, reproducible random draws, dense thinning), the centres of gravity
// and the mean squared difference through a transform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "geometry/volume.hpp"
#include "registration/region.hpp"
#include "registration/transform3.hpp"

namespace qrv::registration {

// One sample of the fixed image: a patient position and its intensity.
struct Sample {
    Vec3 position;
    float value = 0.0f;
};

// A trilinear value with its gradient per mm along the patient axes.
struct ValueGrad {
    float value = 0.0f;
    Vec3 gradient;
};

// A sum of patient positions and how many were added; the caller divides.
struct PointSum {
    Vec3 sum;
    std::size_t count = 0;
    std::optional<Vec3> centre() const {
        if (count == 0) return std::nullopt;
        return sum * (1.0 / static_cast<double>(count));
    }
};

// An image's float values, shared between copies: copying an image copies no voxel, and the first
// change through a copy whose values another copy holds too gives it values of its own. So one
// converted image (a pyramid's levels) serves any number of registrations side by side, each with
// its own list of eligible voxels. Reads go through the const members; a non-const access takes
// the values over first (never in a hot loop on an image that others hold).
// Storage of `bytes` for image values: a large buffer is aligned to 2 MiB and asked to be backed
// by huge pages (far fewer page faults when it is first written); a small one comes from the heap.
// Throws std::bad_alloc when there is no memory.
void* image_storage(std::size_t bytes);
void free_image_storage(void* p, std::size_t bytes) noexcept;

// An allocator whose new values are left unwritten (default-initialised), for buffers whose every
// value is written side by side right after: the pages are first touched by the writers, not by
// one thread filling zeros ahead of them.
template <class T>
struct Unwritten {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = Unwritten<U>;
    };
    Unwritten() = default;
    template <class U>
    Unwritten(const Unwritten<U>& /*other*/) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(image_storage(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_image_storage(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const Unwritten<U>& /*other*/) const noexcept {
        return true;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        if constexpr (sizeof...(A) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

class SharedVoxels {
public:
    using Values = std::vector<float, Unwritten<float>>;

    SharedVoxels() = default;
    SharedVoxels(std::initializer_list<float> values) { hold(std::make_shared<Values>(values)); }
    SharedVoxels& operator=(std::initializer_list<float> values) {
        hold(std::make_shared<Values>(values));
        return *this;
    }
    SharedVoxels(const SharedVoxels&) = default;
    SharedVoxels& operator=(const SharedVoxels&) = default;
    SharedVoxels(SharedVoxels&& o) noexcept { swap(o); }
    SharedVoxels& operator=(SharedVoxels&& o) noexcept {
        SharedVoxels(std::move(o)).swap(*this);
        return *this;
    }
    ~SharedVoxels() = default;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const float* data() const { return data_; }
    const float& operator[](std::size_t i) const { return data_[i]; }
    const float* begin() const { return data_; }
    const float* end() const { return data_ + size_; }

    float* data() { return own().data(); }
    float& operator[](std::size_t i) { return own()[i]; }
    float* begin() { return data(); }
    float* end() { return data() + size_; }
    // n values, every one `value`, of this copy alone.
    void assign(std::size_t n, float value) { hold(std::make_shared<Values>(n, value)); }
    // n values of this copy alone, left unwritten: the caller writes every one before any is read.
    void allocate(std::size_t n) { hold(std::make_shared<Values>(n)); }
    // n values, the first kept and any new one `value`.
    void resize(std::size_t n, float value = 0.0f) {
        own().resize(n, value);
        refresh();
    }
    // Whether another copy holds the same values.
    bool shared() const { return values_ && values_.use_count() > 1; }

private:
    Values& own();
    void hold(std::shared_ptr<Values> values) {
        values_ = std::move(values);
        refresh();
    }
    void refresh() {
        data_ = values_ ? values_->data() : nullptr;
        size_ = values_ ? values_->size() : 0;
    }
    void swap(SharedVoxels& o) noexcept {
        std::swap(values_, o.values_);
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
    }
    std::shared_ptr<Values> values_;
    float* data_ = nullptr;  // values_'s, kept at hand for the reads
    std::size_t size_ = 0;
};

struct RegImage {
    SharedVoxels voxels;                  // i + nx·(j + ny·k)
    std::vector<std::uint32_t> eligible;  // voxel indices that may be sampled, increasing
    std::array<std::size_t, 3> dims{0, 0, 0};
    std::array<double, 3> spacing{1.0, 1.0, 1.0};
    Vec3 origin;
    Vec3 row{1, 0, 0}, column{0, 1, 0}, normal{0, 0, 1};

    // Every 16-bit value as the equal float, the volume's lattice, no eligible voxels.
    static RegImage from_volume(const volume::Volume& v);

    std::size_t voxel_count() const { return dims[0] * dims[1] * dims[2]; }
    // Patient position of a (fractional) voxel index.
    Vec3 position(double i, double j, double k) const {
        return origin + row * (i * spacing[0]) + column * (j * spacing[1]) + normal * (k * spacing[2]);
    }
    Vec3 position_of_index(std::size_t idx) const;

    // The next coarser level: axes of more than 7 voxels halve, every axis is smoothed by the
    // [1, 2, 1] / 4 filter (border values repeated). Needs every dimension ≥ 1.
    RegImage downsample() const;
    // The trilinear value and its gradient at a patient point; nothing unless the point's cell
    // lies wholly on the lattice (indices in [0, n − 1) on every axis). Allocates nothing.
    std::optional<ValueGrad> sample_grad(const Vec3& p) const;
    // The trilinear value alone, with the same rule and arithmetic as `sample_grad`.
    std::optional<float> sample(const Vec3& p) const;

    // Fills the eligible list: voxels with a +1 neighbour on every axis whose value is at or above
    // the threshold (never NaN) and, with a region, whose nearest region voxel is set. Empty when
    // a dimension is below 2. A band (mm) above 0 also takes every voxel (never NaN) within
    // ⌈band / spacing⌉ voxels along each axis of one at or above the threshold, so that the
    // samples reach across every edge the threshold draws.
    void prepare_sampling(float threshold, const RegionMask* region, double band_mm = 0.0);
    // (smallest, largest) eligible value; (0, 1) for an empty list.
    std::pair<float, float> eligible_range() const;
    // Eligible entries 0, k, 2k, … as (voxel centre, value); k = 0 acts as 1.
    std::vector<Sample> dense_samples(std::size_t stride) const;
    // The same eligible entries, each moved to a reproducible point within half a voxel of it on
    // every axis (drawn from the entry's position in the list and the seed; mirrored inside on the
    // lattice's low faces), with the trilinear value there. Centres above the sampling threshold
    // never see the far side of an edge, so a lattice could move edges there for free; points
    // spread to both sides of the voxel see every edge alike.
    std::vector<Sample> jittered_samples(std::size_t stride, std::uint64_t seed) const;
};

// max(levels, 1) images, coarsest first, the given one last.
std::vector<RegImage> build_pyramid(RegImage image, std::size_t levels);

// A volume's pyramid (build_pyramid of from_volume) made once for every registration of that
// volume with the same number of levels: each registration copies the levels, which share their
// values, and lists its own eligible voxels.
struct PreparedPyramid {
    std::size_t levels = 0;       // as asked
    std::vector<RegImage> pyramid;  // no eligible voxels

    static std::shared_ptr<const PreparedPyramid> of(const volume::Volume& v, std::size_t levels);
    // Whether it was made for `levels` from a volume on v's lattice (the caller vouches for the
    // values).
    bool fits(const volume::Volume& v, std::size_t levels) const;
};

// n reproducible samples over the eligible voxels, each within half a voxel of its voxel on every
// axis (as `jittered_samples`): sample t depends only on the level, t and the seed. Empty when
// the level has no eligible voxel.
std::vector<Sample> draw_samples(const RegImage& level, std::size_t n, std::uint64_t seed);

inline constexpr std::uint64_t kInitCheckSeed = 0x7f6c280beaa8e3e7ULL;
inline constexpr std::uint64_t kMsdSeed = 0x9443ec755d18e819ULL;
inline constexpr std::uint64_t kDenseSeed = 0x2545f4914f6cdd1dULL;

// The voxel centres of all voxels at or above the threshold (NaN never counts), unweighted.
PointSum center_of_gravity(const RegImage& level, float threshold);
// The Otsu threshold of a level's values (NaN never counts): the cut of a 256-bin histogram over
// the value range that best separates two classes, the image's own foreground from its own
// background. Nothing for an image of one value.
std::optional<float> otsu_threshold(const RegImage& level);
// The threshold that draws an image's own foreground: `hu_threshold` for an image in CT numbers
// (`in_hu`), else the image's Otsu threshold (another kind of image has no use for a CT number).
float foreground_threshold(const RegImage& level, bool in_hu, float hu_threshold);
// The voxel centres of the eligible voxels.
PointSum eligible_center_of_gravity(const RegImage& level);

// Mean squared difference over the samples whose point, carried by `map` (given the sample's
// index), lands inside the moving level, divided by their share of all samples (a run cannot
// gain by sliding anatomy out of the overlap); the largest finite double when none does.
double msd_of(std::span<const Sample> samples, const RegImage& moving, const std::function<Vec3(std::size_t)>& map);

// Mean squared difference over n samples (seed kMsdSeed) of the fixed level that land inside the
// moving level through the transform; the largest finite double when there is none.
double msd_value(const RegImage& fixed, const RegImage& moving, const Transform3& transform, std::size_t n);

}  // namespace qrv::registration
