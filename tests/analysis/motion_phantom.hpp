// A small 4D CT with known motion for the multi-phase workflows: the textured registration
// phantom with a spherical target (GTV) and a small dense marker, moved phase by phase through
// known translations and written as one CT series per phase ("CT {pct}%", one study, one frame of
// reference), each with a structure set of its own holding the structures where they truly lie.
#pragma once

#include <cmath>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/select.hpp"
#include "dicom/dicom_export.hpp"
#include "registration/reg_params.hpp"
#include "registration/simulate.hpp"
#include "study/loader.hpp"
#include "support/reg_phantom.hpp"

namespace qrv::testing {

using geometry::Vec3;

struct Ball {
    std::string name;
    Vec3 centre;
    double radius = 0.0;
    std::int16_t hu = 0;
    std::array<std::uint8_t, 3> colour{255, 0, 0};
};

inline const Ball kGtv{"GTV", {24, 9, 0}, 12.0, 250, {255, 0, 0}};
inline const Ball kMarker{"Marker", {-30, -21, 9}, 8.0, 700, {0, 200, 255}};

// The phantom at rest: 64 × 64 × 80 voxels of 3 × 3 × 1.5 mm with the two balls painted in. A
// carried mask moves in whole voxels, so the thin slices keep the SI centroid within a millimetre.
inline volume::Volume motion_base() {
    volume::Volume v = reg_phantom(64, 64, 80, {3, 3, 1.5});
    v.frame_of_reference_uid = dicom_export::new_uid();
    const volume::Grid g = v.grid();
    for (std::size_t k = 0; k < v.dims[2]; ++k)
        for (std::size_t j = 0; j < v.dims[1]; ++j)
            for (std::size_t i = 0; i < v.dims[0]; ++i) {
                const Vec3 p = g.position(double(i), double(j), double(k));
                for (const Ball* b : {&kGtv, &kMarker})
                    if ((p - b->centre).length() < b->radius) v.voxels[(k * v.dims[1] + j) * v.dims[0] + i] = b->hu;
            }
    v.update_range();
    return v;
}

// The ball as an ROI: a 48-point circle on every slice plane (z of the grid) that cuts it.
inline rtstruct::Roi ball_roi(const Ball& b, const Vec3& shift, const volume::Grid& g, std::int32_t number = 1) {
    rtstruct::Roi roi;
    roi.name = b.name;
    roi.number = number;
    roi.interpreted_type = "GTV";
    roi.color = b.colour;
    const Vec3 c = b.centre + shift;
    for (std::size_t k = 0; k < g.dims[2]; ++k) {
        const double z = g.position(0, 0, double(k)).z;
        const double h = b.radius * b.radius - (z - c.z) * (z - c.z);
        if (h <= 1.0) continue;
        rtstruct::Contour contour;
        for (int j = 0; j < 48; ++j) {
            const double t = 2.0 * std::numbers::pi * j / 48.0;
            contour.points.push_back({c.x + std::sqrt(h) * std::cos(t), c.y + std::sqrt(h) * std::sin(t), z});
        }
        roi.contours.push_back(std::move(contour));
    }
    return roi;
}

// The ball's voxels on a grid (centre within the radius).
inline std::vector<std::uint8_t> ball_mask(const Ball& b, const Vec3& shift, const volume::Grid& g) {
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                if ((g.position(double(i), double(j), double(k)) - (b.centre + shift)).length() < b.radius)
                    m[(k * g.dims[1] + j) * g.dims[0] + i] = 1;
    return m;
}

struct WrittenPhase {
    std::string label;  // "CT 0%" style descriptions give the labels "0%", "10%", …
    Vec3 shift;
    std::string series_uid;
};

struct Written4D {
    std::string study_uid;
    std::vector<WrittenPhase> phases;
};

// Writes one phase per move into `dir`/P{k}: the volume moved through the simulated mapping,
// described "CT {k·100/n}%", with a structure set holding the ROIs `rois[k]` (an empty list, or
// none, writes no set).
inline Written4D write_4d_rois(const std::filesystem::path& dir, const volume::Volume& base,
                               const std::vector<simulate::SimParams>& moves,
                               const std::vector<std::vector<rtstruct::Roi>>& rois) {
    Written4D out;
    out.study_uid = dicom_export::new_uid();
    const std::string frame = base.frame_of_reference_uid;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        volume::Volume moved = moved_copy(base, moves[k]);
        moved.frame_of_reference_uid = frame;
        loader::LoadedStudy s;
        s.volume = std::make_shared<const volume::Volume>(std::move(moved));
        s.meta.patient_name = "MOTION^PHANTOM";
        s.meta.patient_id = "QRV-4D";
        s.meta.study_description = "Motion";
        loader::SeriesInfo si;
        si.series_instance_uid = dicom_export::new_uid();
        si.modality = "CT";
        const int pct = static_cast<int>(k * 100 / moves.size());
        si.description = fmt::format("CT {}%", pct);
        si.study_instance_uid = out.study_uid;
        si.patient_name = s.meta.patient_name;
        si.patient_id = s.meta.patient_id;
        s.series.push_back(si);
        if (k < rois.size() && !rois[k].empty()) {
            rtstruct::StructureSet set;
            set.label = fmt::format("Phase {}", pct);
            set.frame_of_reference_uid = frame;
            set.sop_instance_uid = dicom_export::new_uid();
            set.series_instance_uid = dicom_export::new_uid();
            set.study_instance_uid = out.study_uid;
            set.referenced_series_uid = si.series_instance_uid;
            set.rois = rois[k];
            s.structure_sets.push_back(std::move(set));
        }
        auto w = simulate::write_study(s, dir / fmt::format("P{:02d}", k));
        EXPECT_TRUE(w) << fmt::format("{:#}", w.error());
        out.phases.push_back({fmt::format("{}%", pct), moves[k].translation_mm, si.series_instance_uid});
    }
    return out;
}

