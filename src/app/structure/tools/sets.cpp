/*
 * Creates, removes, exports, re-links and carries structure sets and segmentation series between
 * workspaces. A SetRef names a set by workspace, index and kind, and since indices shift with each
 * removal, the functions check it against the study before use and then correct the slot's
 * selection and visibility list. Transfers add to the destination first and remove from the source
 * afterwards, so what could not be carried stays where it was. Work that finishes later, such as a
 * save dialog or the copy onto phases, looks its target up again when it resumes.
 */
#include "app/structure/tools/sets.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "analysis/landing.hpp"
#include "analysis/select.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "base/text.hpp"
#include "dicom/dicom_export.hpp"
#include "export/export.hpp"
#include "masks/segmentation.hpp"
#include "study/export_identity.hpp"

namespace qrv::app::sets {

namespace {

// Throws for a workspace outside the slots. Code that must tolerate such a number, like
// carried_items, checks the range itself.
StudySlot& slot_of(const editor::Editing& ctx, int ws) { return ctx.model.slots.at(static_cast<std::size_t>(ws)); }

// The seg flag chooses the list the index counts in, so the same index can exist for one kind and
// not for the other.
bool set_exists(const loader::LoadedStudy& st, SetRef ref) {
    return ref.seg ? ref.index < st.seg_series.size() : ref.index < st.structure_sets.size();
}

// The next code point of valid UTF-8 at `i`, with its byte length.
std::pair<char32_t, std::size_t> next_code_point(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length. For "é", bytes C3 A9, C3 >> 5 is 6, so n is 2; C3
    // & 1F leaves 3, and (3 << 6) | 29 makes E9, the code point.
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    // Cuts a sequence off at the end of the string, so the loop below does not read past it.
    n = std::min(n, s.size() - i);
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {c, n};
}

// Works by code point, so a rejected character becomes one underscore however many bytes it has,
// while letters and digits of other scripts stay. "CT 1/é" becomes "CT_1_é".
std::string cleaned(std::string_view raw) {
    // The decoder expects valid UTF-8, so the raw bytes are repaired before the walk.
    const std::string s = text::lossy_utf8(raw);
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, n] = next_code_point(s, i);
        const bool keep = (c < 0x80 && std::isalnum(static_cast<int>(c))) ||
                          (c >= 0x80 && (text::is_alphabetic(c) || text::is_numeric(c)));
        if (keep) {
            out.append(s, i, n);
        } else {
            out += '_';
        }
        i += n;
    }
    return out;
}

}  // namespace

