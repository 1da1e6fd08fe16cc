// The body outline pipeline: tissue, equipment, interior, body, thin anatomy, surface.
#include "bodymask/bodymask.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "masks/morphology.hpp"

namespace qrv::bodymask {

namespace {

using Mask = std::vector<std::uint8_t>;
constexpr std::size_t kGrain = 1 << 16;

// a[i] = f(a[i], b[i]) over two masks of one length, in parallel.
template <class F>
void zip_into(Mask& a, const Mask& b, F&& f) {
    par::for_each_range(a.size(), kGrain, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) a[i] = f(a[i], b[i]) ? 1 : 0;
    });
}

// The number of voxels set in `a` and, when `b` is given, clear in `b`.
std::uint64_t count_where(const Mask& a, const Mask* b = nullptr) {
    return par::reduce(
        a.size(), kGrain, std::uint64_t{0},
        [&](std::size_t lo, std::size_t hi) {
            std::uint64_t k = 0;
            for (std::size_t i = lo; i < hi; ++i) k += (a[i] != 0 && (b == nullptr || (*b)[i] == 0)) ? 1 : 0;
            return k;
        },
        [](std::uint64_t x, std::uint64_t y) { return x + y; });
}

// A spacing as the error shows it: the shortest decimal, whole numbers with ".0".
std::string spacing_text(double v) {
    std::string s = text::plain(v);
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

// The voxel count that `cm3` amounts to: at least 1, saturating.
std::uint64_t minimum_count(double cm3, double voxel_cm3) {
    return base::saturating_count(std::max(cm3 / voxel_cm3, 1.0));
}

// The box of the grid that stages 1 to 5 work in: the tissue's bounding box grown by the reach of
// their morphology (openings, the near zone, two radii for the closing) plus a voxel, clipped to
// the grid. Outside it every mask is clear, and no operation reaches across its faces, so the
// stages give what they give on the whole grid at a fraction of the cost.
struct Crop {
    morphology::Dims full{0, 0, 0};
    morphology::Dims lo{0, 0, 0};
    morphology::Dims dims{0, 0, 0};

    std::size_t full_index(std::size_t i) const {
        const std::size_t x = i % dims[0], y = (i / dims[0]) % dims[1], z = i / (dims[0] * dims[1]);
        return (lo[0] + x) + full[0] * ((lo[1] + y) + full[1] * (lo[2] + z));
    }
    // The crop's part of a whole-grid mask.
    Mask cut(const Mask& whole) const {
        Mask out(dims[0] * dims[1] * dims[2]);
        par::for_each_index(dims[2], [&](std::size_t z) {
            for (std::size_t y = 0; y < dims[1]; ++y) {
                const std::uint8_t* from = whole.data() + lo[0] + full[0] * ((lo[1] + y) + full[1] * (lo[2] + z));
                std::copy(from, from + dims[0], out.data() + dims[0] * (y + dims[1] * z));
            }
        });
        return out;
    }
    // A whole-grid mask holding the crop's mask, clear elsewhere.
    Mask paste(const Mask& part) const {
        Mask out(full[0] * full[1] * full[2], 0);
        par::for_each_index(dims[2], [&](std::size_t z) {
            for (std::size_t y = 0; y < dims[1]; ++y) {
                const std::uint8_t* from = part.data() + dims[0] * (y + dims[1] * z);
                std::copy(from, from + dims[0], out.data() + lo[0] + full[0] * ((lo[1] + y) + full[1] * (lo[2] + z)));
            }
        });
        return out;
    }
};

Crop crop_around(const Mask& tissue, const morphology::Dims& dims, const morphology::Spacing& spacing,
                 const BodyOptions& o) {
    Crop c{dims, {0, 0, 0}, dims};
    const morphology::Extent e = morphology::mask_extent(tissue, dims);
    if (!e.box) return c;
    const double max_spacing = std::max({spacing[0], spacing[1], spacing[2]});
    const double reach_mm = std::max({o.detail_mm + max_spacing, o.shell_mm, 2.0 * o.smooth_mm, 0.0});
    for (int a = 0; a < 3; ++a) {
        const double r = std::ceil(reach_mm / spacing[a]) + 1.0;
        const std::size_t margin = r < static_cast<double>(dims[a]) ? static_cast<std::size_t>(r) : dims[a];
        const std::size_t lo = e.box->first[a] > margin ? e.box->first[a] - margin : 0;
        const std::size_t hi = std::min(dims[a] - 1, e.box->second[a] + margin);
        c.lo[a] = lo;
        c.dims[a] = hi - lo + 1;
    }
    return c;
}

std::string_view stage_message(int k) {
    static constexpr std::string_view kMessages[6] = {
        "Separating tissue from air", "Looking for couch, chair and immobilisation", "Closing the interior",
        "Finding the body",           "Recovering ears, nose and fingers",           "Finishing the surface",
    };
    return kMessages[k];
}

class Run {
public:
    Run(const volume::Volume& volume, const BodyOptions& options, progress::Progress& progress)
        : volume_(volume),
          options_(options),
          progress_(progress),
          full_dims_(volume.dims),
          dims_(volume.dims),
          spacing_{volume.spacing.x, volume.spacing.y, volume.spacing.z},
          voxel_cm3_(spacing_[0] * spacing_[1] * spacing_[2] / 1000.0) {
        if (options.method == Method::ModelAssisted) {
            base_ = 0.7f;
            width_ = 0.05f;
        }
    }

    // Enters stage k: its slice of the enclosing range, and its message when it runs.
    void stage(int k, bool runs) {
        progress_.set_range(base_ + static_cast<float>(k) * width_, width_);
        if (runs) progress_.set(stage_message(k));
    }
    Status checkpoint() const {
        if (progress_.cancelled()) return fail(ErrorKind::Cancelled, "cancelled");
        return {};
    }

    const volume::Volume& volume_;
    const BodyOptions& options_;
    progress::Progress& progress_;
    morphology::Dims full_dims_;
    morphology::Dims dims_;  // of the crop the stages work in
    Crop crop_;
    morphology::Spacing spacing_;
    double voxel_cm3_;
    float base_ = 0.0f;
    float width_ = 1.0f / 6.0f;
};

// Stage 1: the thin shell that repeats along some axis over most of the window is equipment.
Result<Mask> equipment(const Run& run, const Mask& work) {
    const BodyOptions& o = run.options_;
    auto opened = morphology::open_mm(work, run.dims_, run.spacing_, o.shell_mm);
    if (!opened) return fail(opened.error());
    Mask thin = work;
    zip_into(thin, *opened, [](std::uint8_t w, std::uint8_t op) { return w && !op; });
    opened->clear();
    // The persistence windows run along whole grid lines (they shift at the grid's ends, not the
    // crop's), so the shell goes back onto the whole grid for them.
    const Mask whole_thin = run.crop_.paste(thin);
    Mask repeat(whole_thin.size(), 0);
    for (int axis = 0; axis < 3; ++axis) {
        if (auto c = run.checkpoint(); !c) return fail(c.error());
        auto p = morphology::axis_persistence(whole_thin, run.full_dims_, run.spacing_, axis, o.repeat_mm,
                                              o.repeat_fraction);
        if (!p) return fail(p.error());
        zip_into(repeat, *p, [](std::uint8_t r, std::uint8_t q) { return r || q; });
        run.progress_.report("", static_cast<float>(axis + 1) / 3.0f);
    }
    zip_into(thin, run.crop_.cut(repeat), [](std::uint8_t t, std::uint8_t r) { return t && r; });
    return thin;
}

// Stage 3: every piece of the opened interior of at least the minimum count, or the largest alone.
Result<Mask> find_body(const Run& run, const Mask& interior) {
    auto opened = morphology::open_mm(interior, run.dims_, run.spacing_, run.options_.detail_mm);
    if (!opened) return fail(opened.error());
    auto pieces = morphology::components(*opened, run.dims_);
    if (!pieces) return fail(pieces.error());
    if (pieces->empty())
        return fail("nothing above the threshold looks like a body - lower the threshold or reduce the opening radius");
    const std::uint64_t min_count = minimum_count(run.options_.min_part_cm3, run.voxel_cm3_);
    Mask body(interior.size(), 0);
    bool any = false;
    for (const auto& piece : *pieces) {
        if (piece.voxels.size() < min_count) continue;
        any = true;
        for (std::uint32_t v : piece.voxels) body[v] = 1;
    }
    if (!any)
        for (std::uint32_t v : pieces->front().voxels) body[v] = 1;
    return body;
}

// Stage 4: pieces the opening shaved off the body's surface, or small ones standing clear of it,
// come back when they touch the body through a face. At most two passes.
Result<std::uint64_t> recover_thin(const Run& run, const Mask& interior, Mask& body) {
    std::uint64_t kept = 0;
    const double reach = run.options_.detail_mm + std::max({0.0, run.spacing_[0], run.spacing_[1], run.spacing_[2]});
    for (int pass = 0; pass < 2; ++pass) {
        Mask candidates = interior;
        zip_into(candidates, body, [](std::uint8_t i, std::uint8_t b) { return i && !b; });
        auto near = morphology::dilate_mm(body, run.dims_, run.spacing_, reach);
        if (!near) return fail(near.error());
        auto pieces = morphology::components(candidates, run.dims_);
        if (!pieces) return fail(pieces.error());
        candidates.clear();
        bool gave = false;
        for (const auto& piece : *pieces) {
            bool eligible =
                std::all_of(piece.voxels.begin(), piece.voxels.end(), [&](std::uint32_t v) { return (*near)[v] != 0; });
            if (!eligible) {
                double extent = 0.0;
                for (int a = 0; a < 3; ++a)
                    extent = std::max(
                        extent, static_cast<double>(piece.max_corner[a] - piece.min_corner[a] + 1) * run.spacing_[a]);
                eligible = extent <= run.options_.clear_mm;
            }
            if (!eligible) continue;
            auto touching = morphology::touches(piece.voxels, body, run.dims_);
            if (!touching) return fail(touching.error());
            if (!*touching) continue;
            for (std::uint32_t v : piece.voxels) body[v] = 1;
            kept += piece.voxels.size();
            gave = true;
        }
        if (!gave) break;
    }
    return kept;
}

}  // namespace

