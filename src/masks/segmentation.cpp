#include "masks/segmentation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "base/par.hpp"
#include "contours/contours.hpp"

namespace qrv::segmentation {
namespace {

constexpr float kSeedTarget = 15.0f;

// ceil(130 / spacing) voxels, saturating: a spacing of 0 reaches the whole axis.
std::size_t box_reach(double spacing) {
    const double r = std::ceil(130.0 / spacing);
    if (!(r > 0.0)) return 0;
    if (r >= 1e18) return std::numeric_limits<std::size_t>::max() / 4;
    return static_cast<std::size_t>(r);
}

// How far a value departs from the seed's neighbourhood, as a factor of the step's length.
float departure(float v, float median, float inv_scale) {
    const float dev = (v - median) * inv_scale;
    return std::exp(std::min(dev * dev, 9.0f));
}

// How sharp the edge between neighbours is, as a factor of the step's length a.
float jump(float abs_difference, float a) { return std::exp(std::min(abs_difference / a / 60.0f, 9.0f)); }

}  // namespace

void GrowState::FreeDeleter::operator()(std::uint32_t* p) const { std::free(p); }

void GrowState::set_limit(std::shared_ptr<const std::vector<std::uint8_t>> limit) { limit_ = std::move(limit); }

Status GrowState::check_volume(const volume::Volume& v) const {
    std::size_t n = v.dims[0];
    if (__builtin_mul_overflow(n, v.dims[1], &n) || __builtin_mul_overflow(n, v.dims[2], &n) ||
        n > std::numeric_limits<std::uint32_t>::max())
        return fail("the {}x{}x{} volume has too many voxels for region growing", v.dims[0], v.dims[1], v.dims[2]);
    if (v.voxels.size() != n)
        return fail("the volume holds {} voxels, but its {}x{}x{} lattice has {}", v.voxels.size(), v.dims[0],
                    v.dims[1], v.dims[2], n);
    return {};
}

Status GrowState::seed(const volume::Volume& volume, const std::array<std::size_t, 3>& voxel) {
    cost_.reset();
    frontier_ = {};
    arrivals_.clear();
    selected_.clear();
    box_origin_ = {0, 0, 0};
    box_size_ = {0, 0, 0};
    lattice_ = {0, 0, 0};
    capped_ = false;
    QRV_CHECK(check_volume(volume));
    const auto& d = volume.dims;
    if (voxel[0] >= d[0] || voxel[1] >= d[1] || voxel[2] >= d[2]) return {};
    lattice_ = d;

    // Robust statistics of the 5×5×3 neighbourhood.
    std::vector<float> samples;
    samples.reserve(75);
    for (int dz = -1; dz <= 1; ++dz)
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(voxel[0]) + dx;
                const std::ptrdiff_t y = static_cast<std::ptrdiff_t>(voxel[1]) + dy;
                const std::ptrdiff_t z = static_cast<std::ptrdiff_t>(voxel[2]) + dz;
                if (x < 0 || y < 0 || z < 0 || static_cast<std::size_t>(x) >= d[0] ||
                    static_cast<std::size_t>(y) >= d[1] || static_cast<std::size_t>(z) >= d[2])
                    continue;
                samples.push_back(static_cast<float>(volume.at(x, y, z)));
            }
    std::sort(samples.begin(), samples.end());
    const std::size_t mid = samples.size() / 2;
    median_ = samples[mid];
    for (float& s : samples) s = std::abs(s - median_);
    std::sort(samples.begin(), samples.end());
    const float mad = samples[mid];
    const float sigma = std::min(std::max(1.4826f * mad, 12.0f), 150.0f);
    inv_scale_ = 1.0f / (2.5f * sigma);

    const std::array<double, 3> spacing{volume.spacing.x, volume.spacing.y, volume.spacing.z};
    for (int a = 0; a < 3; ++a) {
        const std::size_t r = box_reach(spacing[a]);
        const std::size_t low = voxel[a] > r ? voxel[a] - r : 0;
        const std::size_t high = std::min(voxel[a] + std::min(r, d[a]) + 1, d[a]);
        box_origin_[a] = low;
        box_size_[a] = high - low;
    }
    const std::size_t box = box_size_[0] * box_size_[1] * box_size_[2];
    cost_.reset(static_cast<std::uint32_t*>(std::calloc(box, sizeof(std::uint32_t))));
    if (!cost_) throw std::bad_alloc();
    const std::size_t seed_box =
        (voxel[0] - box_origin_[0]) +
        box_size_[0] * ((voxel[1] - box_origin_[1]) + box_size_[1] * (voxel[2] - box_origin_[2]));
    cost_[seed_box] = std::bit_cast<std::uint32_t>(0.0f) + 1;
    frontier_.push({std::bit_cast<std::uint32_t>(0.0f), static_cast<std::uint32_t>(seed_box)});
    QRV_CHECK(expand_until(volume, kSeedTarget));
    select(kSeedTarget);
    return {};
}

Status GrowState::set_level(const volume::Volume& volume, float level) {
    if (!cost_) return {};
    const float target = std::max(level, 0.001f) * kSeedTarget;
    QRV_CHECK(expand_until(volume, target));
    select(target);
    return {};
}