// {3, 1, 3} becomes {1, 3}. The ascending order lets remove_items erase from the back, and without
// duplicates no index is erased or copied twice.
std::vector<std::size_t> sorted_unique(std::vector<std::size_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Appends an empty set or series bound to the displayed image series, selects it and returns its
// index. The append can move the other elements of that list, so references into it must not be
// held across this call.
std::optional<std::size_t> new_set(const editor::Editing& ctx, int ws, bool seg) {
    StudySlot& s = slot_of(ctx, ws);
    if (!s.has_volume()) return std::nullopt;
    loader::LoadedStudy& st = *s.study;
    std::string series_uid, study_uid;
    // With no displayed series both UIDs stay empty, and the new set starts unbound.
    if (st.active_series < st.series.size()) {
        series_uid = st.series[st.active_series].series_instance_uid;
        study_uid = st.series[st.active_series].study_instance_uid;
    }
    const volume::Grid grid = st.volume->grid();
    if (seg) {
        st.seg_series.push_back(dicomseg::SegSeries::make(fmt::format("Segmentations {}", st.seg_series.size() + 1),
                                                          grid, series_uid, study_uid));
        s.seg_series = st.seg_series.size() - 1;
        s.segment = 0;
        return s.seg_series;
    }
    rtstruct::StructureSet set;
    set.label = fmt::format("Structure Set {}", st.structure_sets.size() + 1);
    set.frame_of_reference_uid = st.volume->frame_of_reference_uid;
    // The set gets an identity of its own at once, which carried_items can later use to find it by
    // UID. The study UID is taken over from the displayed series, so the set belongs to the same
    // study.
    set.sop_instance_uid = dicom_export::new_uid();
    set.series_instance_uid = dicom_export::new_uid();
    set.study_instance_uid = study_uid;
    set.referenced_series_uid = series_uid;
    st.structure_sets.push_back(std::move(set));
    s.set = st.structure_sets.size() - 1;
    // The visibility flags run parallel to the selected set's ROIs, and the new set has none yet.
    s.roi_visible.clear();
    return s.set;
}

// Keeps the selection on the same set where it can: with set 2 selected, removing set 0 moves the
// index to 1. Removing the selected one selects its successor, or the new last one if it was at
// the end.
void remove_set(const editor::Editing& ctx, SetRef ref) {
    StudySlot& s = slot_of(ctx, ref.ws);
    if (!s.study || !set_exists(*s.study, ref)) return;
    loader::LoadedStudy& st = *s.study;
    const std::size_t i = ref.index;
    if (ref.seg) {
        st.seg_series.erase(st.seg_series.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < s.seg_series) {
            --s.seg_series;
        } else if (i == s.seg_series) {
            s.seg_series = st.seg_series.empty() ? 0 : std::min(i, st.seg_series.size() - 1);
            s.segment = 0;
        }
    } else {
        st.structure_sets.erase(st.structure_sets.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < s.set) {
            --s.set;
        } else if (i == s.set) {
            s.set = st.structure_sets.empty() ? 0 : std::min(i, st.structure_sets.size() - 1);
            // The flags described the set just removed, so they are rebuilt for the one now
            // selected, with every ROI shown.
            s.roi_visible.assign(st.structure_sets.empty() ? 0 : st.structure_sets[s.set].rois.size(), true);
        }
    }
    ++ctx.model.model_revision;
}

void remove_items(const editor::Editing& ctx, SetRef ref, std::vector<std::size_t> items) {
    StudySlot& s = slot_of(ctx, ref.ws);
    // The lock is tested before anything is touched, so a locked set loses either all the
    // requested ROIs or none. Segmentation series have no such test here.
    if (!ref.seg && s.study && ref.index < s.study->structure_sets.size() &&
        s.study->structure_sets[ref.index].approved) {
        ctx.model.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.",
                                       s.study->structure_sets[ref.index].label);
        return;
    }
    items = sorted_unique(std::move(items));
    if (!s.study || !set_exists(*s.study, ref)) return;
    loader::LoadedStudy& st = *s.study;
    if (ref.seg) {
        auto& segs = st.seg_series[ref.index].segments;
        // Goes from the highest index down. With {1, 3}, erasing 1 first would move item 3 to
        // position 2 and the next erase would hit the wrong one.
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            if (*it < segs.size()) segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(*it));
        // A selection left past the end moves to the last segment, or to 0 when none remain.
        if (s.segment >= segs.size()) s.segment = segs.empty() ? 0 : segs.size() - 1;
    } else {
        auto& rois = st.structure_sets[ref.index].rois;
        // The visibility flags exist for the selected set alone, so removing ROIs from another set
        // must leave them untouched.
        const bool selected = ref.index == s.set;
        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (*it >= rois.size()) continue;
            rois.erase(rois.begin() + static_cast<std::ptrdiff_t>(*it));
            // The flag goes together with its ROI; otherwise each later ROI would take over its
            // neighbour's visibility.
            if (selected && *it < s.roi_visible.size())
                s.roi_visible.erase(s.roi_visible.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        // A list that was too short is filled up with shown entries, so there is a flag for each
        // remaining ROI.
        if (selected && s.roi_visible.size() < rois.size()) s.roi_visible.resize(rois.size(), true);
    }
    ++ctx.model.model_revision;
}

// An empty choice means the whole series and returns a pointer to it without copying, so the
// series must outlive the result. Any other choice returns a series of its own holding copies of
// the chosen segments.
SegToWrite seg_to_write(const dicomseg::SegSeries& series, std::vector<std::size_t> chosen) {
    if (chosen.empty()) return &series;
    chosen = sorted_unique(std::move(chosen));
    dicomseg::SegSeries out;
    out.description = series.description;
    // A subset is different content, so it becomes a new object with its own SOP Instance UID,
    // while the series and study UIDs stay as they were.
    out.sop_instance_uid = dicom_export::new_uid();
    out.series_instance_uid = series.series_instance_uid;
    out.study_instance_uid = series.study_instance_uid;
    out.referenced_series_uid = series.referenced_series_uid;
    out.file_name = series.file_name;
    out.grid = series.grid;
    for (std::size_t i : chosen)
        if (i < series.segments.size()) out.segments.push_back(series.segments[i]);
    return out;
}

