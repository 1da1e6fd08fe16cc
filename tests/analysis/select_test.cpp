// Structure lookup by name over structure sets and segmentation series, masks and subjects on
// other lattices, and the phases of a 4D group.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "analysis/select.hpp"
#include "masks/morphology.hpp"

namespace qrv {
namespace {

namespace sel = workflow::select;
using geometry::Vec3;

// The frame of reference matches the one set() writes, so structure sets and lattices built here
// share one frame. With the default spacing and origin, a voxel's index is also its position in
// mm.
volume::Grid grid(std::size_t nx, std::size_t ny, std::size_t nz, Vec3 spacing = {1, 1, 1}, Vec3 origin = {}) {
    volume::Grid g;
    g.frame_of_reference_uid = "1.2.3";
    g.dims = {nx, ny, nz};
    g.spacing = spacing;
    g.origin = origin;
    return g;
}

// A square ROI of side 2·h around (cx, cy) on every listed z.
rtstruct::Roi square(std::string name, int32_t number, double cx, double cy, double h, std::vector<double> zs) {
    rtstruct::Roi r;
    r.name = std::move(name);
    r.number = number;
    r.color = {1, 2, 3};
    for (double z : zs)
        r.contours.push_back(rtstruct::Contour{
            {{cx - h, cy - h, z}, {cx + h, cy - h, z}, {cx + h, cy + h, z}, {cx - h, cy + h, z}}, "CLOSED_PLANAR"});
    return r;
}

// The series argument is what binds the set to an image series in the series-bound lookups; the
// frame of reference is the same for all sets, so frame alone cannot tell two of them apart.
rtstruct::StructureSet set(std::string label, std::string series, std::vector<rtstruct::Roi> rois) {
    rtstruct::StructureSet s;
    s.label = std::move(label);
    s.referenced_series_uid = std::move(series);
    s.frame_of_reference_uid = "1.2.3";
    s.rois = std::move(rois);
    return s;
}

// Turns a lookup's result into a short word to compare: "-" for nothing found, "segment" for
// geometry that is not a contour ROI, otherwise the label of the set that holds it. ROIs are
// matched by number and name together, so the numbers must stay unique across the sets: the two
// GTVs differ only by 2 and 4.
std::string set_of(const loader::LoadedStudy& study, const std::optional<sel::Structure>& s) {
    if (!s) return "-";
    const auto* roi = std::get_if<rtstruct::Roi>(&s->geometry);
    if (!roi) return "segment";
    for (const auto& st : study.structure_sets)
        for (const auto& r : st.rois)
            if (r.number == roi->number && r.name == roi->name) return st.label;
    return "?";
}

TEST(Select, ListAndLookupsByName) {
    loader::LoadedStudy study;
    study.structure_sets.push_back(
        set("A", "S1", {square("Heart", 1, 10, 10, 3, {5}), square("GTV", 2, 10, 10, 2, {5})}));
    study.structure_sets.push_back(
        set("B", "S2", {square("heart", 3, 10, 10, 3, {5}), square("GTV", 4, 10, 10, 2, {5})}));
    const auto g = grid(20, 20, 10);
    auto seg = dicomseg::SegSeries::make("Seg", g, "S1", "st");
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    m[5] = 1;
    seg.segments.push_back(segmentation::Segmentation::from_mask("HEART", {9, 9, 9}, g.dims, m));
    study.seg_series.push_back(seg);

    // Structure sets come first in study order, then the segments: Heart and GTV of A, heart and
    // GTV of B, then HEART at index 4.
    const auto entries = sel::list(study);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "Heart");
    EXPECT_EQ(entries[3].set, "B");
    EXPECT_EQ(entries[4].set, "Seg");
    EXPECT_EQ(entries[4].source, (sel::Source{sel::Source::Kind::Segment, 0, 0}));
    EXPECT_EQ(entries[4].colour, (sel::Colour{9, 9, 9}));