Status GrowState::expand_until(const volume::Volume& volume, float target) {
    if (!cost_) return {};
    QRV_CHECK(check_volume(volume));
    if (volume.dims != lattice_)
        return fail("the volume's {}x{}x{} lattice is not the {}x{}x{} lattice the region was seeded on",
                    volume.dims[0], volume.dims[1], volume.dims[2], lattice_[0], lattice_[1], lattice_[2]);
    const std::size_t bx = box_size_[0], by = box_size_[1], bz = box_size_[2], bplane = bx * by;
    const std::size_t nx = lattice_[0], nplane = lattice_[0] * lattice_[1];
    const std::array<float, 3> step{static_cast<float>(volume.spacing.x), static_cast<float>(volume.spacing.y),
                                    static_cast<float>(volume.spacing.z)};
    const std::int16_t* vox = volume.voxels.data();
    const std::vector<std::uint8_t>* limit = limit_.get();
    const std::size_t origin_index = box_origin_[0] + nx * box_origin_[1] + nplane * box_origin_[2];
    std::uint32_t* cost_bits = cost_.get();
    auto cost = [cost_bits](std::size_t b) {
        const std::uint32_t raw = cost_bits[b];
        return raw == 0 ? std::numeric_limits<float>::infinity() : std::bit_cast<float>(raw - 1);
    };
    while (!frontier_.empty()) {
        const auto [bits, b] = frontier_.top();
        const float c = std::bit_cast<float>(bits);
        if (c > target) break;
        if (arrivals_.size() >= kMaxArrivals) {
            capped_ = true;
            break;
        }
        frontier_.pop();
        if (c > cost(b)) continue;  // superseded by a cheaper entry
        const std::size_t lx = b % bx, ly = (b / bx) % by, lz = b / bplane;
        const std::size_t vi = origin_index + lx + nx * ly + nplane * lz;
        arrivals_.emplace_back(c, static_cast<std::uint32_t>(vi));
        const float u = static_cast<float>(vox[vi]);
        auto step_to = [&](bool inside, std::size_t nb, std::ptrdiff_t dv, int axis) {
            if (!inside) return;
            const std::size_t nvi = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(vi) + dv);
            if (limit && (nvi >= limit->size() || (*limit)[nvi] == 0)) return;
            const float known = cost(nb);
            if (c >= known) return;
            const float v = static_cast<float>(vox[nvi]);
            const float a = step[axis];
            const float A = departure(v, median_, inv_scale_);
            const float B = jump(std::abs(v - u), a);
            const float cand = c + a * (A + B - 1.0f);
            if (cand < known) {
                cost_bits[nb] = std::bit_cast<std::uint32_t>(cand) + 1;
                frontier_.push({std::bit_cast<std::uint32_t>(cand), static_cast<std::uint32_t>(nb)});
            }
        };
        const std::ptrdiff_t sx = 1, sy = static_cast<std::ptrdiff_t>(nx), sz = static_cast<std::ptrdiff_t>(nplane);
        step_to(lx > 0, b - 1, -sx, 0);
        step_to(lx + 1 < bx, b + 1, sx, 0);
        step_to(ly > 0, b - bx, -sy, 1);
        step_to(ly + 1 < by, b + bx, sy, 1);
        step_to(lz > 0, b - bplane, -sz, 2);
        step_to(lz + 1 < bz, b + bplane, sz, 2);
    }
    return {};
}

void GrowState::select(float target) {
    const auto end = std::upper_bound(arrivals_.begin(), arrivals_.end(), target,
                                      [](float t, const std::pair<float, std::uint32_t>& a) { return t < a.first; });
    selected_.resize(static_cast<std::size_t>(end - arrivals_.begin()));
    for (std::size_t i = 0; i < selected_.size(); ++i) selected_[i] = arrivals_[i].second;
}

void GrowState::release() {
    cost_.reset();
    frontier_ = {};
    std::vector<std::pair<float, std::uint32_t>>().swap(arrivals_);
    std::vector<std::uint32_t>().swap(selected_);
    capped_ = false;
}

// =============================================================================================
// Editable segments
// =============================================================================================

namespace {

std::size_t lattice_size(const Dims& d) { return d[0] * d[1] * d[2]; }

}  // namespace

Segmentation Segmentation::from_mask(std::string name, Color color, Dims dims, std::vector<std::uint8_t> mask) {
    Segmentation s;
    s.name = std::move(name);
    s.color = color;
    s.dims_ = dims;
    mask.resize(lattice_size(dims), 0);
    const morphology::Extent e = morphology::mask_extent(mask, dims);
    s.extent_ = e.box;
    s.voxel_count_ = e.count;
    s.mask_ = std::move(mask);
    return s;
}

std::vector<Segmentation> Segmentation::from_label_map_many(Dims dims, std::span<const std::uint8_t> labels,
                                                            std::span<const LabelClass> classes) {
    const std::size_t n = lattice_size(dims);
    // Label value → class; a later class of the same label takes the entry.
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::array<std::size_t, 256> table;
    table.fill(kNone);
    for (std::size_t k = 0; k < classes.size(); ++k) table[classes[k].label] = k;

    std::vector<Segmentation> out;
    out.reserve(classes.size());
    for (const auto& c : classes) out.push_back(from_mask(c.name, c.color, dims, std::vector<std::uint8_t>(n, 0)));
    if (n == 0) return out;

    const std::size_t nx = dims[0], ny = dims[1];
    const std::size_t used = std::min(labels.size(), n);
    for (std::size_t row = 0; row * nx < used; ++row) {
        const std::size_t y = row % ny, z = row / ny, begin = row * nx, end = std::min(begin + nx, used);
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t k = table[labels[i]];
            if (k == kNone) continue;
            Segmentation& s = out[k];
            s.mask_[i] = 1;
            ++s.voxel_count_;
            s.grow_extent(i - begin, y, z);
        }
    }
    return out;
}

Segmentation Segmentation::from_label_map(std::string name, Color color, Dims dims,
                                          std::span<const std::uint8_t> labels, std::uint8_t label) {
    const LabelClass c{label, std::move(name), color};
    return std::move(from_label_map_many(dims, labels, std::span<const LabelClass>(&c, 1)).front());
}

void Segmentation::grow_extent(std::size_t x, std::size_t y, std::size_t z) {
    if (!extent_) {
        extent_ = Box{{x, y, z}, {x, y, z}};
        return;
    }
    auto& [lo, hi] = *extent_;
    const std::size_t v[3] = {x, y, z};
    for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], v[a]);
        hi[a] = std::max(hi[a], v[a]);
    }
}

void Segmentation::grow_extent_index(std::size_t i) {
    const std::size_t nx = dims_[0], ny = dims_[1];
    grow_extent(i % nx, (i / nx) % ny, i / (nx * ny));
}