// Description "Bone CT" with part {2, 5} gives "SEG_Bone_CT_2_of_5.dcm"; without a part it is
// "SEG_Bone_CT.dcm".
std::string suggested_seg_name(const std::string& description,
                               std::optional<std::pair<std::size_t, std::size_t>> part) {
    const std::string suffix = part ? fmt::format("_{}_of_{}", part->first, part->second) : std::string();
    return fmt::format("SEG_{}{}.dcm", cleaned(description), suffix);
}

void export_seg_series(const editor::Editing& ctx, SetRef ref, std::vector<std::size_t> chosen) {
    StudySlot& s = slot_of(ctx, ref.ws);
    if (!s.study || ref.index >= s.study->seg_series.size()) return;
    const dicomseg::SegSeries& series = s.study->seg_series[ref.index];
    // The working list serves the voxel check and the count in the name. The original choice goes
    // on to the writer, where an empty list still stands for the whole series.
    std::vector<std::size_t> working = chosen;
    if (working.empty())
        for (std::size_t i = 0; i < series.segments.size(); ++i) working.push_back(i);
    working = sorted_unique(std::move(working));
    // Must come before the voxel check, which indexes the segments without a test of its own.
    std::erase_if(working, [&](std::size_t i) { return i >= series.segments.size(); });
    const bool any_voxel = std::any_of(working.begin(), working.end(),
                                       [&](std::size_t i) { return series.segments[i].voxel_count() > 0; });
    if (!any_voxel) {
        ctx.model.status = "nothing to write - the chosen segmentation(s) have no voxels";
        return;
    }
    // Decided by whether a choice was made, not by its size: choosing all five of five still gives
    // "_5_of_5".
    const bool part = !chosen.empty();
    const std::string name = suggested_seg_name(
        series.description, part ? std::optional(std::pair{working.size(), series.segments.size()}) : std::nullopt);
    const char* title =
        part ? "Save the selected segmentation(s) as DICOM SEG" : "Save the segmentation series as DICOM SEG";
    // The dialog program, or the in-app browser when no program serves: the file is written once a
    // path is chosen, from what the set holds then.
    editor::choose(
        ctx, title, pick::Ask{pick::Ask::Save{name, std::nullopt, std::nullopt}},
        [ref, chosen = std::move(chosen)](const editor::Editing& e, std::vector<std::filesystem::path> paths) {
            // No path, or an empty one, ends the export without a message.
            if (paths.empty() || paths.back().empty()) return;
            write_seg_series(e, ref, chosen, paths.back());
        });
}

void write_seg_series(const editor::Editing& ctx, SetRef ref, const std::vector<std::size_t>& chosen,
                      const std::filesystem::path& target) {
    const std::filesystem::path* path = &target;
    StudySlot& again = slot_of(ctx, ref.ws);
    // The study may have been replaced or the series removed while the dialog was open, so the
    // reference is checked again and nothing is written if it no longer resolves.
    if (!again.study || ref.index >= again.study->seg_series.size()) return;
    const loader::LoadedStudy& st = *again.study;
    const dicomseg::SegSeries& now = st.seg_series[ref.index];
    // The variant must stay alive until the write is done, because w refers either to the series
    // inside it or to the one in the study.
    const SegToWrite to_write = seg_to_write(now, chosen);
    const dicomseg::SegSeries& w = std::holds_alternative<dicomseg::SegSeries>(to_write)
                                       ? std::get<dicomseg::SegSeries>(to_write)
                                       : *std::get<const dicomseg::SegSeries*>(to_write);
    dicomseg::SegWriteParams params;
    params.identity = dicom_export::for_study(st);
    const auto when = dicom_export::today();
    params.content_date = when.date;
    params.content_time = when.time;
    // The series' own study UID comes first, then that of the study's first image series, and an
    // empty string if there is neither.
    params.study_uid = !now.study_instance_uid.empty() ? now.study_instance_uid
                       : !st.series.empty()            ? st.series.front().study_instance_uid
                                                       : std::string();
    // The mask lies on the series' own lattice, so that lattice's frame comes first and the
    // displayed volume's is used only when it is blank.
    params.frame_of_reference_uid =
        !now.grid.frame_of_reference_uid.empty() ? now.grid.frame_of_reference_uid : st.volume->frame_of_reference_uid;
    params.referenced_series_uid = now.referenced_series_uid;
    // A SEG that names its source series also lists the series' images; without them the object
    // is not valid.
    if (!now.referenced_series_uid.empty()) {
        const auto ref = export_::series_image_ref(st, now.referenced_series_uid, params.study_uid);
        params.referenced_sop_class_uid = ref.sop_class_uid;
        // The two lists are filled in step: position k belongs to image k.
        for (const auto& [uid, pos] : ref.images) {
            params.referenced_images.push_back(uid);
            params.referenced_positions.push_back(pos);
        }
        params.referenced_normal = ref.normal;
    }
    // Follows the place in the list, so series 0 is written as number 20 and series 3 as 23.
    params.series_number = 20 + static_cast<std::int64_t>(ref.index);
    // A failed write is reported on the status line; success goes to the notice with the number of
    // segments actually written.
    if (auto r = dicomseg::write(w, params, *path); !r) {
        ctx.model.status = fmt::format("Writing the SEG file failed: {:#}", r.error());
        return;
    }
    ctx.model.notice = fmt::format("✔ {} segment(s) written to {}", w.segments.size(), text::lossy_utf8(*path));
}