    struct Case {
        std::string name;
        std::optional<std::string> label;
        std::string want;
    };
    // An exact match beats one that ignores case, and among equals the later entry wins: "GTV"
    // gives B, and "hEaRt", exact nowhere, gives the segment listed last. The name is not trimmed,
    // so "heart " finds nothing. A label must match exactly even where the name need not: "a"
    // finds no set, while "gtv" in "A" finds GTV.
    for (const Case& c : {Case{"heart", {}, "B"}, Case{"Heart", {}, "A"}, Case{"heart ", {}, "-"},
                          Case{"hEaRt", {}, "segment"}, Case{"GTV", {}, "B"}, Case{"GTV", "A", "A"},
                          Case{"GTV", "a", "-"}, Case{"gtv", "A", "A"}, Case{"HEART", {}, "segment"}}) {
        const auto found = c.label ? sel::find(study, c.name, std::string_view(*c.label)) : sel::find(study, c.name);
        EXPECT_EQ(set_of(study, found), c.want) << "'" << c.name << "' in " << c.label.value_or("any");
    }

    // Series-bound: tier 1 prefers sets on the series, exact before case-insensitive.
    EXPECT_EQ(set_of(study, sel::find_on_series(study, "GTV", "S1", "")), "A");
    // B holds an exact "heart", but it is bound to S2. On S1 there are only A's Heart and the
    // segment HEART, both matching without case, and the later one is taken.
    EXPECT_EQ(set_of(study, sel::find_on_series(study, "heart", "S1", "")),
              "segment");  // case-insensitive within tier 1
    // A name only in a set bound to another series still comes back through find.
    study.structure_sets[1].rois.push_back(square("Cord", 5, 10, 10, 1, {5}));
    EXPECT_EQ(set_of(study, sel::find_on_series(study, "Cord", "S1", "")), "B");
    // Tier 2 by frame of reference; an empty UID matches nothing.
    EXPECT_EQ(set_of(study, sel::find_on_series(study, "GTV", "none", "1.2.3")), "B");
    EXPECT_EQ(set_of(study, sel::find_on_series(study, "Nothing", "S1", "1.2.3")), "-");