void Segmentation::add_voxels(std::span<const std::uint32_t> indices) {
    const std::size_t n = mask_.size();
    for (std::uint32_t i : indices)
        if (i >= n) return;
    bool changed = false;
    for (std::uint32_t i : indices) {
        if (mask_[i]) continue;
        stroke_.push_back({i, 0});
        mask_[i] = 1;
        ++voxel_count_;
        grow_extent_index(i);
        changed = true;
    }
    if (changed) ++revision_;
}

void Segmentation::paint_capsule(const volume::Volume& volume, const std::array<double, 3>& p0,
                                 const std::array<double, 3>& p1, bool erase, std::uint8_t orientation,
                                 double radius_mm, std::size_t slice) {
    const double sp[3] = {volume.spacing.x, volume.spacing.y, volume.spacing.z};
    const double r = std::max(radius_mm, 0.01);
    if (!std::isfinite(r)) return;

    // The box of voxels the capsule can reach, axis by axis, clipped to the lattice.
    std::size_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
        const double reach = r / sp[a];
        const double l = std::floor(std::min(p0[a], p1[a]) - reach);
        const double h = std::ceil(std::max(p0[a], p1[a]) + reach);
        if (!std::isfinite(l) || !std::isfinite(h)) return;
        const double n = static_cast<double>(dims_[a]);
        if (dims_[a] == 0 || h < 0.0 || l > n - 1.0) return;
        lo[a] = l < 0.0 ? 0 : static_cast<std::size_t>(l);
        hi[a] = h > n - 1.0 ? dims_[a] - 1 : static_cast<std::size_t>(h);
    }
    // Confinement to one slice of a view: 0 axial (z), 1 a column (x), 2 a row (y).
    const int fixed = orientation == 0 ? 2 : orientation == 1 ? 0 : orientation == 2 ? 1 : -1;
    if (fixed >= 0) lo[fixed] = hi[fixed] = std::min(slice, dims_[fixed] - 1);

    const double d[3] = {(p1[0] - p0[0]) * sp[0], (p1[1] - p0[1]) * sp[1], (p1[2] - p0[2]) * sp[2]};
    const double l2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double r2 = r * r;
    const std::uint8_t v = erase ? 0 : 1;
    const std::size_t nx = dims_[0], ny = dims_[1];
    bool changed = false;
    for (std::size_t z = lo[2]; z <= hi[2]; ++z)
        for (std::size_t y = lo[1]; y <= hi[1]; ++y)
            for (std::size_t x = lo[0]; x <= hi[0]; ++x) {
                double q[3] = {(double(x) - p0[0]) * sp[0], (double(y) - p0[1]) * sp[1], (double(z) - p0[2]) * sp[2]};
                if (l2 > 1e-12) {
                    const double t = std::clamp((q[0] * d[0] + q[1] * d[1] + q[2] * d[2]) / l2, 0.0, 1.0);
                    for (int a = 0; a < 3; ++a) q[a] -= t * d[a];
                }
                if (q[0] * q[0] + q[1] * q[1] + q[2] * q[2] > r2) continue;
                const std::size_t i = x + nx * (y + ny * z);
                const std::uint8_t old = mask_[i];
                if (old == v) continue;
                stroke_.push_back({static_cast<std::uint32_t>(i), old});
                mask_[i] = v;
                // Counted by set-ness, so a stray byte other than 1 keeps the count honest.
                if (old == 0)
                    ++voxel_count_;
                else if (v == 0)
                    --voxel_count_;
                grow_extent(x, y, z);
                changed = true;
            }
    if (changed) ++revision_;
}

void Segmentation::push_undo(Stroke stroke) {
    undo_stack_.push_back(std::move(stroke));
    if (undo_stack_.size() > kMaxUndo) undo_stack_.erase(undo_stack_.begin());
}

void Segmentation::end_stroke() {
    if (stroke_.empty()) return;
    push_undo(std::move(stroke_));
    stroke_ = {};
}

void Segmentation::replace_mask(std::vector<std::uint8_t> new_mask) {
    const std::size_t n = mask_.size();
    new_mask.resize(n, 0);
    end_stroke();
    const std::size_t limit = std::max<std::size_t>(n / 5, 4096);

    // The differences in index order, up to the limit; one more marks the change as too large.
    Stroke diff;
    bool too_large = false;
    const std::uint8_t* a = mask_.data();
    const std::uint8_t* b = new_mask.data();
    for (std::size_t i = 0; i < n;) {
        const std::size_t j = static_cast<std::size_t>(std::mismatch(a + i, a + n, b + i).first - a);
        if (j >= n) break;
        if (diff.size() == limit) {
            too_large = true;
            break;
        }
        diff.push_back({static_cast<std::uint32_t>(j), a[j]});
        i = j + 1;
    }
    if (diff.empty() && !too_large) return;

    mask_ = std::move(new_mask);
    const morphology::Extent e = morphology::mask_extent(mask_, dims_);
    extent_ = e.box;
    voxel_count_ = e.count;
    ++revision_;
    if (too_large)
        undo_stack_.clear();
    else
        push_undo(std::move(diff));
}

bool Segmentation::undo_last() {
    end_stroke();
    if (undo_stack_.empty()) return false;
    const Stroke last = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    const std::size_t n = mask_.size();
    for (auto it = last.rbegin(); it != last.rend(); ++it) {
        const std::size_t i = it->index;
        if (i >= n || mask_[i] == it->previous) continue;
        const bool was = mask_[i] != 0, will = it->previous != 0;
        if (will && !was) ++voxel_count_;
        if (was && !will) --voxel_count_;
        mask_[i] = it->previous;
        if (will) grow_extent_index(i);
    }
    ++revision_;
    return true;
}