// Passes the call on to the editor function of the same name. Callers here write sets:: in front,
// because argument-dependent lookup through editor::Editing finds that other function too, and an
// unqualified call would be ambiguous.
void rebind_seg_series(const editor::Editing& ctx, int ws) {
    StudySlot& s = slot_of(ctx, ws);
    (void)s;
    editor::rebind_seg_series(ctx, ws);
}

// Links a set to the image series with the given UID. An empty UID removes the link of a
// segmentation series and leaves a structure set as it is.
void connect(const editor::Editing& ctx, SetRef ref, const std::string& uid) {
    StudySlot& s = slot_of(ctx, ref.ws);
    if (!s.study) return;
    loader::LoadedStudy& st = *s.study;
    if (uid.empty()) {
        if (ref.seg && ref.index < st.seg_series.size()) {
            st.seg_series[ref.index].referenced_series_uid.clear();
            // Once unlinked, the series can still be matched to the displayed volume by its frame
            // of reference, so it is re-bound straight away.
            sets::rebind_seg_series(ctx, ref.ws);
            ++ctx.model.model_revision;
        }
        return;
    }
    const auto it = std::find_if(st.series.begin(), st.series.end(),
                                 [&](const loader::SeriesInfo& x) { return x.series_instance_uid == uid; });
    // A UID that is not among the study's series changes nothing.
    if (it == st.series.end()) return;
    const std::string study_uid = it->study_instance_uid;
    if (!ref.seg && ref.index < st.structure_sets.size()) {
        auto& set = st.structure_sets[ref.index];
        set.referenced_series_uid = uid;
        // An image series without a study UID does not blank the one the set already has.
        if (!study_uid.empty()) set.study_instance_uid = study_uid;
    } else if (ref.seg && ref.index < st.seg_series.size()) {
        auto& series = st.seg_series[ref.index];
        series.referenced_series_uid = uid;
        if (!study_uid.empty()) series.study_instance_uid = study_uid;
        // The re-bind runs after the new UID is stored, since it picks its series by that UID.
        sets::rebind_seg_series(ctx, ref.ws);
    }
    ++ctx.model.model_revision;
}

// ---- carrying items ------------------------------------------------------------------------