BodyOptions default_options(std::string_view modality) {
    BodyOptions o;
    o.rule = default_rule(modality);
    o.model = is_mr(modality) ? 2 : 0;
    return o;
}

Result<std::vector<std::uint8_t>> body_from_labels(std::span<const std::uint8_t> labels,
                                                   const std::array<std::size_t, 3>& dims,
                                                   const std::array<double, 3>& spacing) {
    const std::size_t n = labels.size();
    auto of_label = [&](std::uint8_t label) {
        Mask m(n);
        par::for_each_range(n, kGrain, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) m[i] = labels[i] == label ? 1 : 0;
        });
        return m;
    };
    Mask out(n, 0);
    auto first = morphology::components(of_label(1), dims);
    if (!first) return fail(first.error());
    if (!first->empty())
        for (std::uint32_t v : first->front().voxels) out[v] = 1;
    first->clear();
    const double voxel_mm3 = spacing[0] * spacing[1] * spacing[2];
    const std::uint64_t min_count = base::saturating_count(std::max(50000.0 / voxel_mm3, 1.0));
    auto second = morphology::components(of_label(2), dims);
    if (!second) return fail(second.error());
    for (const auto& piece : *second) {
        if (piece.voxels.size() < min_count) continue;
        for (std::uint32_t v : piece.voxels) out[v] = 1;
    }
    if (count_where(out) == 0) return fail("the body-outline network found no patient in this volume");
    return out;
}