    // An entry made before a set was removed no longer resolves.
    const auto last = sel::list(study)[4];
    // Cord, added to B above, has pushed the segment to index 5, so this entry is B's Cord and
    // removing B takes its geometry away.
    EXPECT_TRUE(sel::structure(study, last));
    study.structure_sets.pop_back();
    EXPECT_FALSE(sel::structure(study, last));
    // The series has one segment, so index 1 is past its end and yields no structure.
    EXPECT_FALSE(sel::Structure::from_segment(seg, 1));
}

TEST(Select, MasksAndSubjectsOnALattice) {
    const auto g = grid(20, 20, 10);
    const auto roi = sel::Structure::from_roi(square("Box", 1, 10, 10, 3.5, {4, 5}));
    auto mask = roi.mask_on(g);
    ASSERT_TRUE(mask) << fmt::format("{:#}", mask.error());
    // The box spans 6.5 to 13.5 mm on both axes, which covers the voxel centres 7 to 13: seven by
    // seven on each of two slices, 98 voxels.
    EXPECT_EQ(morphology::count_set(*mask), 2u * 7u * 7u);
    auto subject = roi.subject_on(g);
    ASSERT_TRUE(subject);
    EXPECT_EQ(subject->name, "Box");
    EXPECT_EQ(subject->mask, *mask);
    // A subject made from contours carries a surface volume; the one made from a segment further
    // down has none.
    EXPECT_TRUE(subject->surface_cm3);
    EXPECT_FALSE(subject->keep_shape);
    EXPECT_EQ(subject->colour, (sel::Colour{1, 2, 3}));

    // Contours beyond the last slice; contours on a slice that fill no voxel centre.
    auto beyond = sel::Structure::from_roi(square("Far", 2, 10, 10, 3, {40}));
    // The lattice's slices lie at z 0 to 9, so a contour at 40 meets none of them.
    EXPECT_EQ(fmt::format("{:#}", beyond.mask_on(g).error()), "'Far' has no contour inside the reference phase");
    auto thin = sel::Structure::from_roi(square("Thin", 3, 10.5, 10.5, 0.2, {5}));
    // The square spans 10.3 to 10.7 mm, between two voxel centres. Its slice exists, so the error
    // speaks of an empty structure and not of missing contours.
    EXPECT_EQ(fmt::format("{:#}", thin.subject_on(g).error()), "'Thin' is empty on the reference phase");

    // A segment on the same lattice is copied byte for byte; on another lattice it is resampled.
    std::vector<std::uint8_t> m(g.voxel_count(), 0);
    for (std::size_t k = 4; k < 7; ++k)
        for (std::size_t j = 6; j < 10; ++j)
            for (std::size_t i = 5; i < 15; ++i) m[(k * 20 + j) * 20 + i] = 1;
    auto series = dicomseg::SegSeries::make("Seg", g, "S1", "st");
    series.segments.push_back(segmentation::Segmentation::from_mask("Block", {4, 5, 6}, g.dims, m));
    const auto seg = *sel::Structure::from_segment(series, 0);
    EXPECT_EQ(*seg.mask_on(g), m);
    const auto coarse = grid(10, 10, 5, {2, 2, 2});
    // Twice the spacing with half the voxels along each axis, so the mask cannot be copied and
    // must equal what the segmentation resampler gives.
    EXPECT_EQ(*seg.mask_on(coarse), dicomseg::resample_mask(m, g, coarse));
    auto segsub = seg.subject_on(g);
    ASSERT_TRUE(segsub);
    EXPECT_FALSE(segsub->surface_cm3);

    auto all = sel::subjects_on({roi, seg}, g);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[1].name, "Block");
    // One structure that cannot be rasterized fails the whole request, rather than being dropped
    // from the list; an empty list is a success with no subjects.
    EXPECT_FALSE(sel::subjects_on({roi, beyond, seg}, g));
    EXPECT_TRUE(sel::subjects_on({}, g)->empty());
}

TEST(Select, PhasesOfAGroup) {
    std::vector<loader::SeriesInfo> series(4);
    for (int i = 0; i < 4; ++i) series[i].series_instance_uid = fmt::format("1.{}", i);
    fourd::FourDGroup g;
    g.name = "4DCT";
    g.members = {{"1.0", "0%", 0.0f, fourd::Role::Phase},
                 {"1.3", "MIP", {}, fourd::Role::Mip},
                 {"1.2", "50%", 50.0f, fourd::Role::Phase}};
    // The MIP member is passed over, and each phase finds its series by UID, not by position: the
    // second phase is series 1.2 although its member stands third.
    auto p = workflow::phases_of(g, series);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 2u);
    EXPECT_EQ((*p)[1].first, "50%");
    EXPECT_EQ((*p)[1].second.series_instance_uid, "1.2");

    auto one = g;
    // Removes the 50% phase. Two members remain, but one is the MIP, and only phases count towards
    // the two required.
    one.members.erase(one.members.begin() + 2);
    EXPECT_EQ(fmt::format("{:#}", workflow::phases_of(one, series).error()),
              "the group '4DCT' has fewer than two phases");
    auto gone = g;
    // UID 1.9 is not among the series 1.0 to 1.3. Three other phases still resolve, yet the group
    // is refused with the lost phase named.
    gone.members.push_back({"1.9", "70%", 70.0f, fourd::Role::Phase});
    gone.members.push_back({"1.1", "90%", 90.0f, fourd::Role::Phase});
    EXPECT_EQ(fmt::format("{:#}", workflow::phases_of(gone, series).error()),
              "phase '70%' of 4DCT has no series any more");
    EXPECT_EQ(fmt::format("{:#}", workflow::phases_of(fourd::FourDGroup{"E", "", {}, false, false}, series).error()),
              "the group 'E' has fewer than two phases");
}

}  // namespace
}  // namespace qrv