std::optional<MeshGrid> Segmentation::mesh_grid() const {
    if (!extent_ || voxel_count_ == 0) return std::nullopt;
    const auto& [lo, hi] = *extent_;
    const std::size_t e[3] = {hi[0] - lo[0] + 1, hi[1] - lo[1] + 1, hi[2] - lo[2] + 1};
    MeshGrid g;
    for (std::size_t s = 1;; ++s) {
        const std::size_t c[3] = {(e[0] + s - 1) / s + 2, (e[1] + s - 1) / s + 2, (e[2] + s - 1) / s + 2};
        if (c[0] * c[1] * c[2] <= MeshGrid::kMaxCells) {
            g.step = s;
            g.cell_dims = {c[0], c[1], c[2]};
            break;
        }
    }
    g.first_voxel = lo;
    const std::size_t s = g.step, cx = g.cell_dims[0], cy = g.cell_dims[1], cz = g.cell_dims[2];
    g.cells.assign(cx * cy * cz, 0);
    const std::size_t nx = dims_[0], ny = dims_[1];
    const std::uint8_t* m = mask_.data();
    // One task per plane of interior cells; each writes only its own plane.
    par::for_each_index(cz - 2, [&](std::size_t kk) {
        const std::size_t k = kk + 1;
        const std::size_t z0 = lo[2] + (k - 1) * s, z1 = std::min(lo[2] + k * s, hi[2] + 1);
        for (std::size_t j = 1; j + 1 < cy; ++j) {
            const std::size_t y0 = lo[1] + (j - 1) * s, y1 = std::min(lo[1] + j * s, hi[1] + 1);
            for (std::size_t i = 1; i + 1 < cx; ++i) {
                const std::size_t x0 = lo[0] + (i - 1) * s, x1 = std::min(lo[0] + i * s, hi[0] + 1);
                bool any = false;
                for (std::size_t z = z0; z < z1 && !any; ++z)
                    for (std::size_t y = y0; y < y1 && !any; ++y) {
                        const std::uint8_t* row = m + nx * (y + ny * z);
                        for (std::size_t x = x0; x < x1; ++x)
                            if (row[x]) {
                                any = true;
                                break;
                            }
                    }
                if (any) g.cells[i + cx * (j + cy * k)] = 1;
            }
        }
    });
    return g;
}

// =============================================================================================
// Slice overlay
// =============================================================================================

void overlay_slice(std::span<const std::uint8_t> mask, const Dims& dims, std::uint8_t orientation, std::size_t index,
                   Color rgb, std::uint8_t alpha, std::span<std::uint32_t> pixels) {
    const std::size_t nx = dims[0], ny = dims[1], nz = dims[2];
    // Premultiplied colour, the bytes red, green, blue, alpha in memory order.
    std::uint8_t bytes[4] = {0, 0, 0, 0};
    if (alpha != 0) {
        for (int c = 0; c < 3; ++c) bytes[c] = static_cast<std::uint8_t>((rgb[c] * alpha + 127) / 255);
        bytes[3] = alpha;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, 4);

    if (nz == 0) return;
    const std::size_t plane = nx * ny;
    if (orientation == 0) {
        const std::size_t z = std::min(index, nz - 1);
        if (plane == 0 || mask.size() < (z + 1) * plane) return;
        const std::uint8_t* m = mask.data() + z * plane;
        const std::size_t count = std::min(plane, pixels.size());
        for (std::size_t p = 0; p < count; ++p)
            if (m[p]) pixels[p] = value;
        return;
    }
    // The reformatted pictures: width along y (orientation 1) or x, height along z, top row last.
    const bool column = orientation == 1;
    const std::size_t width = column ? ny : nx;
    if (width == 0 || pixels.size() > width * nz || mask.size() < plane * nz) return;
    const std::size_t fixed = column ? std::min(index, nx - 1) : std::min(index, ny - 1);
    for (std::size_t p = 0; p < pixels.size(); ++p) {
        const std::size_t c = p % width, r = p / width, z = nz - 1 - r;
        const std::size_t i = column ? fixed + nx * (c + ny * z) : c + nx * (fixed + ny * z);
        if (mask[i]) pixels[p] = value;
    }
}

// ---- conversion between contours and masks ------------------------------------------------------

rtstruct::Roi mask_to_roi(const Segmentation& segmentation, const volume::Grid& grid, std::int32_t number) {
    rtstruct::Roi roi;
    roi.name = segmentation.name;
    roi.interpreted_type = "ORGAN";
    roi.number = number;
    roi.color = segmentation.color;
    const auto& extent = segmentation.extent();
    if (!extent) return roi;
    const auto [lo, hi] = *extent;
    const Dims& d = segmentation.dims();
    const std::uint8_t* m = segmentation.mask().data();
    // A field over the extent's x and y range only: outlines keep their order, shifted by its corner.
    const std::size_t w = hi[0] - lo[0] + 1, h = hi[1] - lo[1] + 1;
    const auto ou = static_cast<double>(lo[0]), ov = static_cast<double>(lo[1]);
    auto per_slice = par::map_index(hi[2] - lo[2] + 1, [&](std::size_t s) {
        const std::size_t z = lo[2] + s;
        std::vector<rtstruct::Contour> out;
        contours::PaddedField field(w, h);
        bool any = false;
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t* row = m + lo[0] + d[0] * (lo[1] + y + d[1] * z);
            for (std::size_t x = 0; x < w; ++x)
                if (row[x]) {
                    field.at(x, y) = 1.0f;
                    any = true;
                }
        }
        if (!any) return out;
        for (const contours::Outline& outline : field.trace_voxels()) {
            rtstruct::Contour c;
            c.geometric_type = "CLOSED_PLANAR";
            c.points.reserve(outline.size());
            for (const contours::PointF& p : outline)
                c.points.push_back(grid.position(static_cast<double>(p.x) + ou, static_cast<double>(p.y) + ov,
                                                 static_cast<double>(z)));
            out.push_back(std::move(c));
        }
        return out;
    });
    for (auto& slice : per_slice)
        for (auto& c : slice) roi.contours.push_back(std::move(c));
    return roi;
}

namespace {

struct UV {
    double u = 0, v = 0;
};

}  // namespace