namespace {

// Tissue voxels per slice along `axis` of a cropped grid.
std::vector<std::uint64_t> per_slice(const Mask& m, const morphology::Dims& dims, int axis) {
    std::vector<std::uint64_t> out(dims[static_cast<std::size_t>(axis)], 0);
    std::mutex merge;
    par::for_each_index(dims[2], [&](std::size_t z) {
        std::vector<std::uint64_t> own(out.size(), 0);
        for (std::size_t y = 0; y < dims[1]; ++y) {
            const std::uint8_t* row = m.data() + dims[0] * (y + dims[1] * z);
            for (std::size_t x = 0; x < dims[0]; ++x)
                if (row[x]) ++own[axis == 0 ? x : axis == 1 ? y : z];
        }
        const std::lock_guard lock(merge);
        for (std::size_t k = 0; k < out.size(); ++k) out[k] += own[k];
    });
    return out;
}

}  // namespace

// Ranges of slices on which the body keeps less than half of the tissue found there (after the
// equipment is taken away), each slice holding at least 1% of its area in tissue: one warning
// for them all, with the slices numbered from 1 along the head-foot axis of the whole grid.
std::optional<std::string> lost_tissue_warning(std::span<const std::uint64_t> tissue,
                                               std::span<const std::uint64_t> kept, std::size_t slice_area,
                                               std::size_t first_slice, std::size_t slices) {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::uint64_t lost = 0;
    for (std::size_t k = 0; k < tissue.size(); ++k) {
        const bool losing = tissue[k] * 100 >= slice_area && kept[k] * 2 < tissue[k];
        if (!losing) continue;
        lost += tissue[k] - kept[k];
        if (!ranges.empty() && ranges.back().second + 1 == k)
            ranges.back().second = k;
        else
            ranges.emplace_back(k, k);
    }
    if (ranges.empty()) return std::nullopt;
    std::string where;
    for (const auto& [a, b] : ranges) {
        if (!where.empty()) where += ", ";
        where += a == b ? fmt::format("{}", first_slice + a + 1)
                        : fmt::format("{}–{}", first_slice + a + 1, first_slice + b + 1);
    }
    return fmt::format(
        "the body outline leaves out most of the tissue on slice{} {} of {} ({} tissue voxels): the series may have "
        "gaps between its slices; check the outline there",
        ranges.size() == 1 && ranges[0].first == ranges[0].second ? "" : "s", where, slices, lost);
}

