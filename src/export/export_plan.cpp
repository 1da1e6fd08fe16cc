/*
 * Builds the export plan, an editable tree of workspaces, patients, studies, series and objects
 * made from the loaded slots, and switches its UIDs between loaded and new ones. ExportPlan::build
 * first settles which patient owns each object, then collects the studies of each patient, and
 * build_study_of fills each study node from the lists of the load. Nodes point back to the load by
 * slot and index, so those lists must keep their order while the plan is in use. A UID field holds
 * its loaded and its generated UID side by side, which lets the mode change back and forth without
 * making further UIDs.
 */
#include <algorithm>
#include <map>
#include <string_view>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "export/export.hpp"
#include "study/export_identity.hpp"

namespace qrv::export_ {

// The new UID is made even when one was loaded, so that a later change of mode has it at hand. The
// value has to be copied before the text is moved into `loaded`. An input of "1.2" gives value and
// loaded "1.2"; an empty input gives the generated UID as value and leaves loaded empty.
Field Field::uid(std::string t) {
    Field f;
    f.generated = dicom_export::new_uid();
    f.value = t.empty() ? *f.generated : t;
    f.loaded = std::move(t);
    return f;
}

namespace {

// The ID alone decides when there is one, so two spellings of a name under one ID are one patient.
// The name counts only without an ID, and all records that have neither share the key "?".
std::string patient_key(const std::string& id, const std::string& name) {
    if (!id.empty()) return id;
    if (!name.empty()) return name;
    return "?";
}

// The study key of a structure set or segmentation series: its own, else that of the series it
// was drawn on.
std::string object_study(const loader::LoadedStudy& st, const std::string& own, const std::string& ref_series) {
    // There is no fallback to the first series here, unlike in dose_study: an object that names no
    // study and whose series is not loaded gets the empty key.
    if (!own.empty()) return own;
    if (st.series.empty()) return {};
    for (const auto& s : st.series)
        if (s.series_instance_uid == ref_series) return s.study_instance_uid;
    return {};
}

// The study key of a dose: its own, else that of a series on its frame of reference, else that
// of the first series; empty when the study has no series either.
std::string dose_study(const loader::LoadedStudy& st, const rtdose::DoseGrid& d) {
    // The frame comparison below requires a frame UID on the dose; without that test, a dose
    // lacking one would match the first series that lacks one too.
    if (!d.study_instance_uid.empty()) return d.study_instance_uid;
    for (const auto& s : st.series)
        if (!d.frame_of_reference_uid.empty() && s.frame_of_reference_uid == d.frame_of_reference_uid)
            return s.study_instance_uid;
    return st.series.empty() ? std::string() : st.series.front().study_instance_uid;
}

// The suffix that group_nodes puts after the label of a derived member: label "CT" with role Mip
// becomes "CT MIP". A phase has none, as its label is used alone.
std::string_view derived_short(fourd::Role r) {
    switch (r) {
        case fourd::Role::Average: return "AVG";
        case fourd::Role::Mip: return "MIP";
        case fourd::Role::MinIp: return "MinIP";
        case fourd::Role::Phase: return "";
    }
    return "";
}

}  // namespace

namespace {

// Whose each object is: its own patient when its file names one (an object of another patient
// stays that patient's, whatever it references), else the patient of the image series of its
// study, else the patient the load shows. Keys as patient_key makes them.
struct Owners {
    // Key of the patient in the load's own metadata, the last resort for an object that leads to
    // no other patient.
    std::string shown;
    // Each list runs parallel to its list in the load: entry i is the owner of structure set,
    // segmentation, dose or plan i.
    std::vector<std::string> rs, seg, dose, plan;
};

Owners owners_of(const loader::LoadedStudy& st) {
    Owners o;
    o.shown = patient_key(st.meta.patient_id, st.meta.patient_name);
    // The first series of a study decides its owner; try_emplace leaves the entry alone when a
    // later series of the same study names someone else.
    std::map<std::string, std::string> study_owner;
    for (const auto& s : st.series)
        study_owner.try_emplace(s.study_instance_uid, patient_key(s.patient_id, s.patient_name));
    auto own = [&](const std::string& id, const std::string& name, const std::string& study) {
        if (!id.empty() || !name.empty()) return patient_key(id, name);
        if (auto f = study_owner.find(study); f != study_owner.end()) return f->second;
        return o.shown;
    };
    for (const auto& rs : st.structure_sets)
        o.rs.push_back(
            own(rs.patient_id, rs.patient_name, object_study(st, rs.study_instance_uid, rs.referenced_series_uid)));
    // Segmentations are passed with no name or ID, so their owner always comes from the study or
    // is the shown patient.
    for (const auto& sg : st.seg_series)
        o.seg.push_back(own("", "", object_study(st, sg.study_instance_uid, sg.referenced_series_uid)));
    for (const auto& d : st.doses) o.dose.push_back(own(d.patient_id, d.patient_name, dose_study(st, d)));
    // A plan is looked up by its own study UID only; there is no referenced series to lead to a
    // study.
    for (const auto& p : st.plans) o.plan.push_back(own(p.patient_id, p.patient_name, p.study_instance_uid));
    return o;
}

// Declared ahead because build_study calls it before its definition further down.
StudyNode build_study_of(std::size_t slot, const loader::LoadedStudy& st, const std::string& key, const Owners* owners,
                         const std::string& patient);

}  // namespace

// Null owners switch the patient filter off: all series and objects with this study key land in
// one node, whichever patient they name.
StudyNode build_study(std::size_t slot, const loader::LoadedStudy& st, const std::string& key) {
    return build_study_of(slot, st, key, nullptr, {});
}

namespace {

// The study `key` of the load; with `owners`, only the series and objects of `patient`.
// The study's 4D groups, each a group node; the map gives each member series its group and its
// label there.
using MemberMap = std::map<std::string, std::pair<std::size_t, std::string>>;
// Groups are not filtered by patient. When a study is split between patients, each study node gets
// the group, and series_nodes then adds just the members present in that node, possibly none.
MemberMap group_nodes(const loader::LoadedStudy& st, const std::string& key, StudyNode& node) {
    MemberMap member_map;
    for (const auto& g : st.fourd_groups) {
        if (g.study_uid != key || g.dissolved) continue;
        GroupNode gn;
        gn.name = g.name;
        gn.phases = static_cast<std::size_t>(std::count_if(g.members.begin(), g.members.end(),
                                                           [](const auto& m) { return m.role == fourd::Role::Phase; }));
        // Read before the push, so it is the position the new group is about to take.
        const std::size_t gi = node.groups.size();
        node.groups.push_back(std::move(gn));
        for (const auto& m : g.members) {
            std::string label =
                m.role == fourd::Role::Phase ? m.label : fmt::format("{} {}", m.label, derived_short(m.role));
            // Plain assignment, so a series listed in two groups ends up in the later one.
            member_map[m.series_uid] = {gi, std::move(label)};
        }
    }
    return member_map;
}

// The series' own frame of reference; for a record without one, that of the loaded volume or of
// a structure set or segmentation drawn on it.
std::string frame_of_series(const loader::LoadedStudy& st, const loader::SeriesInfo& s) {
    // The active index may lie past the end, for instance when the load has no series, and must be
    // checked before it is used.
    const bool active_ok = st.active_series < st.series.size();
    std::string for_uid = s.frame_of_reference_uid;
    // The loaded volume speaks for the active series alone, so its frame is not lent to other
    // series.
    if (for_uid.empty() && active_ok && st.series[st.active_series].series_instance_uid == s.series_instance_uid)
        for_uid = st.volume ? st.volume->frame_of_reference_uid : std::string();
    // In this search and the next, the first object in load order that references the series and
    // has a frame wins.
    if (for_uid.empty())
        for (const auto& rs : st.structure_sets)
            if (rs.referenced_series_uid == s.series_instance_uid && !rs.frame_of_reference_uid.empty()) {
                for_uid = rs.frame_of_reference_uid;
                break;
            }
    if (for_uid.empty())
        for (const auto& sg : st.seg_series)
            if (sg.referenced_series_uid == s.series_instance_uid && !sg.grid.frame_of_reference_uid.empty()) {
                for_uid = sg.grid.frame_of_reference_uid;
                break;
            }
    return for_uid;
}

// A series node for each series of `idx`, placed in its group when it is a member of one.
void series_nodes(std::size_t slot, const loader::LoadedStudy& st, const std::vector<std::size_t>& idx,
                  const MemberMap& member_map, StudyNode& node) {
    std::map<std::string, std::string> new_frames;  // source frame of reference → its new UID
    for (std::size_t i : idx) {
        const auto& s = st.series[i];
        SeriesNode sn;
        // The position in the node, as opposed to i, the position in the load. Groups list n while
        // sn.index holds i: with idx {2, 5}, the second series has n = 1 and index 5.
        const std::size_t n = node.series.size();
        sn.modality = s.modality;
        sn.source_uid = s.series_instance_uid;
        sn.uid = Field::uid(s.series_instance_uid);
        const std::string for_uid = frame_of_series(st, s);
        // Series that share a source frame share its new UID too, so the spatial link holds
        // under new UIDs.
        sn.for_uid = Field::uid(for_uid);
        // Series without a known frame are kept apart. Nothing shows that they share a space, so
        // each keeps the UID generated for it.
        if (!for_uid.empty()) {
            auto [f, fresh] = new_frames.try_emplace(for_uid, *sn.for_uid.generated);
            // The source UID stays as value and loaded text; only the generated UID is replaced by
            // the one the first series of this frame received.
            if (!fresh) sn.for_uid = Field{for_uid, for_uid, f->second};
        }
        sn.description = Field::text(dicom_export::utf8_of(s.description, s.character_set));
        // A series without a number gets its one-based position in the study, so the third node
        // becomes "3".
        sn.number = Field::text(s.series_number ? fmt::format("{}", *s.series_number) : fmt::format("{}", n + 1));
        if (auto f = member_map.find(s.series_instance_uid); f != member_map.end()) {
            // The index in the pair refers to node.groups, so groups must not be removed or
            // reordered between group_nodes and this step.
            sn.group = f->second;
            node.groups[f->second.first].members.push_back(n);
        }
        sn.slot = slot;
        sn.index = i;
        sn.files = s.files.size();
        node.series.push_back(std::move(sn));
    }
    // Members are sorted by label as text, so "10" comes before "5", and equal labels keep the
    // series order. The group can be dereferenced because a series is added to a member list only
    // after its own group was set.
    for (auto& g : node.groups)
        if (g.members.size() >= 2)
            std::stable_sort(g.members.begin(), g.members.end(), [&](std::size_t a, std::size_t b) {
                return node.series[a].group->second < node.series[b].group->second;
            });
}

// The object nodes of the study: structure sets, segmentations, doses and plans, in that order.
void object_nodes(std::size_t slot, const loader::LoadedStudy& st, const std::string& key, const Owners* owners,
                  const std::string& patient, StudyNode& node) {
    // The member pointer selects which owner list to consult for object i. Without owners, every
    // object passes.
    auto mine = [&](std::vector<std::string> Owners::* of, std::size_t i) {
        return owners == nullptr || (i < (owners->*of).size() && (owners->*of)[i] == patient);
    };
    // The part common to all four kinds. An object without a SOP or series UID gets a generated
    // one as its value through Field::uid.
    auto obj = [&](ObjKind kind, std::size_t i, const std::string& sop, const std::string& series) {
        ObjNode o;
        o.source_uid = sop;
        o.sop_uid = Field::uid(sop);
        o.series_uid = Field::uid(series);
        o.slot = slot;
        o.index = i;
        o.kind = kind;
        return o;
    };
    for (std::size_t i = 0; i < st.structure_sets.size(); ++i) {
        const auto& rs = st.structure_sets[i];
        // Both tests are needed: the study key alone would also let in objects that another
        // patient has under the same study.
        if (object_study(st, rs.study_instance_uid, rs.referenced_series_uid) != key || !mine(&Owners::rs, i)) continue;
        ObjNode o = obj(ObjKind::Rtstruct, i, rs.sop_instance_uid, rs.series_instance_uid);
        o.name = rs.label;
        o.detail = fmt::format("{} ROI(s)", rs.rois.size());
        o.label = Field::text(rs.label);
        // The offset counts from the index in the load, not in this study: structure set 2 gets
        // "302" even when it is the only one here. Segmentations, doses and plans do the same from
        // 400, 500 and 600.
        o.number = Field::text(fmt::format("{}", 300 + i));
        o.ref_series = rs.referenced_series_uid;
        o.format = StructFormat::Rtstruct;
        node.objects.push_back(std::move(o));
    }
    for (std::size_t i = 0; i < st.seg_series.size(); ++i) {
        const auto& sg = st.seg_series[i];
        if (object_study(st, sg.study_instance_uid, sg.referenced_series_uid) != key || !mine(&Owners::seg, i))
            continue;
        ObjNode o = obj(ObjKind::Seg, i, sg.sop_instance_uid, sg.series_instance_uid);
        o.name = sg.description;
        o.detail = fmt::format("{} segment(s)", sg.segments.size());
        o.label = Field::text(sg.description);
        o.number = Field::text(fmt::format("{}", 400 + i));
        o.ref_series = sg.referenced_series_uid;
        o.format = StructFormat::Seg;
        node.objects.push_back(std::move(o));
    }
    // Every dose goes with its own study, whether or not that study has an image series.
    for (std::size_t i = 0; i < st.doses.size(); ++i) {
        const auto& d = st.doses[i];
        if (dose_study(st, d) != key || !mine(&Owners::dose, i)) continue;
        ObjNode o = obj(ObjKind::Rtdose, i, d.sop_instance_uid, d.series_instance_uid);
        // The summation type appears only in the displayed name; the label field below is "Dose"
        // for every dose.
        o.name = d.summation_type.empty() ? "Dose" : d.summation_type;
        o.detail = fmt::format("[{}, {}, {}], max {:.2f} {}", d.cols, d.rows, d.frames, d.max_dose, d.units);
        o.label = Field::text("Dose");
        o.number = Field::text(fmt::format("{}", 500 + i));
        node.objects.push_back(std::move(o));
    }
    for (std::size_t i = 0; i < st.plans.size(); ++i) {
        const auto& p = st.plans[i];
        // A plan without a study UID passes for any key, so it is listed in each study of its
        // patient. With null owners it joins every study that is built.
        if ((!p.study_instance_uid.empty() && p.study_instance_uid != key) || !mine(&Owners::plan, i)) continue;
        ObjNode o = obj(ObjKind::Rtplan, i, p.sop_instance_uid, p.series_instance_uid);
        o.name = p.label.empty() ? "Plan" : p.label;
        o.detail = fmt::format("{} beam(s)", p.beams.size());
        o.label = Field::text(p.name);
        o.number = Field::text(fmt::format("{}", 600 + i));
        node.objects.push_back(std::move(o));
    }
}

// The study's own fields, from its first series, else from the load when it is the patient shown.
void study_fields(const loader::LoadedStudy& st, const std::string& key, const std::vector<std::size_t>& idx,
                  const Owners* owners, const std::string& patient, StudyNode& node) {
    node.uid = Field::uid(key);
    // These stay empty for a study without series whose patient is not the one shown, so that the
    // shown study's description, ID and date are not attached to someone else.
    std::string desc, sid, date;
    if (!idx.empty()) {
        const auto& f = st.series[idx.front()];
        desc = dicom_export::utf8_of(f.study_description, f.character_set), sid = f.study_id, date = f.study_date;
    } else if (owners == nullptr || patient == owners->shown) {
        desc = dicom_export::utf8_of(st.meta.study_description, st.meta_character_set), sid = st.meta.study_id,
        date = st.meta.study_date;
    }
    node.description = Field::text(desc);
    node.date = Field::text(date);
    // A study without a Study ID is written as study "1"; undo still returns to the empty text.
    node.study_id = sid.empty() ? Field{std::string(1, '1'), std::string(), std::nullopt} : Field::text(sid);
}

StudyNode build_study_of(std::size_t slot, const loader::LoadedStudy& st, const std::string& key, const Owners* owners,
                         const std::string& patient) {
    StudyNode node;
    node.key = key;
    node.slot = slot;
    std::vector<std::size_t> idx;
    // The indices are collected in load order, which makes the first of them the series that
    // study_fields reads.
    for (std::size_t i = 0; i < st.series.size(); ++i)
        if (st.series[i].study_instance_uid == key &&
            (owners == nullptr || patient_key(st.series[i].patient_id, st.series[i].patient_name) == patient))
            idx.push_back(i);

    // Has to run before series_nodes, which uses the returned indices to add members to the groups
    // created here.
    const MemberMap member_map = group_nodes(st, key, node);
    series_nodes(slot, st, idx, member_map, node);
    object_nodes(slot, st, key, owners, patient, node);
    study_fields(st, key, idx, owners, patient, node);
    return node;
}

}  // namespace

ExportPlan ExportPlan::build(const Slots& slots, ExportParams params) {
    ExportPlan plan;
    plan.params = std::move(params);
    for (std::size_t slot = 0; slot < 4; ++slot) {
        const loader::LoadedStudy* stp = slots[slot];
        // An empty slot yields no workspace, so a workspace's position in the plan can differ from
        // its slot; ws.slot keeps the real one.
        if (stp == nullptr) continue;
        const auto& st = *stp;
        const Owners owners = owners_of(st);
        // Each patient with the studies that hold its series or objects, in the order met; a
        // patient's name and ID are those its own files carry.
        struct Patient {
            std::string key, name, id;
            std::vector<std::string> studies;
        };
        std::vector<Patient> patients;
        // The first call for a key fixes the patient's name and ID, and later calls only add
        // studies not yet listed. The series are therefore added first, ahead of objects that may
        // carry no name.
        auto add = [&](const std::string& pk, const std::string& study, const std::string& name, const std::string& id,
                       std::string_view set = {}) {
            auto p = std::find_if(patients.begin(), patients.end(), [&](const Patient& x) { return x.key == pk; });
            if (p == patients.end()) {
                // Written as read, in the set the written objects declare.
                patients.push_back({pk, dicom_export::utf8_of(name, set), dicom_export::utf8_of(id, set), {}});
                p = std::prev(patients.end());
            }
            if (std::find(p->studies.begin(), p->studies.end(), study) == p->studies.end()) p->studies.push_back(study);
        };
        for (const auto& s : st.series)
            add(patient_key(s.patient_id, s.patient_name), s.study_instance_uid, s.patient_name, s.patient_id,
                s.character_set);
        for (std::size_t i = 0; i < st.structure_sets.size(); ++i) {
            const auto& rs = st.structure_sets[i];
            add(owners.rs[i], object_study(st, rs.study_instance_uid, rs.referenced_series_uid), rs.patient_name,
                rs.patient_id);
        }
        // No name is needed here: the owner is either a patient already added through a series or
        // the shown patient, whose name is filled in below when missing.
        for (std::size_t i = 0; i < st.seg_series.size(); ++i) {
            const auto& sg = st.seg_series[i];
            add(owners.seg[i], object_study(st, sg.study_instance_uid, sg.referenced_series_uid), "", "");
        }
        for (std::size_t i = 0; i < st.doses.size(); ++i)
            add(owners.dose[i], dose_study(st, st.doses[i]), st.doses[i].patient_name, st.doses[i].patient_id);
        for (std::size_t i = 0; i < st.plans.size(); ++i) {
            const auto& p = st.plans[i];
            // A plan without a study of its own goes with every study of its patient.
            if (p.study_instance_uid.empty()) {
                // For a patient already listed, object_nodes will find the plan under each study.
                // For a patient met here first, the empty study key creates a node that can hold
                // it.
                if (std::none_of(patients.begin(), patients.end(),
                                 [&](const Patient& x) { return x.key == owners.plan[i]; }))
                    add(owners.plan[i], "", p.patient_name, p.patient_id);
                continue;
            }
            add(owners.plan[i], p.study_instance_uid, p.patient_name, p.patient_id);
        }
        // A load with no series and no objects still gets one patient with one empty study.
        if (patients.empty()) add(owners.shown, "", st.meta.patient_name, st.meta.patient_id, st.meta_character_set);
        // The shown patient met first through an object that names no patient has the load's name.
        for (auto& p : patients)
            if (p.key == owners.shown && p.name.empty() && p.id.empty())
                p.name = dicom_export::utf8_of(st.meta.patient_name, st.meta_character_set),
                p.id = dicom_export::utf8_of(st.meta.patient_id, st.meta_character_set);
        WorkspaceNode ws;
        // Slot 0 becomes "A" and slot 2 becomes "C".
        ws.label = std::string(1, static_cast<char>('A' + slot));
        ws.slot = slot;
        for (const auto& p : patients) {
            PatientNode pn;
            pn.key = p.key;
            pn.slot = slot;
            pn.name = Field::text(p.name);
            pn.id = Field::text(p.id);
            for (const auto& k : p.studies) pn.studies.push_back(build_study_of(slot, st, k, &owners, p.key));
            ws.patients.push_back(std::move(pn));
        }
        // Series of one source frame share its new UID across patients and studies too.
        std::map<std::string, std::string> frames;
        for (auto& p : ws.patients)
            for (auto& sn : p.studies)
                for (auto& s : sn.series) {
                    // The map starts afresh for each slot, so the same source frame in two slots
                    // gets two new UIDs. Series without a source frame stay unlinked.
                    if (s.for_uid.loaded.empty() || !s.for_uid.generated) continue;
                    auto [f, fresh] = frames.try_emplace(s.for_uid.loaded, *s.for_uid.generated);
                    if (fresh) continue;
                    // Compared before `generated` is overwritten on the next line; afterwards it
                    // could no longer be told whether the value was the old generated UID. A value
                    // showing the source UID is left as it is.
                    if (s.for_uid.value == *s.for_uid.generated) s.for_uid.value = f->second;
                    s.for_uid.generated = f->second;
                }
        plan.workspaces.push_back(std::move(ws));
    }
    return plan;
}

// A single selected series or object is enough to make the plan non-empty. A plan without
// workspaces counts as empty.
bool ExportPlan::is_empty() const {
    for (const auto& w : workspaces)
        for (const auto& p : w.patients)
            for (const auto& s : p.studies) {
                for (const auto& n : s.series)
                    if (n.selected) return false;
                for (const auto& o : s.objects)
                    if (o.selected) return false;
            }
    return true;
}

namespace {

// Fields without a generated UID, and those that no longer report untouched, keep their value.
// When nothing was loaded, the generated UID is used in either mode, so the switch never leaves a
// UID blank.
void switch_field(Field& f, UidMode mode) {
    if (!f.generated || !f.untouched()) return;
    if (mode == UidMode::New)
        f.value = *f.generated;
    else
        f.value = f.loaded.empty() ? *f.generated : f.loaded;
}

}  // namespace

void ExportPlan::set_uid_mode(UidMode mode) {
    // Must be stored before the call at the end, because sync_format_uids reads the member and not
    // the argument.
    uid_mode = mode;
    for (auto& w : workspaces)
        for (auto& p : w.patients)
            for (auto& s : p.studies) {
                switch_field(s.uid, mode);
                for (auto& n : s.series) {
                    switch_field(n.uid, mode);
                    switch_field(n.for_uid, mode);
                }
                for (auto& o : s.objects) {
                    switch_field(o.sop_uid, mode);
                    switch_field(o.series_uid, mode);
                }
            }
    // Runs last because the loop may have given a converted object its loaded SOP UID again, which
    // this call replaces with the generated one.
    sync_format_uids();
}

// A SOP Instance UID identifies one object, so a structure set written as a segmentation, or the
// reverse, takes the new UID even while loaded UIDs are kept. Returning to the source format
// brings the loaded UID back, so this has to be called after a change of format as well. The
// series UID is not touched.
void ExportPlan::sync_format_uids() {
    for (auto& w : workspaces)
        for (auto& p : w.patients)
            for (auto& s : p.studies)
                for (auto& o : s.objects) {
                    if (o.kind != ObjKind::Rtstruct && o.kind != ObjKind::Seg) continue;
                    Field& f = o.sop_uid;
                    if (!f.generated || !f.untouched()) continue;
                    // True when exactly one side is RTSTRUCT: a structure set with format Seg
                    // gives true != false, so it is converted; a segmentation with format Seg
                    // gives false != false, so it is not.
                    const bool converted = (o.kind == ObjKind::Rtstruct) != (o.format == StructFormat::Rtstruct);
                    if (converted || uid_mode == UidMode::New || f.loaded.empty())
                        f.value = *f.generated;
                    else
                        f.value = f.loaded;
                }
}

// Reads the current value of each field, so edits and the chosen UID mode are both reflected. A
// patch is made for all six tags, blank fields included.
std::vector<TagPatch> identity_patches(const PatientNode& patient, const StudyNode& study) {
    using dicom_export::Vr;
    // Surrounding blanks are trimmed here and not in the field, so the plan keeps the text as
    // entered: " 12 " is patched as "12".
    auto v = [](const Field& f) { return std::string(text::trim(f.value)); };
    return {
        TagPatch::of(DCM_PatientName, Vr::PN, v(patient.name)),
        TagPatch::of(DCM_PatientID, Vr::LO, v(patient.id)),
        TagPatch::of(DCM_StudyInstanceUID, Vr::UI, v(study.uid)),
        TagPatch::of(DCM_StudyID, Vr::SH, v(study.study_id)),
        TagPatch::of(DCM_StudyDescription, Vr::LO, v(study.description)),
        TagPatch::of(DCM_StudyDate, Vr::DA, v(study.date)),
    };
}

}  // namespace qrv::export_