namespace {

// Where a contour's plane lies along its own normal (Newell's, turned towards the lattice's
// `normal`), in mm; along `normal` itself when its points span no plane.
double plane_offset(const std::vector<geometry::Vec3>& points, const geometry::Vec3& normal) {
    geometry::Vec3 mean{0.0, 0.0, 0.0}, n{0.0, 0.0, 0.0};
    for (const geometry::Vec3& p : points) mean = mean + p;
    mean = mean / static_cast<double>(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const geometry::Vec3 a = points[i] - mean;
        const geometry::Vec3 b = points[i + 1 == points.size() ? 0 : i + 1] - mean;
        n = n + geometry::Vec3{(a.y - b.y) * (a.z + b.z), (a.z - b.z) * (a.x + b.x), (a.x - b.x) * (a.y + b.y)};
    }
    const double len = n.length();
    if (!(len > 1e-9) || !std::isfinite(len)) return mean.dot(normal);
    n = n / len;
    return n.dot(normal) < 0.0 ? -n.dot(mean) : n.dot(mean);
}

// The loops of the contours of one plane (their own planes within a quarter of a millimetre, or of
// a slice, of each other) whose mean positions along the normal round to one slice, in voxel
// coordinates: `slice` is that rounded position and `level` the mean of the contours' own
// positions (fractional slice indices).
// The rows and columns a plane's loops reach, and their edge count.
struct Reach {
    double vmin = std::numeric_limits<double>::infinity(), vmax = -std::numeric_limits<double>::infinity();
    double umin = std::numeric_limits<double>::infinity(), umax = -std::numeric_limits<double>::infinity();
    std::size_t edges = 0;

    void merge(const Reach& b) {
        edges += b.edges;
        vmin = std::min(vmin, b.vmin), vmax = std::max(vmax, b.vmax);
        umin = std::min(umin, b.umin), umax = std::max(umax, b.umax);
    }
    void add(const std::vector<UV>& loop) {
        edges += loop.size();
        for (const UV& p : loop) {
            vmin = std::min(vmin, p.v);
            vmax = std::max(vmax, p.v);
            umin = std::min(umin, p.u);
            umax = std::max(umax, p.u);
        }
    }
};

struct ContourPlane {
    double slice = 0.0;
    double level = 0.0;
    double offset = 0.0;  // mm, the plane's place along its contours' own normal
    std::vector<std::vector<UV>> loops;
    std::vector<std::size_t> contours;  // the structure's contours that gave the loops
    Reach reach;                        // of its loops (none found without them)
};

// What `contour_planes` keeps of each plane's loops: the loops, their reach only, or neither.
enum class Loops { Kept, Reach, None };

// A contour's points in the lattice's voxel coordinates, into `mapped`, and the sum of their slice
// positions; nothing when a point has no finite place.
std::optional<double> map_contour(const volume::Grid& grid, const rtstruct::Contour& contour,
                                  std::vector<geometry::Vec3>& mapped) {
    mapped.clear();
    mapped.reserve(contour.points.size());
    double wsum = 0.0;
    bool finite = true;
    for (const geometry::Vec3& p : contour.points) {
        const geometry::Vec3 q = grid.index_of(p);
        finite = finite && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z);
        wsum += q.z;
        mapped.push_back(q);
    }
    if (!finite) return std::nullopt;
    return wsum;
}

// Appends the simple loops a mapped contour splits into, in their (column, row) coordinates,
// leaving out those that enclose no area.
void add_loops(const std::vector<geometry::Vec3>& mapped, std::vector<std::vector<UV>>& loops) {
    for (const auto& loop : contours::simple_loops(mapped)) {
        double twice = 0.0;
        for (std::size_t i = 0; i < loop.size(); ++i) {
            const auto& a = loop[i];
            const auto& b = loop[(i + 1) % loop.size()];
            twice += a.x * b.y - b.x * a.y;
        }
        if (!(std::abs(0.5 * twice) > 1e-6)) continue;
        std::vector<UV> ring;
        ring.reserve(loop.size());
        for (const auto& p : loop) ring.push_back({p.x, p.y});
        loops.push_back(std::move(ring));
    }
}

// Joins the planes (sorted) that round to one slice and lie closer to each other than half the
// contouring's step, the least distance between planes of neighbouring slices: they are one
// drawing of that slice (a second lesion, or a hole, whose points were placed a little off it),
// and their loops fill it together by the even-odd rule. Planes drawn finer than the slices lie a
// step apart and stay planes of their own.
void join_slice_mates(std::vector<ContourPlane>& planes) {
    double step = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i + 1 < planes.size(); ++i)
        if (planes[i + 1].slice != planes[i].slice) step = std::min(step, planes[i + 1].level - planes[i].level);
    std::vector<ContourPlane> out;
    out.reserve(planes.size());
    double previous = 0.0;
    for (ContourPlane& p : planes) {
        const double level = p.level;
        if (!out.empty() && out.back().slice == p.slice && level - previous < 0.5 * step) {
            ContourPlane& into = out.back();
            const auto a = static_cast<double>(into.contours.size()), b = static_cast<double>(p.contours.size());
            into.level = (into.level * a + p.level * b) / (a + b);
            for (auto& loop : p.loops) into.loops.push_back(std::move(loop));
            into.contours.insert(into.contours.end(), p.contours.begin(), p.contours.end());
            into.reach.merge(p.reach);
        } else {
            out.push_back(std::move(p));
        }
        previous = level;
    }
    planes = std::move(out);
}