// As write_4d_rois, with the balls named in `drawn` (per phase, shifted by the move's translation).
inline Written4D write_4d_moves(const std::filesystem::path& dir, const volume::Volume& base,
                                const std::vector<simulate::SimParams>& moves,
                                const std::vector<std::vector<const Ball*>>& drawn) {
    const volume::Grid g = base.grid();
    std::vector<std::vector<rtstruct::Roi>> rois(drawn.size());
    for (std::size_t k = 0; k < drawn.size() && k < moves.size(); ++k) {
        std::int32_t n = 1;
        for (const Ball* b : drawn[k]) rois[k].push_back(ball_roi(*b, moves[k].translation_mm, g, n++));
    }
    return write_4d_rois(dir, base, moves, rois);
}

// The phantom moved by one shift per phase (see write_4d_moves).
inline Written4D write_4d(const std::filesystem::path& dir, const volume::Volume& base, const std::vector<Vec3>& shifts,
                          const std::vector<std::vector<const Ball*>>& drawn) {
    std::vector<simulate::SimParams> moves(shifts.size());
    for (std::size_t k = 0; k < shifts.size(); ++k) moves[k].translation_mm = shifts[k];
    return write_4d_moves(dir, base, moves, drawn);
}

// The phases as the workflows take them, from the written folder loaded whole.
inline std::vector<std::pair<std::string, loader::SeriesInfo>> phase_list(const loader::LoadedStudy& study,
                                                                          const Written4D& w) {
    std::vector<std::pair<std::string, loader::SeriesInfo>> out;
    for (const auto& p : w.phases)
        for (const auto& s : study.series)
            if (s.series_instance_uid == p.series_uid) out.emplace_back(p.label, s);
    EXPECT_EQ(out.size(), w.phases.size());
    return out;
}

// The mean of where the mapping puts the mask's voxels, minus where they were: the displacement
// of the tumour's centroid on a phase.
inline Vec3 true_displacement(const std::vector<std::uint8_t>& mask, const volume::Grid& g,
                              const simulate::SimMapping& f) {
    Vec3 sum{};
    std::size_t n = 0;
    for (std::size_t k = 0; k < g.dims[2]; ++k)
        for (std::size_t j = 0; j < g.dims[1]; ++j)
            for (std::size_t i = 0; i < g.dims[0]; ++i)
                if (mask[(k * g.dims[1] + j) * g.dims[0] + i]) {
                    const Vec3 q = g.position(double(i), double(j), double(k));
                    sum = sum + (f.forward(q) - q);
                    ++n;
                }
    return n == 0 ? Vec3{} : sum / double(n);
}

// Quick registration settings for these small phantoms.
inline registration::RegParams quick_rigid() {
    registration::RegParams p;
    p.method = registration::RegMethod::ElastixRigid;
    p.levels = 2;
    p.iterations = 120;
    p.samples = 2000;
    return p;
}

}  // namespace qrv::testing
