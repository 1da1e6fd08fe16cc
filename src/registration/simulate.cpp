/*
 * Builds a simulated study by moving a loaded one through a known mapping. SimParams is turned
 * into a SimMapping about the lattice centre, and contours, isocentres, image and doses share that
 * one mapping: points are pushed with forward, while the image and dose grids stay where they are
 * and pull their values from the source through inverse. Structure sets are renamed before plans
 * and plans before doses, because each later kind looks up the new UIDs of an earlier one. The
 * text from describe goes into the descriptions and warnings, so the ground truth travels with the
 * result.
 */
#include "registration/simulate.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/par.hpp"
#include "dicom/dicom_export.hpp"
#include "geometry/transform.hpp"

namespace qrv::simulate {

// Both tests are needed: a zero b adds nothing, and a sigma near zero would make the divisor in
// SimMapping::gauss vanish.
bool SimParams::bump_active() const {
    const bool some = std::fabs(bump_mm.x) > 1e-9 || std::fabs(bump_mm.y) > 1e-9 || std::fabs(bump_mm.z) > 1e-9;
    return some && sigma_mm > 1e-6;
}

std::string SimParams::describe() const {
    std::string s = fmt::format("t=({:.1f},{:.1f},{:.1f})mm r=({:.1f},{:.1f},{:.1f})deg", translation_mm.x,
                                translation_mm.y, translation_mm.z, rotation_deg.x, rotation_deg.y, rotation_deg.z);
    if (bump_active())
        s += fmt::format(" bump=({:.1f},{:.1f},{:.1f})mm sigma={:.0f} at ({:.0f},{:.0f},{:.0f})", bump_mm.x, bump_mm.y,
                         bump_mm.z, sigma_mm, bump_centre_mm.x, bump_centre_mm.y, bump_centre_mm.z);
    return s;
}

// Only the rotation matrix is taken from the rigid transform; its last three parameters are zero
// because forward and inverse handle the translation themselves through t_.
SimMapping::SimMapping(const SimParams& p, const Vec3& centre) : centre_(centre), t_(p.translation_mm) {
    constexpr double rad = 0.017453292519943295;
    const auto rigid = registration::RigidTransform::make(
        {p.rotation_deg.x * rad, p.rotation_deg.y * rad, p.rotation_deg.z * rad, 0, 0, 0}, centre);
    for (int i = 0; i < 9; ++i) r_[i] = rigid.rotation[i];
    bump_ = p.bump_active();
    b_ = p.bump_mm;
    pb_ = p.bump_centre_mm;
    // Used as a divisor in gauss, which is reached only when bump_ is set and sigma is therefore
    // above 1e-6. A sigma of 20 mm gives 800.
    two_sigma2_ = 2.0 * p.sigma_mm * p.sigma_mm;
}

// The weight is 1 at the bump's centre and falls with distance: with sigma 20 mm, a point 20 mm
// away gets exp(-400/800), about 0.61.
double SimMapping::gauss(const Vec3& q) const {
    const Vec3 d = q - pb_;
    return std::exp(-d.dot(d) / two_sigma2_);
}

Vec3 SimMapping::forward(const Vec3& q) const {
    const Vec3 a = q - centre_;
    Vec3 out = Vec3{r_[0] * a.x + r_[1] * a.y + r_[2] * a.z, r_[3] * a.x + r_[4] * a.y + r_[5] * a.z,
                    r_[6] * a.x + r_[7] * a.y + r_[8] * a.z} +
               centre_ + t_;
    // The bump is weighted by the distance of the source point q, not of the moved point, so
    // inverse cannot undo it in one step.
    if (bump_) out += b_ * gauss(q);
    return out;
}

Vec3 SimMapping::inverse(const Vec3& p) const {
    // Undoes the rigid part alone. The matrix is read by columns (0, 3, 6 and so on), which
    // applies the transpose, and for a rotation that is the inverse.
    auto rigid_back = [&](const Vec3& x) {
        const Vec3 a = x - centre_ - t_;
        return Vec3{r_[0] * a.x + r_[3] * a.y + r_[6] * a.z, r_[1] * a.x + r_[4] * a.y + r_[7] * a.z,
                    r_[2] * a.x + r_[5] * a.y + r_[8] * a.z} +
               centre_;
    };
    Vec3 q = rigid_back(p);
    if (!bump_) return q;
    for (int it = 0; it < 15; ++it) {
        // The unknown q appears inside the Gaussian, so the bump at the current estimate is
        // subtracted from p and the rigid part undone again. An update shrinks the error by a
        // factor of at most 0.61·|b|/sigma, so convergence is assured while that stays below 1.
        // With |b| = 10 mm and sigma = 20 mm the factor is about 0.30, and an initial error of 10
        // mm falls below 1e-4 mm in about ten updates.
        const Vec3 next = rigid_back(p - b_ * gauss(q));
        const double moved = (next - q).length();
        q = next;
        if (moved < 1e-4) break;
    }
    return q;
}

// Uses n - 1 because the origin is the centre of the first voxel: 5 voxels of 2 mm have their
// middle 4 mm from the origin. The subtraction is done in double, so a zero dimension gives -1
// rather than wrapping round.
Vec3 lattice_centre(const volume::Volume& v) {
    return v.origin + v.row_dir * ((static_cast<double>(v.dims[0]) - 1.0) / 2.0 * v.spacing.x) +
           v.col_dir * ((static_cast<double>(v.dims[1]) - 1.0) / 2.0 * v.spacing.y) +
           v.normal * ((static_cast<double>(v.dims[2]) - 1.0) / 2.0 * v.spacing.z);
}

namespace {

// Rounds to the nearest integer, halves away from zero, and saturates at the 16-bit limits, since
// casting an out-of-range double is undefined.
int16_t to_i16(double v) {
    const double r = std::round(v);
    // The negated comparison is also true for NaN, which is then told apart and stored as 0.
    if (!(r >= -32768.0)) return std::isnan(r) ? int16_t{0} : int16_t{-32768};
    if (r > 32767.0) return 32767;
    return static_cast<int16_t>(r);
}

// The trilinear value of the source at a patient point, each voxel owning the half-voxel around
// its centre: a point within half a voxel outside the first or last centre on an axis is clamped
// onto it, so the edge slices, rows and columns of a moved image show the source rather than the
// fill value. Nothing beyond that (NaN included).
std::optional<float> sample_clamped(const volume::Volume& src, const Vec3& p) {
    const Vec3 d = p - src.origin;
    const double uvw[3] = {d.dot(src.row_dir) / src.spacing.x, d.dot(src.col_dir) / src.spacing.y,
                           d.dot(src.normal) / src.spacing.z};
    std::size_t lo[3], step[3];
    float f[3];
    for (int a = 0; a < 3; ++a) {
        const std::size_t n = src.dims[a];
        const double top = static_cast<double>(n) - 1.0;
        // The negated comparisons reject NaN as well. With n = 100, indices from -0.5 up to but
        // not including 99.5 are accepted.
        if (n == 0 || !(uvw[a] >= -0.5) || !(uvw[a] < top + 0.5)) return std::nullopt;
        const double c = std::clamp(uvw[a], 0.0, top);
        // Capping at n - 2 keeps the upper neighbour inside the volume. With n = 100, an index of
        // 99.3 is clamped to 99, giving lo = 98 and a fraction of 1, so the last voxel is returned
        // exactly. An axis with one voxel uses step 0, and both neighbours are that voxel.
        lo[a] = n < 2 ? 0 : std::min(static_cast<std::size_t>(c), n - 2);
        step[a] = n < 2 ? 0 : 1;
        f[a] = static_cast<float>(c - static_cast<double>(lo[a]));
    }
    const std::size_t nx = src.dims[0], plane = src.dims[0] * src.dims[1];
    // The dimensions alone do not prove that the buffer is filled, and the pointer arithmetic
    // below relies on it.
    if (src.voxels.size() < plane * src.dims[2]) return std::nullopt;
    const int16_t* p000 = src.voxels.data() + lo[2] * plane + lo[1] * nx + lo[0];
    const std::size_t dx = step[0], dy = step[1] * nx, dz = step[2] * plane;
    auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    auto v = [&](std::size_t o) { return static_cast<float>(p000[o]); };
    const float c00 = lerp(v(0), v(dx), f[0]), c10 = lerp(v(dy), v(dy + dx), f[0]);
    const float c01 = lerp(v(dz), v(dz + dx), f[0]), c11 = lerp(v(dz + dy), v(dz + dy + dx), f[0]);
    return lerp(lerp(c00, c10, f[1]), lerp(c01, c11, f[1]), f[2]);
}

// Walks over the output voxels and asks inverse where each came from, so that no output voxel is
// left without a value, as pushing source voxels forward could do. The grid is the source's own,
// so anatomy moved beyond its edge is cut off.
volume::Volume resample_volume(const volume::Volume& src, const SimMapping& f, const std::string& for_uid) {
    volume::Volume out;
    out.set_grid(src.grid());
    out.frame_of_reference_uid = for_uid;
    out.value_scale = src.value_scale;  // the samples are in the source's voxel units
    const std::size_t nx = src.dims[0], ny = src.dims[1], nz = src.dims[2];
    out.voxels.resize(nx * ny * nz);  // every voxel is written below
    // Voxels whose source point lies outside the image take the source's smallest stored value.
    const float fallback = static_cast<float>(src.min_value);
    const volume::Grid g = src.grid();
    using Range = std::pair<int, int>;
    // Each worker fills its own slices and keeps its own range, so no locking is needed. The
    // starting range is inverted (32767, -32768), so the first sample replaces both ends.
    const Range range = par::reduce(
        nx * ny == 0 ? 0 : nz, 1, Range{32767, -32768},
        [&](std::size_t kb, std::size_t ke) {
            Range r{32767, -32768};
            for (std::size_t k = kb; k < ke; ++k) {
                int16_t* slice = out.voxels.data() + k * nx * ny;
                for (std::size_t j = 0; j < ny; ++j)
                    for (std::size_t i = 0; i < nx; ++i) {
                        const Vec3 p =
                            g.position(static_cast<double>(i), static_cast<double>(j), static_cast<double>(k));
                        const Vec3 q = f.inverse(p);
                        const float v = sample_clamped(src, q).value_or(fallback);
                        const int16_t s = to_i16(v);
                        slice[j * nx + i] = s;
                        r.first = std::min<int>(r.first, s);
                        r.second = std::max<int>(r.second, s);
                    }
            }
            return r;
        },
        [](Range a, Range b) { return Range{std::min(a.first, b.first), std::max(a.second, b.second)}; });
    // An image without voxels keeps the empty range's ends clamped into 16 bits.
    out.min_value = static_cast<int16_t>(range.first);
    out.max_value = static_cast<int16_t>(range.second);
    return out;
}

// Works like resample_volume, but on the dose's own grid and with 0 outside it. The copy carries
// over the fields that are not recomputed here, such as units and referenced plan.
rtdose::DoseGrid resample_dose(const rtdose::DoseGrid& src, const SimMapping& f) {
    rtdose::DoseGrid out = src;
    const std::size_t plane = src.cols * src.rows;
    out.dose.assign(plane * src.frames, 0.0f);
    // Frames without an offset have no known position, so they are not sampled and keep the zeros
    // assigned above.
    const std::size_t frames = std::min(src.frames, src.frame_offsets.size());
    const float mx = par::reduce(
        plane == 0 ? 0 : frames, 1, 0.0f,
        [&](std::size_t fb, std::size_t fe) {
            float m = 0.0f;
            for (std::size_t k = fb; k < fe; ++k) {
                float* frame = out.dose.data() + k * plane;
                const Vec3 base = src.origin + src.normal * src.frame_offsets[k];
                for (std::size_t j = 0; j < src.rows; ++j)
                    for (std::size_t i = 0; i < src.cols; ++i) {
                        const Vec3 p = base + src.row_dir * (static_cast<double>(i) * src.spacing[0]) +
                                       src.col_dir * (static_cast<double>(j) * src.spacing[1]);
                        // The first two coordinates become column and row indices, while the third
                        // stays a distance along the normal in mm, because frames are placed by
                        // their offsets and need not be evenly spaced.
                        const Vec3 d = f.inverse(p) - src.origin;
                        const float v = src.sample_uvw(d.dot(src.row_dir) / src.spacing[0],
                                                       d.dot(src.col_dir) / src.spacing[1], d.dot(src.normal))
                                            .value_or(0.0f);
                        frame[j * src.cols + i] = v;
                        if (v > m) m = v;  // NaN is ignored
                    }
            }
            return m;
        },
        [](float a, float b) { return std::max(a, b); });
    // The maximum is taken from the new samples, since interpolation or a hot spot leaving the
    // grid can change it. write_study derives its dose scaling from this value.
    out.max_dose = mx;
    return out;
}

}  // namespace

// The source must hold a volume, as it is dereferenced without a check. The source itself is left
// unchanged: each structure set and plan is copied before it is edited, and the resampled grids
// are new.
loader::LoadedStudy generate_transformed_study(const loader::LoadedStudy& source, const SimParams& params,
                                               progress::Progress& progress) {
    using dicom_export::new_uid;
    const volume::Volume& src = *source.volume;
    const SimMapping f(params, lattice_centre(src));
    const std::string text = params.describe();

    // Fresh identity for every object; references between objects follow their new UIDs.
    const std::string study_uid = new_uid();
    const std::string for_uid = new_uid();
    const std::string series_uid = new_uid();
    std::map<std::string, std::string> renamed;  // old SOP instance UID -> new one
    auto fresh = [&](const std::string& old) {
        std::string uid = new_uid();
        // An empty UID is not recorded; otherwise objects without a UID would become the target of
        // every empty reference.
        if (!old.empty()) renamed[old] = uid;
        return uid;
    };
    // A reference to an object that is not in the source study becomes empty instead of pointing
    // back at the old UID.
    auto follow = [&](const std::string& old) {
        const auto it = renamed.find(old);
        return it == renamed.end() ? std::string() : it->second;
    };

    loader::LoadedStudy out;
    // The fraction in equal steps: the volume, the structures, then each dose.
    const auto steps = static_cast<float>(2 + source.doses.size());
    progress.report("Resampling volume", 0.0f);
    out.volume = std::make_shared<const volume::Volume>(resample_volume(src, f, for_uid));

    progress.report("Transforming structures", 1.0f / steps);
    for (const auto& set : source.structure_sets) {
        rtstruct::StructureSet s = set;
        s.label = fmt::format("{} (sim)", set.label);
        // The moved contours are new data, so an approval of the original set is not carried over.
        s.approved = false;
        s.sop_instance_uid = fresh(set.sop_instance_uid);
        s.series_instance_uid = new_uid();
        s.study_instance_uid = study_uid;
        s.frame_of_reference_uid = for_uid;
        // This is the UID given to the new image series below, which ties the structures to the
        // resampled image.
        s.referenced_series_uid = series_uid;
        s.file_name.clear();
        for (auto& roi : s.rois) {
            roi.description.clear();
            // Points are moved one by one, keeping their number and order. A rotation about x or y
            // tilts an axial contour, so its points may no longer share one z.
            for (auto& c : roi.contours)
                for (auto& p : c.points) p = f.forward(p);
        }
        out.structure_sets.push_back(std::move(s));
    }
    // Plans first, so the doses can follow their plan's new UID.
    for (const auto& plan : source.plans) {
        rtplan::PlanInfo p = plan;
        p.label = fmt::format("{} (sim)", plan.label);
        p.sop_instance_uid = fresh(plan.sop_instance_uid);
        p.series_instance_uid = new_uid();
        p.study_instance_uid = study_uid;
        p.referenced_structure_set_uid = follow(plan.referenced_structure_set_uid);
        // A beam without an isocentre stays without one; the other beam fields are copied as they
        // are.
        for (auto& b : p.beams)
            if (b.isocenter) b.isocenter = f.forward(*b.isocenter);
        out.plans.push_back(std::move(p));
    }
    for (std::size_t d = 0; d < source.doses.size(); ++d) {
        // With two doses there are four steps, so the doses are reported at 2/4 and 3/4.
        progress.report(fmt::format("Resampling dose {}/{}", d + 1, source.doses.size()),
                        (2.0f + static_cast<float>(d)) / steps);
        rtdose::DoseGrid g = resample_dose(source.doses[d], f);
        g.label = fmt::format("{} (sim)", source.doses[d].label);
        // Dose UIDs are not entered in the rename map, because no later object here looks them up.
        g.sop_instance_uid = new_uid();
        g.series_instance_uid = new_uid();
        g.study_instance_uid = study_uid;
        g.frame_of_reference_uid = for_uid;
        g.referenced_plan_uid = follow(source.doses[d].referenced_plan_uid);
        out.doses.push_back(std::move(g));
    }

    const std::string study_desc = source.meta.study_description.empty() ? "Study" : source.meta.study_description;
    out.meta = source.meta;
    out.meta.study_description = fmt::format("{} [simulated: {}]", study_desc, text);
    progress.report("done", 1.0f);

    // The new study has this single series, which is why active_series is 0. write_study takes the
    // series UID, study UID and description from it.
    loader::SeriesInfo si;
    si.series_instance_uid = series_uid;
    si.modality = source.series.empty() ? "CT" : source.series.front().modality;
    si.description = fmt::format("Simulated [{}]", text);
    si.patient_id = source.meta.patient_id;
    si.patient_name = source.meta.patient_name;
    si.study_instance_uid = study_uid;
    si.study_date = source.series.empty() ? std::string() : source.series.front().study_date;
    si.study_description = "Simulated";
    out.series.push_back(std::move(si));

    out.planar_images = source.planar_images;
    out.registrations = source.registrations;
    out.records = source.records;
    out.warnings = {fmt::format("Simulated workspace - ground truth: {}", text)};
    out.active_series = 0;
    out.window = source.window;
    return out;
}

}  // namespace qrv::simulate