// The contour planes of a structure, ascending along the normal; with `Loops::Reach`, each plane's
// loops are measured and not kept; with `Loops::None`, each plane's contours and level only.
std::vector<ContourPlane> contour_planes(const volume::Grid& grid, const rtstruct::Roi& roi, Loops keep = Loops::Kept) {
    std::vector<ContourPlane> planes;
    std::vector<std::size_t> counts;
    // A rounded slice position to the planes that round to it: contours drawn on planes closer
    // together than the lattice's slices are planes of their own, not loops filled together.
    std::unordered_map<double, std::vector<std::size_t>> index;
    const double same_plane = std::min(0.25, 0.25 * grid.spacing.z);
    std::vector<geometry::Vec3> mapped;
    // Contour ci, at `level` and `offset`, joins the plane of its rounded slice that lies where it does.
    const auto join = [&](double slice, double level, double offset, std::size_t ci) -> ContourPlane& {
        std::vector<std::size_t>& here = index[slice];
        auto it = std::find_if(here.begin(), here.end(),
                               [&](std::size_t p) { return std::abs(planes[p].offset - offset) <= same_plane; });
        if (it == here.end()) {
            here.push_back(planes.size());
            planes.push_back({slice, 0.0, offset, {}, {}, {}});
            counts.push_back(0);
            it = std::prev(here.end());
        }
        ContourPlane& plane = planes[*it];
        plane.level += level;
        ++counts[*it];
        plane.contours.push_back(ci);
        return plane;
    };
    for (std::size_t ci = 0; ci < roi.contours.size(); ++ci) {
        const rtstruct::Contour& contour = roi.contours[ci];
        if (contour.geometric_type == "POINT" || contour.points.size() < 3) continue;
        const double offset = plane_offset(contour.points, grid.normal);
        const auto wsum = map_contour(grid, contour, mapped);
        // A point that cannot be placed leaves the whole contour without a slice.
        if (!wsum) continue;
        const double level = *wsum / static_cast<double>(mapped.size());
        const double slice = std::round(level);
        if (!std::isfinite(slice)) continue;
        // The loops' signed areas add up to the contour's own: one that exceeds the smallest
        // area kept times the most loops a contour of n points splits into (n²) keeps a loop.
        if (keep == Loops::None) {
            double twice = 0.0;
            for (std::size_t i = 0; i < mapped.size(); ++i) {
                const auto& a = mapped[i];
                const auto& b = mapped[(i + 1) % mapped.size()];
                twice += a.x * b.y - b.x * a.y;
            }
            const auto n = static_cast<double>(mapped.size());
            if (std::abs(0.5 * twice) > 2e-6 * n * n) {
                join(slice, level, offset, ci);
                continue;
            }
        }
        std::vector<std::vector<UV>> loops;
        add_loops(mapped, loops);
        if (loops.empty()) continue;
        ContourPlane& plane = join(slice, level, offset, ci);
        for (auto& loop : loops) {
            plane.reach.add(loop);
            if (keep == Loops::Kept) plane.loops.push_back(std::move(loop));
        }
    }
    for (std::size_t i = 0; i < planes.size(); ++i) planes[i].level /= static_cast<double>(counts[i]);
    std::sort(planes.begin(), planes.end(), [](const ContourPlane& a, const ContourPlane& b) {
        return a.slice != b.slice ? a.slice < b.slice : a.level < b.level;
    });
    join_slice_mates(planes);
    return planes;
}

// For every slice of the lattice, the contour plane that stands for it (none: `planes.size()`).
// A plane fills the slice it rounds to, and the slab the contouring gives it: the other slices
// whose centres lie from half the distance to the plane below up to half the distance to the
// plane above. The contouring's step is the smallest distance between neighbouring planes; a
// gap of more than one and a half steps has no neighbour across it, and the plane then covers
// half a step on that side, as the ends of the stack do. A structure with two contoured slices
// next to each other is thus filled on its contoured slices only, and a lone plane fills its own
// slice only.
// As `slabs`, for the slices zlo <= k < zhi of the lattice continued past its ends (index k - zlo).
std::vector<std::size_t> slabs_in(const std::vector<ContourPlane>& planes, std::ptrdiff_t zlo, std::ptrdiff_t zhi) {
    const std::size_t none = planes.size();
    std::vector<std::size_t> covering(static_cast<std::size_t>(zhi - zlo), none);
    const double bottom = static_cast<double>(zlo);
    const double top = static_cast<double>(zhi);
    const auto at = [&](double k) -> std::size_t& { return covering[static_cast<std::size_t>(k - bottom)]; };
    // Of the planes rounding to one slice, the nearest to its centre fills it.
    for (std::size_t p = 0; p < planes.size(); ++p) {
        if (!(planes[p].slice >= bottom && planes[p].slice < top)) continue;
        std::size_t& c = at(planes[p].slice);
        if (c == none || std::abs(planes[p].level - planes[p].slice) < std::abs(planes[c].level - planes[c].slice))
            c = p;
    }
    if (planes.size() < 2) return covering;
    std::vector<double> gaps(planes.size() - 1);
    for (std::size_t i = 0; i + 1 < planes.size(); ++i) gaps[i] = planes[i + 1].level - planes[i].level;
    const double step = *std::min_element(gaps.begin(), gaps.end());
    const auto half = [&](std::size_t gap) { return gaps[gap] <= 1.5 * step ? 0.5 * gaps[gap] : 0.5 * step; };
    for (std::size_t p = 0; p < planes.size(); ++p) {
        const double level = planes[p].level;
        const double lo = level - (p > 0 ? half(p - 1) : 0.5 * step);
        const double hi = level + (p + 1 < planes.size() ? half(p) : 0.5 * step);
        // The slices k with lo <= k < hi within the lattice that no plane fills as its own; a
        // centre half way between two planes (within rounding) goes to the upper one.
        constexpr double kEps = 1e-6;
        const double first = std::max(std::ceil(lo - kEps), bottom);
        const double end = std::min(std::ceil(hi - kEps), top);
        for (double k = first; k < end; k += 1.0) {
            std::size_t& c = at(k);
            if (c == none) c = p;
        }
    }
    return covering;
}

std::vector<std::size_t> slabs(const std::vector<ContourPlane>& planes, std::size_t nz) {
    return slabs_in(planes, 0, static_cast<std::ptrdiff_t>(nz));
}

// The spans of one row of a plane's loops by the even-odd rule, clipped to columns [x_lo, x_hi]:
// calls `span(x0, x1)` for each, both ends included. `crossings` is scratch.
template <class Span>
void row_spans(const std::vector<std::vector<UV>>& loops, double yd, double x_lo, double x_hi,
               std::vector<double>& crossings, Span&& span) {
    crossings.clear();
    for (const auto& loop : loops)
        for (std::size_t i = 0; i < loop.size(); ++i) {
            const UV& a = loop[i];
            const UV& b = loop[i + 1 == loop.size() ? 0 : i + 1];
            if ((a.v <= yd) == (b.v <= yd)) continue;
            // Coordinates near the limits of a double can overflow to NaN; such a
            // crossing has no place in the sorted row.
            const double u = a.u + (b.u - a.u) * (yd - a.v) / (b.v - a.v);
            if (!std::isnan(u)) crossings.push_back(u);
        }
    if (crossings.size() < 2) return;
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
        const double x0 = std::max(std::ceil(crossings[k]), x_lo);
        const double x1 = std::min(std::floor(crossings[k + 1]), x_hi);
        if (!(x0 <= x1)) continue;
        span(x0, x1);
    }
}

}  // namespace

