// What the motion tests on sets of known motion share: the true union of a target's positions, how
// a report names a model that may under-read a target, and a slice taken from a written phase.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/motion.hpp"
#include "analysis/select.hpp"
#include "geometry/volume.hpp"
#include "motion_phantom.hpp"
#include "registration/simulate.hpp"
#include "rt/rtstruct.hpp"
#include "study/loader.hpp"
#include "support/paths.hpp"
#include "support/reg_phantom.hpp"

namespace qrv::testing {

// The union of the true per-phase positions of the target `mask` (at rest, on `g`) on the same
// lattice: a voxel is in the target on a phase when that phase's mapping brings it from a voxel of
// the mask.
inline std::vector<std::uint8_t> true_union(const std::vector<std::uint8_t>& mask, const volume::Grid& g,
                                            const std::vector<simulate::SimMapping>& maps) {
    std::vector<std::uint8_t> out(mask.size(), 0);
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i) {
                const std::size_t at = (k * g.dims[1] + j) * g.dims[0] + i;
                const geometry::Vec3 p = g.position(double(i), double(j), double(k));
                for (const auto& f : maps) {
                    const geometry::Vec3 c = g.index_of(f.inverse(p));
                    const double a = std::round(c.x), b = std::round(c.y), e = std::round(c.z);
                    if (a < 0 || b < 0 || e < 0 || a >= double(g.dims[0]) || b >= double(g.dims[1]) ||
                        e >= double(g.dims[2]))
                        continue;
                    if (mask[(std::size_t(e) * g.dims[1] + std::size_t(b)) * g.dims[0] + std::size_t(a)]) {
                        out[at] = 1;
                        break;
                    }
                }
            }
    return out;
}

// The displacement, between the reference phase and a phase, of the tissue inside `drawn` (the
// structure as drawn on the reference, on its lattice): where the phase's mapping puts what the
// reference's mapping brought there.
inline geometry::Vec3 true_reading(const std::vector<std::uint8_t>& drawn, const volume::Grid& g,
                                   const simulate::SimMapping& ref, const simulate::SimMapping& phase) {
    geometry::Vec3 sum{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                if (drawn[(k * g.dims[1] + j) * g.dims[0] + i]) {
                    const geometry::Vec3 p = g.position(double(i), double(j), double(k));
                    sum = sum + (phase.forward(ref.inverse(p)) - p);
                    ++n;
                }
    return n == 0 ? geometry::Vec3{} : sum / double(n);
}

// The structure `roi` (at rest, its voxels `mask` on `g`) as drawn on each phase whose mapping is
// in `maps`: its contours moved with it, in whole slices along SI; empty on phases `drawn`
// leaves out (when given).
inline std::vector<std::vector<rtstruct::Roi>> drawn_on_phases(const rtstruct::Roi& roi,
                                                               const std::vector<std::uint8_t>& mask,
                                                               const volume::Grid& g,
                                                               const std::vector<simulate::SimMapping>& maps,
                                                               const std::vector<bool>& drawn = {}) {
    std::vector<std::vector<rtstruct::Roi>> rois(maps.size());
    for (std::size_t k = 0; k < maps.size(); ++k) {
        if (k < drawn.size() && !drawn[k]) continue;
        const geometry::Vec3 d = true_displacement(mask, g, maps[k]);
        const geometry::Vec3 shift{d.x, d.y, std::round(d.z / g.spacing.z) * g.spacing.z};
        rtstruct::Roi moved = roi;
        moved.number = 1;
        for (auto& contour : moved.contours)
            for (auto& p : contour.points) p = p + shift;
        rois[k].push_back(std::move(moved));
    }
    return rois;
}

// The largest distance between a track's per-phase displacements and the truth's; nothing when
// the two do not hold one entry per phase alike.
inline std::optional<double> largest_error(const motion::Track& t, const std::vector<geometry::Vec3>& truth) {
    const auto d = t.displacements();
    if (d.size() != truth.size()) return std::nullopt;
    double worst = 0.0;
    for (std::size_t k = 0; k < d.size(); ++k) worst = std::max(worst, (d[k] - truth[k]).length());
    return worst;
}

// The report names the model `label` as one that may under-read the target `target`, or reads it
// out of line with another, or says no two models read it alike (a note on the local fit's region
// alone does not count: it says nothing of the reading).
inline bool names_under_reading(const std::vector<std::string>& notes, const std::string& label,
                                const std::string& target) {
    const std::string quoted = fmt::format("'{}'", target);
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
        return n.starts_with(fmt::format("the {} model may under-read {}", label, quoted)) ||
               n.starts_with(fmt::format("the {} model reads almost no motion of {}", label, quoted)) ||
               n.starts_with(fmt::format("the {} model reads {} out of line with the", label, quoted)) ||
               n.starts_with(fmt::format("the motion of {} is uncertain: no two models read it alike", quoted)) ||
               (n.starts_with(fmt::format("the models disagree on {}", quoted)) &&
                n.find(fmt::format("the {} model may under-read it", label)) != std::string::npos);
    });
}

