// A load that lets the image's voxels go once its lattice is known gives the study a full load
// gives, but for the voxels: the same series, lattice, value range, empty planes, window,
// warnings and objects, on real folders written by other software and on the phantom.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/large_blocks.hpp"
#include "base/progress.hpp"
#include "study/loader.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::loader {
namespace {

namespace fs = std::filesystem;

// std::tie holds references to the fields, so nothing is copied and both volumes must outlive the
// comparison. The voxels and real_voxels are left out on purpose, as those are what the two loads
// differ in. A field not listed here goes unchecked.
auto lattice(const volume::Volume& v) {
    return std::tie(v.frame_of_reference_uid, v.dims, v.spacing, v.origin, v.row_dir, v.col_dir, v.normal, v.min_value,
                    v.max_value, v.value_scale, v.monochrome1, v.empty_planes);
}
// The overload for a segmentation's grid, which takes in position, spacing and axes but no value
// range or empty planes.
auto lattice(const volume::Grid& g) {
    return std::tie(g.frame_of_reference_uid, g.dims, g.spacing, g.origin, g.row_dir, g.col_dir, g.normal);
}
auto contour(const rtstruct::Contour& c) { return std::tie(c.points, c.geometric_type); }
// The contours are not part of this key; expect_same_but_voxels walks them separately, so a
// mismatch there is reported by contour index.
auto roi_head(const rtstruct::Roi& r) { return std::tie(r.name, r.interpreted_type, r.description, r.number, r.color); }
auto set_head(const rtstruct::StructureSet& s) {
    return std::tie(s.label, s.frame_of_reference_uid, s.sop_instance_uid, s.series_instance_uid, s.study_instance_uid,
                    s.patient_name, s.patient_id, s.referenced_series_uid, s.file_name, s.approved);
}
// Takes in the dose values themselves as well as their lattice, compared exactly with no
// tolerance: leaving out image voxels must not touch a dose grid.
auto dose(const rtdose::DoseGrid& d) {
    return std::tie(d.dose, d.frame_offsets, d.units, d.summation_type, d.dose_type, d.frame_of_reference_uid,
                    d.sop_instance_uid, d.label, d.cols, d.rows, d.frames, d.spacing, d.origin, d.row_dir, d.col_dir,
                    d.normal, d.max_dose, d.display_max, d.saturated_voxels, d.warnings);
}
auto skipped(const Skipped& s) { return std::tie(s.path, s.kind, s.reason, s.shown); }
auto failed(const FailedObject& f) { return std::tie(f.path, f.kind, f.shown, f.reason); }
auto planar(const extras::PlanarImage& p) { return std::tie(p.label, p.modality, p.pixels, p.rows, p.cols, p.spacing); }
// make_tuple rather than tie, because size() returns a temporary that std::tie cannot bind to.
// Only the number of matrices is compared, not their contents.
auto reg(const extras::SpatialReg& r) {
    return std::make_tuple(r.label, r.frame_of_reference_uid, r.matrices.size(), r.deformable);
}
auto record(const extras::TreatRecord& r) { return std::make_tuple(r.label, r.date, r.machine, r.beams.size()); }

// Whether two lists hold equal items, each read through `key`.
template <class T, class Key>
void expect_same_items(const std::vector<T>& a, const std::vector<T>& b, Key key, const char* what) {
    // Stops before the loop could index past the end of a shorter `b`. A fatal failure returns
    // from this helper only, so the caller carries on with its next check.
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(key(a[i]) == key(b[i])) << what << " " << i;
}

// Both studies must have a non-null volume, even for a folder without an image, since it is
// dereferenced unconditionally. The ASSERT checks on list sizes return from this function, so the
// comparisons after a failed one are skipped.
void expect_same_but_voxels(const LoadedStudy& full, const LoadedStudy& lean) {
    EXPECT_EQ(lean.meta, full.meta);
    EXPECT_EQ(lean.series, full.series);
    EXPECT_EQ(lean.warnings, full.warnings);
    EXPECT_EQ(lean.active_series, full.active_series);
    EXPECT_EQ(lean.window, full.window);
    EXPECT_EQ(lean.plans, full.plans);
    EXPECT_EQ(lean.fourd_groups, full.fourd_groups);
    expect_same_items(full.skipped, lean.skipped, [](const auto& s) { return skipped(s); }, "skipped entry");
    expect_same_items(
        full.failed_objects, lean.failed_objects, [](const auto& f) { return failed(f); }, "failed object");
    EXPECT_TRUE(lattice(*lean.volume) == lattice(*full.volume));
    // Shows that the full load really kept one voxel per lattice point; otherwise two loads that
    // both dropped their voxels would pass. Without an image both sides are 0.
    EXPECT_EQ(full.volume->voxels.size(), full.volume->grid().voxel_count());
    EXPECT_TRUE(lean.volume->voxels.empty());
    EXPECT_TRUE(lean.volume->real_voxels.empty());

    ASSERT_EQ(lean.structure_sets.size(), full.structure_sets.size());
    for (std::size_t s = 0; s < full.structure_sets.size(); ++s) {
        const auto &a = full.structure_sets[s], &b = lean.structure_sets[s];
        EXPECT_TRUE(set_head(a) == set_head(b)) << s;
        ASSERT_EQ(a.rois.size(), b.rois.size()) << s;
        for (std::size_t r = 0; r < a.rois.size(); ++r) {
            EXPECT_TRUE(roi_head(a.rois[r]) == roi_head(b.rois[r])) << a.rois[r].name;
            expect_same_items(
                a.rois[r].contours, b.rois[r].contours, [](const auto& c) { return contour(c); }, "contour");
        }
    }
    ASSERT_EQ(lean.seg_series.size(), full.seg_series.size());
    for (std::size_t s = 0; s < full.seg_series.size(); ++s) {
        const auto &a = full.seg_series[s], &b = lean.seg_series[s];
        EXPECT_TRUE(lattice(a.grid) == lattice(b.grid)) << s;
        EXPECT_EQ(a.sop_instance_uid, b.sop_instance_uid);
        ASSERT_EQ(a.segments.size(), b.segments.size()) << s;
        for (std::size_t g = 0; g < a.segments.size(); ++g) {
            EXPECT_EQ(a.segments[g].name, b.segments[g].name);
            EXPECT_EQ(a.segments[g].color, b.segments[g].color);
            // Compares the masks themselves, not just their names and colours: segments keep their
            // voxels in both loads.
            EXPECT_EQ(a.segments[g].mask(), b.segments[g].mask()) << a.segments[g].name;
        }
    }
    expect_same_items(full.doses, lean.doses, [](const auto& d) { return dose(d); }, "dose");
    expect_same_items(full.planar_images, lean.planar_images, [](const auto& p) { return planar(p); }, "planar");
    expect_same_items(full.registrations, lean.registrations, [](const auto& r) { return reg(r); }, "registration");
    expect_same_items(full.records, lean.records, [](const auto& r) { return record(r); }, "record");
}

// One folder to load twice. The three flags state what the full load must find there, so a folder
// that no longer exercises its case fails instead of passing quietly.
struct Case {
    const char* name;
    fs::path dir;
    bool image;        // whether the folder holds an image series
    bool real_values;  // whether its volume keeps real values beside the voxels
    bool empty_planes; // whether its volume has planes no slice fills
};

TEST(LoaderVoxels, LatticeOnlyLoadIsTheFullStudyWithoutItsVoxels) {
    const auto real = [](const char* p) { return testing::real_data(p); };
    // The phantom with one slice taken out: its plane is filled with the minimum, and said so.
    testing::TempDir gap;
    // Copies every entry but CT_010.dcm under its own file name. The iterator does not descend
    // into subfolders, and the copies must be in place before the cases below are loaded.
    for (const auto& e : fs::directory_iterator(testing::phantom()))
        if (e.path().filename() != "CT_010.dcm") fs::copy_file(e.path(), gap.path() / e.path().filename());
    const Case cases[] = {
        {"phantom (CT, structures, plan, dose, planar images, registration, record)", testing::phantom(), true, false,
         false},
        {"thorax CT and its structures", real("mirp-lung1"), true, false, false},
        {"PET in Bq/mL", real("mirp-sts003/PET"), true, true, false},
        {"the phantom without a slice", gap.path(), true, false, true},
        {"CT slices 200 mm apart, SEGs, a DX", real("highdicom-seg-dx"), true, false, false},
        {"CT and SEGs", real("dcmqi-seg"), true, false, false},
        {"RT objects without an image", real("pydicom-rt"), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        progress::Progress p1, p2;
        // The full study stays alive while the lean one loads, as the two are compared field by
        // field afterwards.
        const auto full = load_directory(c.dir, p1);
        ASSERT_TRUE(full) << testing::error_text(full);
        // Only image_voxels differs from the call above; the two empty braces merely fill the
        // parameters before the options.
        const auto lean = load_directory(c.dir, p2, {}, {}, {.image_voxels = false});
        ASSERT_TRUE(lean) << testing::error_text(lean);
        // For "RT objects without an image" the count must be 0, for the other folders above 0. A
        // mismatch ends the whole test, leaving later cases unrun.
        ASSERT_EQ(full->volume->grid().voxel_count() > 0, c.image);
        EXPECT_EQ(!full->volume->real_voxels.empty(), c.real_values);
        EXPECT_EQ(!full->volume->empty_planes.empty(), c.empty_planes);
        expect_same_but_voxels(*full, *lean);
        // Given back to the system, not held for a volume to come.
        if (c.image) {
            // Checked while both studies are still in scope, so the count must reach zero without
            // waiting for either to be destroyed.
            EXPECT_EQ(large_blocks::held_bytes(), 0u);
        }
    }
}

}  // namespace
}  // namespace qrv::loader