ContourLayout contour_layout(const volume::Grid& grid, const rtstruct::Roi& roi) {
    ContourLayout out;
    std::vector<ContourPlane> planes = contour_planes(grid, roi, Loops::None);
    out.covering = slabs(planes, grid.dims[2]);
    out.planes.reserve(planes.size());
    for (ContourPlane& p : planes) out.planes.push_back(std::move(p.contours));
    return out;
}

std::optional<std::vector<std::uint8_t>> rasterize_roi(const volume::Grid& grid, const rtstruct::Roi& roi) {
    const std::size_t nx = grid.dims[0], ny = grid.dims[1], nz = grid.dims[2];
    const auto total = morphology::voxel_count(grid.dims);
    if (!total || *total == 0) return std::nullopt;

    const std::vector<ContourPlane> planes = contour_planes(grid, roi);
    if (planes.empty()) return std::nullopt;
    const std::vector<std::size_t> covering = slabs(planes, nz);

    std::vector<std::uint8_t> mask(*total, 0);
    std::vector<std::uint8_t> filled(nz, 0);
    const double last_x = static_cast<double>(nx - 1), last_y = static_cast<double>(ny - 1);
    // Slices write disjoint planes of the mask.
    par::for_each_index(nz, [&](std::size_t z) {
        if (covering[z] == planes.size()) return;
        const auto& loops = planes[covering[z]].loops;
        const Reach& r = planes[covering[z]].reach;
        const double first = std::max(std::floor(r.vmin), 0.0), last = std::min(std::ceil(r.vmax), last_y);
        if (!(first <= last)) return;
        std::vector<double> crossings;
        crossings.reserve(r.edges);
        std::uint8_t* plane = mask.data() + nx * ny * z;
        for (auto y = static_cast<std::size_t>(first); y <= static_cast<std::size_t>(last); ++y) {
            std::uint8_t* row = plane + nx * y;
            row_spans(loops, static_cast<double>(y), 0.0, last_x, crossings, [&](double x0, double x1) {
                std::fill(row + static_cast<std::size_t>(x0), row + static_cast<std::size_t>(x1) + 1, std::uint8_t{1});
                filled[z] = 1;
            });
        }
    });
    if (std::none_of(filled.begin(), filled.end(), [](std::uint8_t f) { return f != 0; })) return std::nullopt;
    return mask;
}

struct RoiFill::Planes {
    // The structure and lattice the planes were found on: a slice's loops are made again from
    // them when it is filled, so that a prepared fill holds no copy of the structure's points.
    const rtstruct::Roi* roi = nullptr;
    volume::Grid grid;
    std::vector<ContourPlane> planes;  // without their loops
    std::vector<std::size_t> covering;  // index k - zlo
    std::ptrdiff_t zlo = 0;
};

std::optional<RoiFill> RoiFill::prepare(const volume::Grid& grid, const rtstruct::Roi& roi, Extent extent) {
    const bool beyond = extent == Extent::Beyond, in_plane = extent != Extent::Lattice;
    const auto total = morphology::voxel_count(grid.dims);
    if (!total || *total == 0) return std::nullopt;
    auto p = std::make_shared<Planes>();
    p->planes = contour_planes(grid, roi, Loops::Reach);
    if (p->planes.empty()) return std::nullopt;
    std::array<std::ptrdiff_t, 3> n{};
    for (std::size_t d = 0; d < 3; ++d) n[d] = static_cast<std::ptrdiff_t>(grid.dims[d]);
    // The lattice, or the lattice continued by its own size each way.
    std::array<double, 3> floor_at{}, ceil_at{};
    for (std::size_t d = 0; d < 3; ++d) {
        const bool past = d < 2 ? in_plane : beyond;
        floor_at[d] = past ? -static_cast<double>(n[d]) : 0.0;
        ceil_at[d] = static_cast<double>(past ? 2 * n[d] - 1 : n[d] - 1);
    }
    RoiFill f;
    double zlo = 0.0, zhi = static_cast<double>(n[2]);
    if (beyond) {
        // Wide enough for the half steps the stack's ends and gaps reach.
        double step = 1.0;
        for (std::size_t i = 0; i + 1 < p->planes.size(); ++i)
            step = std::max(step, p->planes[i + 1].level - p->planes[i].level);
        const double reach = std::ceil(0.5 * step) + 1.0;
        zlo = std::floor(p->planes.front().level - reach);
        zhi = std::ceil(p->planes.back().level + reach) + 1.0;
        if (zlo < floor_at[2] || zhi > ceil_at[2] + 1.0) f.cut = true;
        zlo = std::clamp(zlo, floor_at[2], ceil_at[2] + 1.0);
        zhi = std::clamp(zhi, zlo, ceil_at[2] + 1.0);
    }
    p->zlo = static_cast<std::ptrdiff_t>(zlo);
    p->covering = slabs_in(p->planes, p->zlo, static_cast<std::ptrdiff_t>(zhi));
    p->roi = &roi;
    p->grid = grid;

    // The box: the covered slices, and the rows and columns their loops reach (a column more each
    // way, so that clipping to the box is clipping to the lattice).
    double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0, z0 = x0, z1 = -x0;
    for (std::size_t i = 0; i < p->covering.size(); ++i) {
        if (p->covering[i] == p->planes.size()) continue;
        const Reach& r = p->planes[p->covering[i]].reach;
        if (!(r.vmin <= r.vmax) || !(r.umin <= r.umax)) continue;
        const double z = static_cast<double>(p->zlo) + static_cast<double>(i);
        z0 = std::min(z0, z);
        z1 = std::max(z1, z);
        y0 = std::min(y0, std::floor(r.vmin));
        y1 = std::max(y1, std::ceil(r.vmax));
        x0 = std::min(x0, std::floor(r.umin) - 1.0);
        x1 = std::max(x1, std::ceil(r.umax) + 1.0);
    }
    if (!(z0 <= z1)) return std::nullopt;
    if (in_plane && (x0 < floor_at[0] || x1 > ceil_at[0] || y0 < floor_at[1] || y1 > ceil_at[1])) f.cut = true;
    x0 = std::max(x0, floor_at[0]);
    x1 = std::min(x1, ceil_at[0]);
    y0 = std::max(y0, floor_at[1]);
    y1 = std::min(y1, ceil_at[1]);
    if (!(x0 <= x1) || !(y0 <= y1)) return std::nullopt;
    f.lo = {static_cast<std::ptrdiff_t>(x0), static_cast<std::ptrdiff_t>(y0), static_cast<std::ptrdiff_t>(z0)};
    f.hi = {static_cast<std::ptrdiff_t>(x1), static_cast<std::ptrdiff_t>(y1), static_cast<std::ptrdiff_t>(z1)};
    f.planes_ = std::move(p);
    return f;
}