// The image check names the model `label` as one that may under-read the target `target` (the
// notes of two models that disagree aside).
inline bool named_by_image_check(const std::vector<std::string>& notes, const std::string& label,
                                 const std::string& target) {
    const std::string head = fmt::format("the {} model may under-read '{}': on ", label, target);
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) { return n.starts_with(head); });
}

// The phase the image check's note on the model `label`'s reading of `target` names as its worst
// miss ("(phase 50%: by ..."); empty without such a note.
inline std::string named_phase(const std::vector<std::string>& notes, const std::string& label,
                               const std::string& target) {
    const std::string head = fmt::format("the {} model may under-read '{}': on ", label, target);
    for (const auto& n : notes) {
        if (!n.starts_with(head)) continue;
        const auto at = n.find("(phase ");
        const auto end = at == std::string::npos ? at : n.find(':', at);
        if (end != std::string::npos) return n.substr(at + 7, end - at - 7);
    }
    return {};
}

// Whether a note names phases that hold the same images (identical pixel data).
inline bool names_same_images(const std::string& note) {
    return note.find(" hold the same images (identical pixel data)") != std::string::npos;
}

// The report names the model `label` as one that may under-read some target.
inline bool names_under_reading_any(const std::vector<std::string>& notes, const std::string& label) {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
        return n.find(fmt::format("the {} model may under-read", label)) != std::string::npos ||
               n.starts_with(fmt::format("the {} model reads almost no motion", label));
    });
}

// How the notes fared over the readings of a set of runs against the tolerance a reading is held
// to: readings beyond it named or missed, readings within it named (a false alarm) or left alone.
struct Confusion {
    int off_named = 0, off_missed = 0, good_named = 0, good_quiet = 0;

    void count(bool off, bool named_for_it, bool named_at_all) {
        ++(off ? (named_for_it ? off_named : off_missed) : (named_at_all ? good_named : good_quiet));
    }
    void print(const char* what) const {
        std::printf(
            "%s: %d readings off by more than 1 mm + half a slice (%d named, %d missed), %d within (%d named, %d "
            "left alone)\n",
            what, off_named + off_missed, off_named, off_missed, good_named + good_quiet, good_named, good_quiet);
    }
};

// The file of a phase's series whose slice lies nearest `z` (mm), removed from the disk.
inline void remove_slice_nearest(const loader::SeriesInfo& series, double z) {
    std::filesystem::path best;
    double gap = 1e9;
    for (const auto& f : series.files) {
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile(f.c_str()).good()) << f;
        Float64 at = 0.0;
        if (!ff.getDataset()->findAndGetFloat64(DCM_ImagePositionPatient, at, 2).good()) continue;
        if (std::abs(at - z) < gap) {
            gap = std::abs(at - z);
            best = f;
        }
    }
    ASSERT_FALSE(best.empty());
    ASSERT_LT(gap, 1.0);
    std::filesystem::remove(best);
}

// The real thorax at a quarter of its in-plane resolution with its contoured tumour GTV-1: the ROI
// as drawn, the structure and its mask on the thorax's lattice (empty, with a failure, when the
// real data cannot be read).
struct RealThorax {
    volume::Volume base;
    rtstruct::Roi roi;
    workflow::select::Structure target;
    std::vector<std::uint8_t> mask;
};

inline RealThorax real_thorax() {
    const std::filesystem::path real = real_data_dir();
    RealThorax c;
    c.base = quarter_in_plane(real / "mirp-lung1" / "image");
    EXPECT_GT(c.base.voxels.size(), 0u);
    auto set = rtstruct::load(real / "mirp-lung1" / "mask_rtstruct" / "1-1.dcm");
    EXPECT_TRUE(set) << fmt::format("{:#}", set.error());
    if (!set || c.base.voxels.empty()) return c;
    for (const auto& roi : set->rois)
        if (roi.name == "GTV-1") c.roi = roi;
    EXPECT_EQ(c.roi.name, "GTV-1");
    c.target = workflow::select::Structure::from_roi(c.roi);
    c.target.frame_of_reference_uid = c.base.frame_of_reference_uid;
    auto mask = c.target.mask_on(c.base.grid());
    EXPECT_TRUE(mask) << fmt::format("{:#}", mask.error());
    if (mask) c.mask = std::move(*mask);
    return c;
}

}  // namespace qrv::testing
