// Small in-memory studies for the editing tests: a volume on a chosen lattice, series with or
// without files, structure sets, segmentation series, plans and doses tied by their UIDs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/support/viewer_fixture.hpp"
#include "app/viewer/viewer_app.hpp"
#include "masks/dicomseg.hpp"
#include "study/loader.hpp"

namespace qrv::app::testing {

// The voxels are all 0 and the default spacing is 2 mm, so 16 voxels along an axis cover 32 mm.
inline std::shared_ptr<const volume::Volume> volume_of(std::array<std::size_t, 3> dims, volume::Vec3 origin = {},
                                                       volume::Vec3 spacing = {2.0, 2.0, 2.0}) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    v->origin = origin;
    v->spacing = spacing;
    // Volumes from separate calls share this frame of reference, so a contour's millimetre
    // coordinates mean the same place in two studies.
    v->frame_of_reference_uid = "1.2.3.4";
    v->voxels.resize(dims[0] * dims[1] * dims[2]);
    std::fill(v->voxels.begin(), v->voxels.end(), 0);
    return v;
}

// The default study UID matches the one used by the structure sets and segmentation series below,
// which ties them together. With `files` set, the series lists one path, such as
// /nonexistent/1.1.dcm, that is a name without data behind it.
inline loader::SeriesInfo series_info(std::string uid, std::string study = "9.1", std::string patient_id = "PID",
                                      std::string name = "DOE^J", bool files = false) {
    loader::SeriesInfo s;
    s.series_instance_uid = std::move(uid);
    s.study_instance_uid = std::move(study);
    s.patient_id = std::move(patient_id);
    s.patient_name = std::move(name);
    s.modality = "CT";
    s.description = "CT " + s.series_instance_uid;
    if (files) s.files.push_back("/nonexistent/" + s.series_instance_uid + ".dcm");
    return s;
}

// Corners and levels are in millimetres, not voxel indices: z = 4 is level 2 on a 2 mm lattice
// starting at 0. Each z gives one contour of four points, with the first not repeated at the end.
// Structures that a test looks up by number need distinct numbers, as the default is 1.
inline rtstruct::Roi square_roi(std::string name, double x0, double y0, double x1, double y1, std::vector<double> zs,
                                std::int32_t number = 1) {
    rtstruct::Roi r;
    r.name = std::move(name);
    r.number = number;
    r.color = {200, 10, 10};
    for (double z : zs) {
        rtstruct::Contour c;
        c.points = {{x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z}};
        r.contours.push_back(std::move(c));
    }
    return r;
}

inline rtstruct::StructureSet structure_set(std::string label, std::string ref_series, std::string sop,
                                            std::vector<rtstruct::Roi> rois = {}, std::string study = "9.1") {
    rtstruct::StructureSet s;
    s.label = std::move(label);
    s.referenced_series_uid = std::move(ref_series);
    s.sop_instance_uid = std::move(sop);
    s.study_instance_uid = std::move(study);
    s.rois = std::move(rois);
    return s;
}

// A segment holding a box of voxels.
inline segmentation::Segmentation box_segment(std::string name, segmentation::Dims dims, std::array<std::size_t, 3> lo,
                                              std::array<std::size_t, 3> hi) {
    // x runs fastest, and `hi` is exclusive: on a 16 × 16 × 8 lattice voxel (2, 2, 2) is entry 2 +
    // 16 × (2 + 16 × 2) = 546. `hi` must stay within `dims`, since the loops do not clamp it.
    std::vector<std::uint8_t> mask(dims[0] * dims[1] * dims[2], 0);
    for (std::size_t z = lo[2]; z < hi[2]; ++z)
        for (std::size_t y = lo[1]; y < hi[1]; ++y)
            for (std::size_t x = lo[0]; x < hi[0]; ++x) mask[x + dims[0] * (y + dims[1] * z)] = 1;
    return segmentation::Segmentation::from_mask(std::move(name), {10, 200, 10}, dims, std::move(mask));
}

// One series (displayed) on a 16 × 16 × 8 lattice of 2 mm voxels.
inline loader::LoadedStudy one_series_study(std::string series_uid = "1.1", volume::Vec3 origin = {}) {
    loader::LoadedStudy st;
    st.volume = volume_of({16, 16, 8}, origin);
    st.series.push_back(series_info(std::move(series_uid)));
    st.meta.patient_name = "DOE^J";
    st.meta.patient_id = "PID";
    return st;
}

// The series takes its lattice from `v`, so boxes added to it need the same dimensions. `ref` must
// be given when the study's series is not "1.1".
inline dicomseg::SegSeries seg_series_on(const volume::Volume& v, std::string description, std::string ref = "1.1") {
    return dicomseg::SegSeries::make(std::move(description), v.grid(), std::move(ref), "9.1");
}

}  // namespace qrv::app::testing