void transfer_items(const editor::Editing& ctx, ItemAction::Transfer t) {
    // Copies or moves items between sets, converting them when the kinds differ: ROIs are
    // rasterised on the way into a segmentation series, segments are traced on the way into a
    // structure set. A set transferred onto itself is left alone, as its items would only be
    // doubled.
    if (t.from.ws == t.to && t.from.index == t.to_index && t.from.seg == t.to_seg) return;
    t.items = sorted_unique(std::move(t.items));
    StudySlot& src = slot_of(ctx, t.from.ws);
    if (!src.study || !set_exists(*src.study, t.from)) return;

    // A locked destination takes nothing: the set is read-only and written out as approved.
    if (!t.to_seg && t.to_index != ItemAction::kNew) {
        const StudySlot& d = slot_of(ctx, t.to);
        if (d.study && t.to_index < d.study->structure_sets.size() && d.study->structure_sets[t.to_index].approved) {
            ctx.model.notice = fmt::format("'{}' is locked. Unlock it in the RT structures list to change it.",
                                           d.study->structure_sets[t.to_index].label);
            return;
        }
    }

    // The carried items with their source indices, so that a move removes only what arrived.
    std::vector<segmentation::Segmentation> segs;
    std::vector<rtstruct::Roi> rois;
    std::vector<std::size_t> seg_from, roi_from;
    volume::Grid source_grid;
    {
        // The items are copied by value. The destination may be in the same study, and the append
        // in new_set could move the list that references would point into.
        const loader::LoadedStudy& st = *src.study;
        if (t.from.seg) {
            const auto& series = st.seg_series[t.from.index];
            for (std::size_t i : t.items)
                if (i < series.segments.size()) {
                    segs.push_back(series.segments[i]);
                    seg_from.push_back(i);
                }
            source_grid = series.grid;
        } else {
            const auto& set = st.structure_sets[t.from.index];
            for (std::size_t i : t.items)
                if (i < set.rois.size()) {
                    rois.push_back(set.rois[i]);
                    roi_from.push_back(i);
                }
            source_grid = st.volume->grid();
        }
    }

    std::size_t to_index = t.to_index;
    // The new set is made only after the source has been read and found to exist, so a bad source
    // leaves no empty set behind.
    if (to_index == ItemAction::kNew) {
        const auto made = new_set(ctx, t.to, t.to_seg);
        if (!made) {
            ctx.model.status =
                fmt::format("workspace {} is empty - load a study into it first", workspace_letter(t.to));
            return;
        }
        to_index = *made;
    }
    StudySlot& dst = slot_of(ctx, t.to);
    const SetRef to_ref{t.to, to_index, t.to_seg};
    // Covers a destination index given by the caller, which may be out of date; a set just made
    // passes.
    if (!dst.study || !set_exists(*dst.study, to_ref)) return;

    std::vector<std::string> messages;
    std::vector<std::size_t> arrived;  // source indices of the items that arrived
    std::size_t added = 0;
    if (t.to_seg) {
        auto& series = dst.study->seg_series[to_index];
        const volume::Grid& g = series.grid;
        std::vector<segmentation::Segmentation> out;
        for (std::size_t k = 0; k < rois.size(); ++k) {
            const auto& roi = rois[k];
            // The contours are rasterised on the destination's lattice, so the resulting mask fits
            // that series. A ROI that yields no mask is reported and stays out of arrived.
            auto mask = segmentation::rasterize_roi(g, roi);
            if (!mask) {
                messages.push_back(fmt::format("'{}' has no contour inside the destination volume", roi.name));
                continue;
            }
            out.push_back(segmentation::Segmentation::from_mask(roi.name, roi.color, g.dims, std::move(*mask)));
            arrived.push_back(roi_from[k]);
        }
        for (std::size_t k = 0; k < segs.size(); ++k) {
            const auto& seg = segs[k];
            // On equal lattices the mask is taken voxel for voxel; otherwise it is resampled,
            // which can leave it without a voxel when the two volumes do not overlap.
            std::vector<std::uint8_t> mask =
                source_grid.matches(g) ? seg.mask() : dicomseg::resample_mask(seg.mask(), source_grid, g);
            auto made = segmentation::Segmentation::from_mask(seg.name, seg.color, g.dims, std::move(mask));
            if (made.voxel_count() == 0) {
                messages.push_back(fmt::format("'{}' does not overlap the destination volume", seg.name));
                continue;
            }
            out.push_back(std::move(made));
            arrived.push_back(seg_from[k]);
        }
        added = out.size();
        for (auto& x : out) series.segments.push_back(std::move(x));
    } else {
        auto& set = dst.study->structure_sets[to_index];
        // ROIs going into a structure set keep their contours and need no lattice, so all of them
        // count as arrived from the start.
        std::vector<rtstruct::Roi> out = rois;
        arrived = roi_from;
        for (std::size_t k = 0; k < segs.size(); ++k) {
            const auto& seg = segs[k];
            // Segments are traced on the lattice they came from, not on the destination's.
            auto roi = segmentation::mask_to_roi(seg, source_grid, 0);
            if (roi.contours.empty()) {
                messages.push_back(fmt::format("'{}' is empty - nothing was copied", seg.name));
                continue;
            }
            out.push_back(std::move(roi));
            arrived.push_back(seg_from[k]);
        }
        // Carried ROIs are renumbered above the highest number in the destination: next to 1 and 4
        // the new ones become 5 and 6, and an empty set starts at 1. Keeping the source numbers
        // could give two ROIs the same one.
        std::int32_t top = 0;
        for (const auto& r : set.rois) top = std::max(top, r.number);
        for (auto& r : out) {
            r.number = ++top;
            set.rois.push_back(std::move(r));
        }
        added = out.size();
        // Only the selected set has visibility flags, and the ROIs just added start out shown.
        if (to_index == dst.set && dst.roi_visible.size() < set.rois.size())
            dst.roi_visible.resize(set.rois.size(), true);
    }

    // With at least one arrival, the reasons for the items left out go to the destination study's
    // warnings. With none, they go to the status line and the source is not touched.
    if (added > 0) {
        auto& warnings = dst.study->warnings;
        warnings.insert(warnings.end(), messages.begin(), messages.end());
        // A move takes out of the source only what arrived; the rest stays where it was.
        if (t.keep == 0) remove_items(ctx, t.from, std::move(arrived));
        // A transfer to another workspace opens it, so that the result can be seen.
        if (t.to != t.from.ws) ctx.model.open[static_cast<std::size_t>(t.to)] = true;
        ++ctx.model.model_revision;
        return;
    }
    if (messages.empty()) {
        ctx.model.status = "nothing to transfer";
    } else {
        std::string joined;
        // One reason per line, with no line break before the first.
        for (const auto& m : messages) joined += (joined.empty() ? "" : "\n") + m;
        ctx.model.status = std::move(joined);
    }
}