Result<BodyResult> contour_body(const volume::Volume& volume, const BodyOptions& options, const NetworkRun& network,
                                progress::Progress& progress) {
    const auto t0 = std::chrono::steady_clock::now();

    // Validation: the spacing first, so a volume failing both reports its spacing.
    const std::array<double, 3> sp{volume.spacing.x, volume.spacing.y, volume.spacing.z};
    for (double s : sp)
        if (!std::isfinite(s) || !(s > 0.0001))
            return fail(ErrorKind::InvalidArgument,
                        "this series declares a voxel spacing of [{}, {}, {}] mm, which no measurement in millimetres "
                        "can be made from",
                        spacing_text(sp[0]), spacing_text(sp[1]), spacing_text(sp[2]));
    if (volume.dims[0] == 0 || volume.dims[1] == 0 || volume.dims[2] == 0)
        return fail(ErrorKind::InvalidArgument, "this series has no voxels");
    // Pieces hold 32-bit voxel indices.
    const auto n = morphology::voxel_count(volume.dims);
    if (!n || *n >= (std::size_t{1} << 32) || *n != volume.voxels.size())
        return fail(ErrorKind::InvalidArgument, "this series has too many voxels");

    Run run(volume, options, progress);
    BodyResult result;

    // The network (model-assisted only).
    std::optional<Mask> network_mask;
    if (options.method == Method::ModelAssisted) {
        if (!network) return fail(ErrorKind::Unsupported, "the model-assisted body outline needs the body networks");
        auto answer = network(volume, options.model, 0.0f, 0.7f, progress);
        if (!answer) return fail(answer.error());
        progress.report("Cleaning up the network's answer", 0.95f);
        if (answer->labels.size() != volume.voxels.size())
            return fail("the body-outline network answered {} labels for {} voxels", answer->labels.size(),
                        volume.voxels.size());
        auto cleaned = body_from_labels(answer->labels, volume.dims, sp);
        if (!cleaned) return fail(cleaned.error());
        network_mask = std::move(*cleaned);
        result.device_label = std::move(answer->device_label);
    }

    // Stage 0: tissue from air, bounded by the grown network mask.
    run.stage(0, true);
    Mask tissue = foreground(volume, options.rule);
    if (auto c = run.checkpoint(); !c) return fail(c.error());
    const Mask raw_tissue = tissue;
    if (network_mask) {
        auto grown = morphology::dilate_mm(*network_mask, run.dims_, run.spacing_, options.grow_mm);
        if (!grown) return fail(grown.error());
        network_mask.reset();
        zip_into(tissue, *grown, [](std::uint8_t t, std::uint8_t g) { return t && g; });
    }
    run.crop_ = crop_around(tissue, run.full_dims_, run.spacing_, options);
    run.dims_ = run.crop_.dims;
    tissue = run.crop_.cut(tissue);
    Mask work = tissue;

    // Stage 1: equipment.
    run.stage(1, options.remove_equipment);
    if (options.remove_equipment) {
        auto gear = equipment(run, work);
        if (!gear) return fail(gear.error());
        zip_into(work, *gear, [](std::uint8_t w, std::uint8_t g) { return w && !g; });
    }
    if (auto c = run.checkpoint(); !c) return fail(c.error());

    // Stage 2: the interior, filled slice by slice across the head-foot axis.
    run.stage(2, true);
    const int axial = static_cast<int>(volume.grid().canonical_axes().first[0]);
    const std::vector<std::uint64_t> tissue_per_slice = per_slice(work, run.dims_, axial);
    Mask interior = std::move(work);
    if (auto s = morphology::fill_holes_2d(interior, run.dims_, axial); !s) return fail(s.error());
    if (auto c = run.checkpoint(); !c) return fail(c.error());

    // Stage 3: the body.
    run.stage(3, true);
    auto found = find_body(run, interior);
    if (!found) return fail(found.error());
    Mask body = std::move(*found);
    if (auto c = run.checkpoint(); !c) return fail(c.error());

    // Stage 4: thin anatomy.
    run.stage(4, options.keep_thin);
    if (options.keep_thin) {
        auto kept = recover_thin(run, interior, body);
        if (!kept) return fail(kept.error());
        result.thin_kept_voxels = *kept;
    }
    interior.clear();
    interior.shrink_to_fit();
    if (auto c = run.checkpoint(); !c) return fail(c.error());

    // Stage 5: the surface.
    run.stage(5, true);
    if (auto s = morphology::fill_holes_2d(body, run.dims_, axial); !s) return fail(s.error());
    if (auto s = morphology::fill_holes_3d(body, run.dims_); !s) return fail(s.error());
    if (options.smooth_mm > 0.0) {
        auto closed = morphology::close_mm(body, run.dims_, run.spacing_, options.smooth_mm);
        if (!closed) return fail(closed.error());
        body = std::move(*closed);
    }
    {
        // Raw tissue not in the body; the body lies inside the crop, raw tissue may lie beyond it.
        const Mask raw_crop = run.crop_.cut(raw_tissue);
        const std::uint64_t in_body = count_where(raw_crop) - count_where(raw_crop, &body);
        result.left_out_voxels = count_where(raw_tissue) - in_body;
    }
    if (!options.solid) zip_into(body, tissue, [](std::uint8_t b, std::uint8_t t) { return b && t; });
    result.voxels = count_where(body);
    result.volume_cm3 = static_cast<double>(result.voxels) * run.voxel_cm3_;
    auto pieces = morphology::components(body, run.dims_);
    if (!pieces) return fail(pieces.error());
    const std::uint64_t min_count = minimum_count(options.min_part_cm3, run.voxel_cm3_);
    for (const auto& piece : *pieces) {
        if (piece.voxels.size() < min_count) break;  // largest first
        result.pieces.push_back({piece.voxels.size(), static_cast<double>(piece.voxels.size()) * run.voxel_cm3_});
    }

    {
        const auto a = static_cast<std::size_t>(axial);
        const std::vector<std::uint64_t> kept_per_slice = per_slice(body, run.dims_, axial);
        const std::size_t area = run.dims_[0] * run.dims_[1] * run.dims_[2] / std::max<std::size_t>(run.dims_[a], 1);
        if (auto w = lost_tissue_warning(tissue_per_slice, kept_per_slice, area, run.crop_.lo[a], volume.dims[a]))
            result.warnings.push_back(std::move(*w));
    }
    result.mask = run.crop_.paste(body);
    progress.report("Body contour finished", 1.0f);
    result.name = options.name;
    result.frame_of_reference = volume.frame_of_reference_uid;
    result.dims = volume.dims;
    result.method = options.method;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return result;
}

}  // namespace qrv::bodymask
