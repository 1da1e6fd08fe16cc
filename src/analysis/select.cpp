/*
 * Finds structures by name in a loaded study and turns them into masks, propagation subjects and
 * registration start points. Name searches flatten the study into a list of entries holding
 * indices, scan that list from the end under a filter, and turn the winning entry into a structure
 * that owns its geometry. Because an entry holds positions and not pointers, those positions are
 * checked against the study again whenever they are followed. The masks come from one routine that
 * subjects and centroids both go through, so they share its emptiness errors. Phase lookup at the
 * end is independent of the rest.
 */
#include "analysis/select.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/motion.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "contours/rt_surface.hpp"
#include "masks/segmentation.hpp"

namespace qrv::workflow::select {

namespace {

// The referenced image series and the frame of reference of an entry's owning object.
std::pair<std::string_view, std::string_view> owner_of(const loader::LoadedStudy& study, const Entry& e) {
    // Both views point into the study's own strings, so they hold only while the study is alive
    // and unchanged. An index past the end gives two empty views, which callers treat as "no owner
    // known".
    if (e.source.kind == Source::Kind::Roi) {
        if (e.source.first >= study.structure_sets.size()) return {};
        const auto& s = study.structure_sets[e.source.first];
        return {s.referenced_series_uid, s.frame_of_reference_uid};
    }
    if (e.source.first >= study.seg_series.size()) return {};
    const auto& s = study.seg_series[e.source.first];
    return {s.referenced_series_uid, s.grid.frame_of_reference_uid};
}

// Whether the entry's owner was read from a file (a set built by this program has no file name).
bool read_from_file(const loader::LoadedStudy& study, const Entry& e) {
    if (e.source.kind == Source::Kind::Roi)
        return e.source.first < study.structure_sets.size() && !study.structure_sets[e.source.first].file_name.empty();
    return e.source.first < study.seg_series.size() && !study.seg_series[e.source.first].file_name.empty();
}

// From the last entry backwards: the first exact match among `keep`, else the first whose
// lower-cased name equals `lowered`.
template <class Keep>
const Entry* match_backwards(const std::vector<Entry>& entries, std::string_view name, const std::string& lowered,
                             Keep&& keep) {
    // Two full passes, so that an exact match anywhere beats a case-insensitive one later in the
    // list. With entries "GTV", "gtv", asking for "GTV" gives the first, although the second is
    // nearer the end; asking for "Gtv" finds no exact match and gives the second. The pointer
    // returned refers into `entries`, so the caller must keep that vector alive while using it.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (keep(*it) && it->name == name) return &*it;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (keep(*it) && text::lower(it->name) == lowered) return &*it;
    return nullptr;
}

// Whether a usable contour (three points or more, not a marker, finite) falls on a slice of the
// grid, by the slice rule of the rasteriser: its rounded mean position along the normal.
bool has_contour_on(const volume::Grid& grid, const rtstruct::Roi& roi) {
    for (const auto& c : roi.contours) {
        // The size test also keeps the division below away from zero.
        if (c.geometric_type == "POINT" || c.points.size() < 3) continue;
        double sum = 0.0;
        for (const auto& p : c.points) sum += grid.index_of(p).z;
        // Halves round away from zero: on a grid of 40 slices a mean of 39.4 lands on slice 39 and
        // counts, while 39.5 becomes 40 and is off the grid. A mean of -0.4 rounds to zero and
        // still counts as slice 0.
        const double level = std::round(sum / static_cast<double>(c.points.size()));
        if (std::isfinite(sum) && level >= 0.0 && level < static_cast<double>(grid.dims[2])) return true;
    }
    return false;
}

}  // namespace

// The frame of reference stays empty here because it is taken from the structure set, not the ROI;
// `structure` fills it in afterwards.
Structure Structure::from_roi(const rtstruct::Roi& roi) { return Structure{roi.name, roi, roi.color, {}}; }

std::optional<Structure> Structure::from_segment(const dicomseg::SegSeries& series, std::size_t index) {
    if (index >= series.segments.size()) return std::nullopt;
    const auto& seg = series.segments[index];
    return Structure{seg.name, SegmentGeometry{seg.mask(), series.grid}, seg.color, series.grid.frame_of_reference_uid};
}

Result<std::vector<std::uint8_t>> Structure::mask_on(const volume::Grid& grid) const {
    std::vector<std::uint8_t> mask;
    if (const auto* roi = std::get_if<rtstruct::Roi>(&geometry)) {
        auto m = segmentation::rasterize_roi(grid, *roi);
        if (!m) {
            // The rasteriser gives nothing both for contours off the grid and for contours that
            // fill no voxel centre; the two are told apart here.
            if (!has_contour_on(grid, *roi)) return fail("'{}' has no contour inside the reference phase", name);
            return fail("'{}' is empty on the reference phase", name);
        }
        mask = std::move(*m);
    } else {
        const auto& seg = std::get<SegmentGeometry>(geometry);
        // The size is compared as well as the lattice, so a mask copied straight across has
        // exactly one byte per voxel of the target grid.
        if (seg.grid.matches(grid) && seg.mask.size() == grid.voxel_count())
            mask = seg.mask;
        else
            mask = dicomseg::resample_mask(seg.mask, seg.grid, grid);
    }
    // Checked after both branches: resampling may leave no voxel set, for instance where the two
    // lattices do not overlap. A mask of length zero fails here too.
    if (std::none_of(mask.begin(), mask.end(), [](std::uint8_t b) { return b != 0; }))
        return fail("'{}' is empty on the reference phase", name);
    return mask;
}

Result<propagate::Subject> Structure::subject_on(const volume::Grid& grid) const {
    auto mask = mask_on(grid);
    if (!mask) return std::unexpected(std::move(mask.error()));
    propagate::Subject s;
    s.name = name;
    s.mask = std::move(*mask);
    // Computed from the contours, not from the voxel mask, with the grid's slice spacing as its
    // second input. A segment has no contours, so its subject keeps the field's default.
    if (const auto* roi = std::get_if<rtstruct::Roi>(&geometry))
        s.surface_cm3 = rt_surface::surface_volume_cm3(*roi, grid.spacing.z);
    s.keep_shape = false;
    s.colour = colour;
    return s;
}

std::string_view drawn_on_series(const loader::LoadedStudy& study, const Source& source) {
    // Only the source of this temporary entry is read, and the view returned points into the
    // study, so it outlives the temporary.
    return owner_of(study, Entry{{}, {}, source, {}}).first;
}

// The order matters to the searches, which run from the end: when a structure set and a
// segmentation series both hold the same name, an unfiltered search gives the segment, and among
// structure sets the last one wins.
std::vector<Entry> list(const loader::LoadedStudy& study) {
    std::vector<Entry> out;
    for (std::size_t s = 0; s < study.structure_sets.size(); ++s) {
        const auto& set = study.structure_sets[s];
        for (std::size_t r = 0; r < set.rois.size(); ++r)
            out.push_back(Entry{set.rois[r].name, set.label, Source{Source::Kind::Roi, s, r}, set.rois[r].color});
    }
    for (std::size_t s = 0; s < study.seg_series.size(); ++s) {
        const auto& series = study.seg_series[s];
        for (std::size_t g = 0; g < series.segments.size(); ++g)
            out.push_back(Entry{series.segments[g].name, series.description, Source{Source::Kind::Segment, s, g},
                                series.segments[g].color});
    }
    return out;
}

std::optional<Structure> structure(const loader::LoadedStudy& study, const Entry& entry) {
    if (entry.source.kind == Source::Kind::Roi) {
        if (entry.source.first >= study.structure_sets.size()) return std::nullopt;
        const auto& set = study.structure_sets[entry.source.first];
        if (entry.source.second >= set.rois.size()) return std::nullopt;
        Structure st = Structure::from_roi(set.rois[entry.source.second]);
        st.frame_of_reference_uid = set.frame_of_reference_uid;
        return st;
    }
    if (entry.source.first >= study.seg_series.size()) return std::nullopt;
    return Structure::from_segment(study.seg_series[entry.source.first], entry.source.second);
}

std::optional<Entry> find_entry(const loader::LoadedStudy& study, std::string_view name,
                                std::optional<std::string_view> set_label) {
    const auto entries = list(study);
    const std::string lowered = text::lower(name);
    const Entry* e =
        match_backwards(entries, name, lowered, [&](const Entry& x) { return !set_label || x.set == *set_label; });
    if (!e) return std::nullopt;
    // Returned by value, since the pointer refers into the local list.
    return *e;
}

std::optional<Structure> find(const loader::LoadedStudy& study, std::string_view name,
                              std::optional<std::string_view> set_label) {
    const auto e = find_entry(study, name, set_label);
    if (!e) return std::nullopt;
    return structure(study, *e);
}

std::optional<Structure> find_on_series(const loader::LoadedStudy& study, std::string_view name,
                                        std::string_view series_uid, std::string_view frame_of_reference_uid) {
    const auto entries = list(study);
    const std::string lowered = text::lower(name);
    // Each tier runs both name passes before the next tier is tried, so "heart" on the wanted
    // series beats an exact "Heart" drawn on another one.
    const Entry* e = match_backwards(entries, name, lowered, [&](const Entry& x) {
        const auto uid = owner_of(study, x).first;
        // The emptiness test keeps an owner that names no series from matching an empty
        // `series_uid`; the frame of reference tier does the same.
        return !uid.empty() && uid == series_uid;
    });
    if (!e)
        e = match_backwards(entries, name, lowered, [&](const Entry& x) {
            const auto uid = owner_of(study, x).second;
            return !uid.empty() && uid == frame_of_reference_uid;
        });
    if (e)
        if (auto s = structure(study, *e)) return s;
    // Last resort with no tie to the series or the frame, so a caller that needs the structure
    // drawn on that very series should use `find_drawn_on`.
    return find(study, name, std::nullopt);
}

std::optional<Structure> find_drawn_on(const loader::LoadedStudy& study, std::string_view name,
                                       std::string_view series_uid, std::optional<std::string_view> set_label) {
    // Owners that name no series report an empty one, so without this an empty request would match
    // them all.
    if (series_uid.empty()) return std::nullopt;
    const auto entries = list(study);
    const std::string lowered = text::lower(name);
    const auto on_series = [&](const Entry& x) {
        return owner_of(study, x).first == series_uid && (!set_label || x.set == *set_label);
    };
    // The contours read from the study's own files first: a copy this program landed on the series
    // (a propagation, later in the list) is not the phase's own contour.
    const Entry* e = match_backwards(entries, name, lowered,
                                     [&](const Entry& x) { return on_series(x) && read_from_file(study, x); });
    // Reached only when no file-read set on the series has the name in either case. A file's "gtv"
    // is therefore preferred to a built set's exact "GTV".
    if (!e) e = match_backwards(entries, name, lowered, on_series);
    if (!e) return std::nullopt;
    return structure(study, *e);
}

Result<std::vector<propagate::Subject>> subjects_on(const std::vector<Structure>& structures,
                                                    const volume::Grid& grid) {
    // The whole batch is computed before any result is looked at, so the error returned is that of
    // the earliest failing structure in the input, not of whichever failed first in time.
    auto made = par::map(structures, [&](const Structure& s) { return s.subject_on(grid); });
    std::vector<propagate::Subject> out;
    out.reserve(made.size());
    for (auto& m : made) {
        if (!m) return std::unexpected(std::move(m.error()));
        out.push_back(std::move(*m));
    }
    return out;
}

Result<registration::init::PointPair> centroid_start(const Structure& fixed_structure, const volume::Volume& fixed,
                                                     const Structure& moving_structure, const volume::Volume& moving) {
    const auto centroid = [](const Structure& st, const volume::Volume& v,
                             std::string_view side) -> Result<geometry::Vec3> {
        const auto grid = v.grid();
        // Each structure is put on the lattice of its own image, so the two volumes may differ in
        // size and spacing; the centroids are compared in millimetres, not in voxel indices.
        auto mask = st.mask_on(grid);
        if (!mask) return std::unexpected(std::move(mask.error()));
        const auto c = qrv::motion::centroid_mm(*mask, grid);
        if (!c) return fail(ErrorKind::InvalidArgument, "'{}' is empty on the {} volume", st.name, side);
        return *c;
    };
    auto f = centroid(fixed_structure, fixed, "fixed");
    if (!f) return std::unexpected(std::move(f.error()));
    auto m = centroid(moving_structure, moving, "moving");
    if (!m) return std::unexpected(std::move(m.error()));
    // Fixed point first, then moving; swapping them would reverse the alignment.
    return registration::init::PointPair{*f, *m};
}

}  // namespace qrv::workflow::select

namespace qrv::workflow {

Result<std::vector<std::pair<std::string, loader::SeriesInfo>>> phases_of(
    const fourd::FourDGroup& group, const std::vector<loader::SeriesInfo>& series) {
    std::vector<std::pair<std::string, loader::SeriesInfo>> out;
    for (const auto& m : group.members) {
        // Members with another role are skipped before the series lookup, so a missing series of
        // theirs does not fail the call.
        if (m.role != fourd::Role::Phase) continue;
        const auto it = std::find_if(series.begin(), series.end(), [&](const loader::SeriesInfo& s) {
            return s.series_instance_uid == m.series_uid;
        });
        // One missing phase fails the whole call, so a caller never receives a shortened list of
        // phases.
        if (it == series.end()) return fail("phase '{}' of {} has no series any more", m.label, group.name);
        out.emplace_back(m.label, *it);
    }
    // Counts the phases kept, not the members: a group of two members with only one phase among
    // them fails here.
    if (out.size() < 2) return fail("the group '{}' has fewer than two phases", group.name);
    return out;
}

}  // namespace qrv::workflow