// Carries a whole set or series as it is, with its UIDs and without conversion. The destination
// needs a study, but not a displayed volume.
void transfer_set(const editor::Editing& ctx, const SetAction::Transfer& t) {
    StudySlot& dst = slot_of(ctx, t.to);
    if (!dst.study) {
        ctx.model.status = fmt::format("workspace {} is empty - load a study into it before moving series there",
                                       workspace_letter(t.to));
        return;
    }
    StudySlot& src = slot_of(ctx, t.from.ws);
    if (!src.study || !set_exists(*src.study, t.from)) return;
    if (t.from.seg) {
        // A separate copy is made before the append, because source and destination may be the
        // same list.
        dicomseg::SegSeries copy = src.study->seg_series[t.from.index];
        dst.study->seg_series.push_back(std::move(copy));
    } else {
        rtstruct::StructureSet copy = src.study->structure_sets[t.from.index];
        dst.study->structure_sets.push_back(std::move(copy));
    }
    // The append went behind the existing entries, so t.from still names the original and not the
    // copy.
    if (t.keep == 0) remove_set(ctx, t.from);
    ctx.model.open[static_cast<std::size_t>(t.to)] = true;
    // A series from another workspace can lie on a different lattice; the re-bind brings it onto
    // the displayed volume if it is bound to that image series or shares the frame.
    sets::rebind_seg_series(ctx, t.to);
    ++ctx.model.model_revision;
}

// ---- copy onto the phases of a 4D group ------------------------------------------------------

void transfer_to_phases(const editor::Editing& ctx, ItemAction::CopyToPhases c) {
    // One copy at a time: phases_copy holds a single request, and a second start would overwrite
    // the one still waiting for its result.
    if (ctx.model.jobs[editor::kPhasesCopyJob]) {
        ctx.model.status = "a copy onto the phases of a 4D group is still running";
        return;
    }
    c.items = sorted_unique(std::move(c.items));
    StudySlot& src = slot_of(ctx, c.set.ws);
    if (!src.study || !set_exists(*src.study, c.set)) return;
    std::vector<workflow::select::Structure> structures;
    for (std::size_t i : c.items) {
        if (c.set.seg) {
            // Segments or ROIs whose index no longer resolves are left out, and if none are left
            // no job starts.
            if (auto s = workflow::select::Structure::from_segment(src.study->seg_series[c.set.index], i))
                structures.push_back(std::move(*s));
        } else if (i < src.study->structure_sets[c.set.index].rois.size()) {
            structures.push_back(workflow::select::Structure::from_roi(src.study->structure_sets[c.set.index].rois[i]));
        }
    }
    if (structures.empty()) return;
    StudySlot& gs = slot_of(ctx, c.group_ws);
    if (!gs.study || c.group >= gs.study->fourd_groups.size()) return;
    const fourd::FourDGroup& group = gs.study->fourd_groups[c.group];
    auto phases = workflow::phases_of(group, gs.study->series);
    if (!phases) {
        ctx.model.status = fmt::format("{:#}", phases.error());
        return;
    }
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The job is registered under both workspaces, as it draws on the source's structures and on
    // the group's phases.
    const Owners both = Owners(c.set.ws).with(c.group_ws);
    ctx.model.jobs.start(
        editor::kPhasesCopyJob, both,
        [structures = std::move(structures), phases = std::move(*phases)](progress::Progress& p) {
            return workflow::group::copy_to_phases(structures, phases, p);
        },
        progress);
    // The request is kept beside the job to tell later what it was for. Its last three fields
    // start empty and are filled below with the set's UID and the names or numbers of the items.
    PhasesCopy req{c.items, group.name, c.set.ws, c.set.index, c.set.seg, c.options, c.group_ws, c.flags, {}, {}, {}};
    if (c.set.seg) {
        const auto& series = src.study->seg_series[c.set.index];
        req.set_uid = series.sop_instance_uid;
        // Names and ROI numbers are recorded because indices may shift while the job runs;
        // carried_items turns them back into indices.
        for (std::size_t i : c.items)
            if (i < series.segments.size()) req.segment_names.push_back(series.segments[i].name);
    } else {
        const auto& set = src.study->structure_sets[c.set.index];
        req.set_uid = set.sop_instance_uid;
        for (std::size_t i : c.items)
            if (i < set.rois.size()) req.roi_numbers.push_back(set.rois[i].number);
    }
    ctx.struct_tools.phases_copy = std::move(req);
}