bool RoiFill::fill(std::ptrdiff_t k, std::span<std::uint8_t> out) const {
    const std::size_t w = width(), h = height();
    if (out.size() < w * h) return false;
    std::fill_n(out.begin(), w * h, std::uint8_t{0});
    const Planes& p = *planes_;
    if (k < p.zlo || k - p.zlo >= static_cast<std::ptrdiff_t>(p.covering.size())) return false;
    const std::size_t c = p.covering[static_cast<std::size_t>(k - p.zlo)];
    if (c == p.planes.size()) return false;
    const Reach& r = p.planes[c].reach;
    const double first = std::max(std::floor(r.vmin), static_cast<double>(lo[1]));
    const double last = std::min(std::ceil(r.vmax), static_cast<double>(hi[1]));
    if (!(first <= last)) return false;
    // The plane's loops as `contour_planes` made them: its contours in order, each split alike.
    std::vector<std::vector<UV>> loops;
    std::vector<geometry::Vec3> mapped;
    for (const std::size_t ci : p.planes[c].contours)
        if (map_contour(p.grid, p.roi->contours[ci], mapped)) add_loops(mapped, loops);
    std::vector<double> crossings;
    crossings.reserve(r.edges);
    bool any = false;
    const auto x_lo = static_cast<double>(lo[0]);
    for (double y = first; y <= last; y += 1.0) {
        std::uint8_t* row = out.data() + static_cast<std::size_t>(y - static_cast<double>(lo[1])) * w;
        row_spans(loops, y, x_lo, static_cast<double>(hi[0]), crossings, [&](double a, double b) {
            std::fill(row + static_cast<std::size_t>(a - x_lo), row + static_cast<std::size_t>(b - x_lo) + 1,
                      std::uint8_t{1});
            any = true;
        });
    }
    return any;
}

void fill_holes_slicewise(std::vector<std::uint32_t>& indices, const Dims& dims) {
    const std::size_t nx = dims[0], ny = dims[1];
    if (indices.empty() || nx == 0 || ny == 0) return;
    const std::size_t plane = nx * ny;
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::size_t x0 = kNone, y0 = kNone, z0 = kNone, x1 = 0, y1 = 0, z1 = 0;
    for (const std::uint32_t i : indices) {
        const std::size_t x = i % nx, y = i / nx % ny, z = i / plane;
        x0 = std::min(x0, x), x1 = std::max(x1, x);
        y0 = std::min(y0, y), y1 = std::max(y1, y);
        z0 = std::min(z0, z), z1 = std::max(z1, z);
    }
    // The listed indices grouped by slice (a counting sort on z).
    const std::size_t depth = z1 - z0 + 1;
    std::vector<std::size_t> start(depth + 1, 0);
    for (const std::uint32_t i : indices) ++start[i / plane - z0 + 1];
    for (std::size_t k = 0; k < depth; ++k) start[k + 1] += start[k];
    std::vector<std::uint32_t> grouped(indices.size());
    {
        std::vector<std::size_t> next(start.begin(), start.end() - 1);
        for (const std::uint32_t i : indices) grouped[next[i / plane - z0]++] = i;
    }
    // The raster covers the box with one cell of border all round; 0 open, 1 listed, 2 outside.
    const std::size_t w = x1 - x0 + 3, h = y1 - y0 + 3;
    std::vector<std::uint8_t> raster(w * h);
    std::vector<std::size_t> stack;
    for (std::size_t k = 0; k < depth; ++k) {
        if (start[k] == start[k + 1]) continue;
        std::fill(raster.begin(), raster.end(), std::uint8_t{0});
        for (std::size_t g = start[k]; g < start[k + 1]; ++g) {
            const std::uint32_t i = grouped[g];
            raster[(i / nx % ny - y0 + 1) * w + (i % nx - x0 + 1)] = 1;
        }
        raster[0] = 2;
        stack.assign(1, 0);
        while (!stack.empty()) {
            const std::size_t c = stack.back();
            stack.pop_back();
            const std::size_t cx = c % w, cy = c / w;
            auto visit = [&](std::size_t n) {
                if (raster[n] == 0) {
                    raster[n] = 2;
                    stack.push_back(n);
                }
            };
            if (cx > 0) visit(c - 1);
            if (cx + 1 < w) visit(c + 1);
            if (cy > 0) visit(c - w);
            if (cy + 1 < h) visit(c + w);
        }
        const std::size_t z = z0 + k;
        for (std::size_t cy = 1; cy + 1 < h; ++cy)
            for (std::size_t cx = 1; cx + 1 < w; ++cx)
                if (raster[cy * w + cx] == 0)
                    indices.push_back(static_cast<std::uint32_t>(x0 + cx - 1 + nx * (y0 + cy - 1 + ny * z)));
    }
}

}  // namespace qrv::segmentation