// Finds the set and the items of a request as they stand now. No value means that the workspace,
// study or set is gone; an empty index list means that the set is there but none of its items are.
std::optional<std::pair<std::size_t, std::vector<std::size_t>>> carried_items(const editor::EditingView& ctx,
                                                                              const PhasesCopy& req) {
    if (req.source_ws < 0 || static_cast<std::size_t>(req.source_ws) >= ctx.model.slots.size()) return std::nullopt;
    const StudySlot& s = ctx.model.slots[static_cast<std::size_t>(req.source_ws)];
    if (!s.study) return std::nullopt;
    const loader::LoadedStudy& st = *s.study;
    // The set by its UID; a set without one only where it was, when that one still has no UID.
    std::optional<std::size_t> set;
    // Generic, because both kinds of set carry a sop_instance_uid. When the request has a UID, the
    // old position is not used as a fallback, since a different set may be there by now.
    const auto find_set = [&](const auto& list) {
        if (!req.set_uid.empty()) {
            for (std::size_t i = 0; i < list.size(); ++i)
                if (list[i].sop_instance_uid == req.set_uid) return std::optional<std::size_t>(i);
            return std::optional<std::size_t>();
        }
        if (req.source_set < list.size() && list[req.source_set].sop_instance_uid.empty())
            return std::optional<std::size_t>(req.source_set);
        return std::optional<std::size_t>();
    };
    set = req.seg ? find_set(st.seg_series) : find_set(st.structure_sets);
    if (!set) return std::nullopt;
    std::vector<std::size_t> out;
    if (req.seg) {
        const auto& segs = st.seg_series[*set].segments;
        // Names need not be unique. If "Bone" was carried twice, the first request takes the first
        // match and marks it used, so the second takes the next one and not the same index again.
        std::vector<bool> used(segs.size(), false);
        for (const auto& name : req.segment_names)
            for (std::size_t i = 0; i < segs.size(); ++i)
                if (!used[i] && segs[i].name == name) {
                    used[i] = true;
                    out.push_back(i);
                    break;
                }
    } else {
        const auto& rois = st.structure_sets[*set].rois;
        // The same matching by ROI number; a number that is no longer in the set adds nothing.
        std::vector<bool> used(rois.size(), false);
        for (std::int32_t number : req.roi_numbers)
            for (std::size_t i = 0; i < rois.size(); ++i)
                if (!used[i] && rois[i].number == number) {
                    used[i] = true;
                    out.push_back(i);
                    break;
                }
    }
    return std::pair{*set, sorted_unique(std::move(out))};
}

// Completes a move onto phases by taking the carried items out of their source. It goes through
// remove_items, so a structure set locked in the meantime keeps its ROIs and the user gets the
// notice.
void remove_carried(const editor::Editing& ctx, const PhasesCopy& req) {
    const auto found = carried_items(ctx, req);
    if (!found || found->second.empty()) return;
    remove_items(ctx, SetRef{req.source_ws, found->first, req.seg}, found->second);
}

}  // namespace qrv::app::sets
