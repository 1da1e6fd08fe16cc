/*
 * Draws the DICOM export window and runs the export as a background job. A plan built from the
 * loaded studies is a tree of workspaces, patients, studies, series and objects; the node
 * functions draw it and edit it in place, and the tick state of a header is worked out from its
 * leaves in each frame instead of being stored. The body records browse, start and cancel as
 * requests, which are carried out once the plan is back in the window's state. The job runs on
 * copies of the plan and the studies, and a later poll turns its result into the status line and
 * notes, or an error.
 */
#include "app/windows/export_win.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/window_turns.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>

#include "app/platform/shell.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/window_common.hpp"
#include "base/text.hpp"
#include "study/export_identity.hpp"

namespace qrv::app::export_win {

namespace fs = std::filesystem;
using export_::ExportPlan;
using export_::Field;
using export_::GroupNode;
using export_::ObjKind;
using export_::ObjNode;
using export_::PatientNode;
using export_::SeriesNode;
using export_::StructFormat;
using export_::StudyNode;
using export_::WorkspaceNode;
using windows::detail::note;
using windows::detail::strong;

namespace {

constexpr std::string_view kJob = "Export";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// The toolkit's item spacing is added to h, as it is after other items.
void space(float h) { ImGui::Dummy(ImVec2(0.0f, h)); }

// Counts of the leaves below a header: ticked, total, and whether every container below holds
// something (a study with entries, a patient with studies).
struct Leaves {
    std::size_t ticked = 0;
    std::size_t total = 0;
    // Cleared by an empty study or patient and not set again, so one empty container anywhere
    // below keeps the header from showing All.
    bool complete = true;

    void add(const StudyNode& s) {
        for (const auto& n : s.series) ticked += n.selected ? 1 : 0;
        for (const auto& o : s.objects) ticked += o.selected ? 1 : 0;
        total += s.series.size() + s.objects.size();
        if (s.series.empty() && s.objects.empty()) complete = false;
    }
    void add(const PatientNode& p) {
        if (p.studies.empty()) complete = false;
        for (const auto& s : p.studies) add(s);
    }
    // With nothing ticked the answer is None, even when there are no leaves at all. Example: a
    // patient with one study of 3 ticked series and a second, empty study has ticked 3 and total 3
    // but complete false, which gives Partial.
    Tri state() const {
        if (ticked == 0) return Tri::None;
        return ticked == total && complete ? Tri::All : Tri::Partial;
    }
};

// An identity grid: two columns, 8 points between them and 3 between rows.
template <class F>
void identity_grid(const char* id, F&& rows) {
    // Padding applies to both sides of a cell, so 4 and 1.5 add up to the 8 points between columns
    // and 3 between rows.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(4.0f, 1.5f));
    // EndTable may be called only when BeginTable returned true; a table that is clipped away
    // returns false and its rows are skipped.
    if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) {
        rows();
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
}

// The open/close arrow of a node; its open state is the toolkit's, under `id`.
bool node_arrow(const std::string& id, bool open_at_first) {
    // SameLine reads the horizontal spacing from the style, so it has to run before the style is
    // popped; the caller's tick box then sits right against the arrow.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.0f, ImGui::GetStyle().ItemSpacing.y));
    // NoTreePushOnOpen means that no TreePop is due for an open node; callers indent the children
    // with node_body instead. The overlap flag lets the widgets placed later on the same row take
    // the mouse.
    ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_AllowItemOverlap | ImGuiTreeNodeFlags_NoTreePushOnOpen;
    // A default for the first showing; once the toolkit has stored a state under this id, the
    // stored state wins.
    if (open_at_first) flags |= ImGuiTreeNodeFlags_DefaultOpen;
    const bool open = widgets::tree_node(id, "", flags, id);
    ImGui::SameLine();
    ImGui::PopStyleVar();
    return open;
}

// Called when node_arrow returned true; it supplies the indentation that the arrow's flags leave
// out.
template <class F>
void node_body(F&& body) {
    ImGui::Indent();
    body();
    ImGui::Unindent();
}

void alert_text(std::string_view s) {
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1.0f, 0.55f, 0.2f, 1.0f));
    widgets::text(s);
    ImGui::PopStyleColor();
}

}  // namespace

// ---- the tree --------------------------------------------------------------------------------------

Tri study_state(const StudyNode& study) {
    Leaves l;
    l.add(study);
    return l.state();
}

// Adds the studies one by one, so a patient without studies has no ticks and reports None.
Tri patient_state(const PatientNode& patient) {
    Leaves l;
    for (const auto& s : patient.studies) l.add(s);
    return l.state();
}

// Goes through the patient overload of Leaves::add, so a patient without studies keeps the
// workspace from All even when all the other leaves are ticked.
Tri workspace_state(const WorkspaceNode& ws) {
    Leaves l;
    for (const auto& p : ws.patients) l.add(p);
    return l.state();
}

// Member numbers are indices into study.series. One that is out of range is skipped and not
// counted, so it cannot hold the group at Partial.
Tri group_state(const StudyNode& study, const GroupNode& group) {
    std::size_t ticked = 0, members = 0;
    for (std::size_t m : group.members) {
        if (m >= study.series.size()) continue;
        ++members;
        ticked += study.series[m].selected ? 1 : 0;
    }
    // Tested before the comparison below, because a group with no valid member has 0 of 0 ticked
    // and would otherwise come out as All.
    if (ticked == 0) return Tri::None;
    return ticked == members ? Tri::All : Tri::Partial;
}

// Writing the leaves is enough: header states are derived from them and need no update of their
// own. The overloads for patients and workspaces end up here.
void set_all(StudyNode& study, bool on) {
    for (auto& n : study.series) n.selected = on;
    for (auto& o : study.objects) o.selected = on;
}
void set_all(PatientNode& patient, bool on) {
    for (auto& s : patient.studies) set_all(s, on);
}
void set_all(WorkspaceNode& ws, bool on) {
    for (auto& p : ws.patients) set_all(p, on);
}

// Maps three states onto a two-state box and reports what the click asks for; the caller changes
// the leaves. Partial leads to TickAll, All to UntickAll and None to TickAll. The "##tri" id
// repeats in every header, so the caller must have pushed an id of its own.
TriClick tri_checkbox(Tri state, const std::string& note_as) {
    if (state == Tri::Partial) {
        // A throwaway value that draws the dimmed tick. The click alone matters here, not what the
        // box makes of the value.
        bool shown = true;
        ImGui::PushStyleColor(ImGuiCol_CheckMark, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
        const bool clicked = widgets::checkbox("##tri", shown, note_as);
        ImGui::PopStyleColor();
        widgets::tip("Part of this is selected");
        return clicked ? TriClick::TickAll : TriClick::NoChange;
    }
    // The box flips this local copy, so after a click it holds the wanted state: starting from All
    // it becomes false, which gives UntickAll.
    bool ticked = state == Tri::All;
    const bool clicked = widgets::checkbox("##tri", ticked, note_as);
    if (!clicked) return TriClick::NoChange;
    return ticked ? TriClick::TickAll : TriClick::UntickAll;
}

std::string workspace_label(const WorkspaceNode& ws) { return fmt::format("Workspace {}", ws.label); }

// Name and id are trimmed first, so a value of blanks counts as empty. "Anon" with id "42" gives
// "👤 Anon  (42)", one of them alone is shown without brackets, and with neither the patient's key
// stands in.
std::string patient_label(const PatientNode& p) {
    const std::string name = trimmed(p.name.value), id = trimmed(p.id.value);
    std::string shown;
    if (!name.empty() && !id.empty()) {
        shown = fmt::format("{}  ({})", name, id);
    } else if (!name.empty() || !id.empty()) {
        shown = name.empty() ? id : name;
    } else {
        shown = p.key;
    }
    return fmt::format("👤 {}", shown);
}

std::string study_label(const StudyNode& s) {
    std::string title = "📁";
    for (const Field* f : {&s.date, &s.description}) {
        // The bare icon doubles as the sign that nothing has been added yet: the first value
        // follows after one space, a second after two. With both values blank the title is still
        // the bare icon, and the fallback text is returned.
        const std::string v = trimmed(f->value);
        if (!v.empty()) title += (title == "📁" ? " " : "  ") + v;
    }
    return title == "📁" ? std::string("📁 (study)") : title;
}

std::string study_counts(const StudyNode& s) {
    return fmt::format("{} series, {} object(s)", s.series.size(), s.objects.size());
}

// A series that belongs to a 4D group carries its phase in brackets, for example "CT Thorax
// [50%]"; an empty modality is shown as IM.
std::string series_label(const SeriesNode& s) {
    const std::string phase = s.group ? fmt::format("  [{}]", s.group->second) : std::string();
    return fmt::format("{} {}{}", s.modality.empty() ? std::string("IM") : s.modality, trimmed(s.description.value),
                       phase);
}

// A count of zero means there are no source files to copy for this series, so the row says where
// its images come from instead.
std::string series_files(const SeriesNode& s) {
    return s.files == 0 ? std::string("rendered from the loaded voxels") : fmt::format("{} file(s)", s.files);
}

std::string group_summary(const StudyNode& s, const GroupNode& g) {
    return fmt::format("{} series, {} phase(s){}", g.members.size(), g.phases,
                       group_state(s, g) == Tri::Partial ? " - a partial export is not a 4D acquisition" : "");
}

std::string object_label(const ObjNode& o) {
    // Indexed by the enumerator's value, so the icons must stay in the order of ObjKind. The mask
    // keeps the index within the four entries: a value of 4 would wrap to 0 instead of reading
    // past the end.
    static constexpr std::array<const char*, 4> icons{"▣", "◍", "⊞", "☢"};
    return fmt::format("{} {}", icons[static_cast<std::size_t>(o.kind) & 3], o.name);
}

std::string_view label_keyword(ObjKind kind) {
    switch (kind) {
        case ObjKind::Rtstruct:
        case ObjKind::Seg: return "StructureSetLabel";
        case ObjKind::Rtdose: return "SeriesDescription";
        case ObjKind::Rtplan: return "RTPlanName";
    }
    // Reached for a value outside the enumerators. The switch has no default, so compilers that
    // check enum switches can point out a kind added later.
    return "StructureSetLabel";
}

// Counts ticked leaves and ignores the headers. The same figures feed the counts line and decide
// whether the Export button is enabled.
std::pair<std::size_t, std::size_t> selected_counts(const ExportPlan& plan) {
    std::size_t series = 0, objects = 0;
    for (const auto& w : plan.workspaces)
        for (const auto& p : w.patients)
            for (const auto& s : p.studies) {
                for (const auto& n : s.series) series += n.selected ? 1 : 0;
                for (const auto& o : s.objects) objects += o.selected ? 1 : 0;
            }
    return {series, objects};
}

std::string counts_line(const ExportPlan& plan) {
    const auto [series, objects] = selected_counts(plan);
    return fmt::format("{} image series, {} RT object(s) selected", series, objects);
}

// Edits the series in place. The pushed id keeps "##sel" and "ids" apart from those of other rows,
// so it must differ between siblings; it also begins the name given to the tick box.
void series_node(SeriesNode& s, const std::string& id) {
    ImGui::PushID(id.c_str());
    const bool open = node_arrow(id, false);
    widgets::checkbox("##sel", s.selected, id + "/tick");
    ImGui::SameLine();
    widgets::text(series_label(s));
    ImGui::SameLine();
    widgets::weak_text(series_files(s));
    if (open)
        node_body([&] {
            identity_grid("ids", [&] {
                uid_row("SeriesInstanceUID", s.uid);
                uid_row("FrameOfReferenceUID", s.for_uid);
                text_row("SeriesDescription", s.description, 210.0f);
                text_row("SeriesNumber", s.number, 60.0f);
            });
        });
    ImGui::PopID();
}

// Sets changed when a format button is clicked and does not clear it, so one flag can gather
// clicks from the whole tree and export_body can bring the UIDs into line once, after the drawing.
void object_node(ObjNode& o, const std::string& id, bool& changed) {
    ImGui::PushID(id.c_str());
    const bool open = node_arrow(id, false);
    widgets::checkbox("##sel", o.selected, id + "/tick");
    ImGui::SameLine();
    widgets::text(object_label(o));
    ImGui::SameLine();
    widgets::weak_text(o.detail);
    // Both kinds hold structures and can be written in either format; dose and plan objects have
    // no such choice. The buttons change o.format and leave o.kind as it is.
    if (o.kind == ObjKind::Rtstruct || o.kind == ObjKind::Seg) {
        ImGui::SameLine();
        ImGui::TextDisabled("|");
        ImGui::SameLine();
        if (widgets::radio_button("RTSTRUCT", o.format == StructFormat::Rtstruct, id + "/RTSTRUCT")) {
            o.format = StructFormat::Rtstruct;
            changed = true;
        }
        widgets::tip("Contours (RT Structure Set Storage)");
        ImGui::SameLine();
        if (widgets::radio_button("SEG", o.format == StructFormat::Seg, id + "/SEG")) {
            o.format = StructFormat::Seg;
            changed = true;
        }
        widgets::tip(
            "Binary masks on the image lattice (Segmentation Storage). Contours are rasterised, masks are written as "
            "they are.");
    }
    if (open)
        node_body([&] {
            identity_grid("ids", [&] {
                uid_row("SOPInstanceUID", o.sop_uid);
                uid_row("SeriesInstanceUID", o.series_uid);
                // The keyword follows the object's kind and not the chosen format, so switching
                // between RTSTRUCT and SEG leaves this row and its toolkit id unchanged.
                text_row(label_keyword(o.kind), o.label, 210.0f);
                text_row("SeriesNumber", o.number, 60.0f);
            });
            if (!o.ref_series.empty()) widgets::weak_text(fmt::format("drawn on image series {}", o.ref_series));
        });
    ImGui::PopID();
}

// A group holds member indices, not series of its own: its tick box and its child rows act on the
// same SeriesNode entries that the study owns.
void group_node(StudyNode& s, std::size_t group, const std::string& id) {
    const GroupNode& g = s.groups[group];
    ImGui::PushID(id.c_str());
    const bool open = node_arrow(id, true);
    const Tri state = group_state(s, g);
    const TriClick click = tri_checkbox(state, id + "/tick");
    // Applied before the summary and the children are drawn, so they show the click in the same
    // frame.
    if (click != TriClick::NoChange)
        for (std::size_t m : g.members)
            if (m < s.series.size()) s.series[m].selected = click == TriClick::TickAll;
    ImGui::SameLine();
    widgets::text(fmt::format("📈 {}", g.name));
    ImGui::SameLine();
    const std::string summary = group_summary(s, g);
    // The state is worked out again here because the click above may have changed it; the earlier
    // value would colour the line for the old selection.
    if (group_state(s, g) == Tri::Partial) {
        alert_text(summary);
    } else {
        widgets::weak_text(summary);
    }
    if (open)
        node_body([&] {
            for (std::size_t m : g.members)
                if (m < s.series.size()) series_node(s.series[m], fmt::format("{}/exp_ser{}", id, m));
        });
    ImGui::PopID();
}

// The tick box of the header is handled first, so the children drawn below it already show the new
// selection. An id under this node begins with the study's id, which keeps it distinct from the
// same index in another study.
void study_node(StudyNode& s, const std::string& id, bool& changed) {
    ImGui::PushID(id.c_str());
    const bool open = node_arrow(id, true);
    const TriClick click = tri_checkbox(study_state(s), id + "/tick");
    if (click != TriClick::NoChange) set_all(s, click == TriClick::TickAll);
    ImGui::SameLine();
    widgets::text(study_label(s));
    ImGui::SameLine();
    widgets::weak_text(study_counts(s));
    if (open)
        node_body([&] {
            identity_grid("ids", [&] {
                uid_row("StudyInstanceUID", s.uid);
                text_row("StudyDescription", s.description, 210.0f);
                text_row("StudyID", s.study_id, 60.0f);
                text_row("StudyDate", s.date, 90.0f);
            });
            space(3.0f);
            // Grouped series are drawn inside their group and the next loop takes the ones without
            // a group. Dropping that test would list a phase twice, with two boxes for one tick.
            for (std::size_t g = 0; g < s.groups.size(); ++g) group_node(s, g, fmt::format("{}/exp_4d{}", id, g));
            for (std::size_t i = 0; i < s.series.size(); ++i)
                if (!s.series[i].group) series_node(s.series[i], fmt::format("{}/exp_ser{}", id, i));
            // The loop position at the end of the id is what keeps two objects apart when their
            // index and kind are equal.
            for (std::size_t i = 0; i < s.objects.size(); ++i)
                object_node(
                    s.objects[i],
                    fmt::format("{}/exp_obj{}_{}_{}", id, s.objects[i].index, static_cast<int>(s.objects[i].kind), i),
                    changed);
        });
    ImGui::PopID();
}

void patient_node(PatientNode& p, std::size_t number, bool& changed) {
    // The position among the patients is part of the id, so two patients with the same key in one
    // workspace still get separate toolkit state.
    const std::string id = fmt::format("exp_pat{}_{}_{}", p.slot, number, p.key);
    ImGui::PushID(id.c_str());
    const bool open = node_arrow(id, true);
    const TriClick click = tri_checkbox(patient_state(p), id + "/tick");
    if (click != TriClick::NoChange) set_all(p, click == TriClick::TickAll);
    ImGui::SameLine();
    widgets::text(patient_label(p));
    ImGui::SameLine();
    widgets::weak_text(fmt::format("{} study(ies)", p.studies.size()));
    if (open)
        node_body([&] {
            identity_grid("ids", [&] {
                text_row("PatientName", p.name, 210.0f);
                text_row("PatientID", p.id, 210.0f);
            });
            space(3.0f);
            for (std::size_t i = 0; i < p.studies.size(); ++i)
                study_node(p.studies[i], fmt::format("{}/exp_study{}", id, i), changed);
        });
    ImGui::PopID();
}

void workspace_node(WorkspaceNode& ws, bool& changed) {
    // Built from the slot and not from the position in the list, so the open state stays with the
    // workspace when another one drops out of the plan.
    const std::string id = fmt::format("exp_ds{}", ws.slot);
    ImGui::PushID(id.c_str());
    const bool open = node_arrow(id, true);
    const TriClick click = tri_checkbox(workspace_state(ws), id + "/tick");
    if (click != TriClick::NoChange) set_all(ws, click == TriClick::TickAll);
    ImGui::SameLine();
    strong(workspace_label(ws));
    ImGui::SameLine();
    widgets::weak_text(fmt::format("{} patient(s)", ws.patients.size()));
    if (open)
        node_body([&] {
            for (std::size_t i = 0; i < ws.patients.size(); ++i) patient_node(ws.patients[i], i, changed);
        });
    ImGui::PopID();
}

// ---- rows --------------------------------------------------------------------------------------------

std::string revert_tip(const Field& field) {
    return fmt::format("Back to what the data says: “{}”", field.loaded.empty() ? "(empty)" : field.loaded);
}

// True when the field holds the generated UID in place of a loaded one. With loaded "1.2.3" and
// generated "1.2.9", the value "1.2.9" is marked as new and a typed "1.2.7" is not; a field that
// had nothing loaded gets no mark, as nothing was replaced.
bool shows_new(const Field& field) {
    return field.generated && field.value == *field.generated && !field.loaded.empty() && field.value != field.loaded;
}

// Must directly follow the input it belongs to, since SameLine attaches the button to the last
// item. The early return comes before SameLine, which would otherwise pull the next item onto this
// row.
void revert_button(Field& field) {
    if (field.value == field.loaded) return;
    ImGui::SameLine();
    if (widgets::small_tip_button("↺##revert", revert_tip(field))) field.value = field.loaded;
}

// Has to run inside a table of two columns, such as identity_grid opens. The keyword is the id
// scope for "##v", so one grid may not hold the same keyword twice.
void text_row(std::string_view keyword, Field& field, float width) {
    // Passed as begin and end because a string_view need not end in a null character.
    ImGui::PushID(keyword.data(), keyword.data() + keyword.size());
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    widgets::text(keyword);
    ImGui::TableNextColumn();
    windows::detail::input_text("##v", field.value, "(empty)", width);
    revert_button(field);
    ImGui::PopID();
}

void uid_row(std::string_view keyword, Field& field) {
    ImGui::PushID(keyword.data(), keyword.data() + keyword.size());
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    widgets::text(keyword);
    ImGui::TableNextColumn();
    ImGui::PushFont(glyphs::font(glyphs::Face::Mono));
    windows::detail::input_text("##v", field.value, "(generated)", 330.0f);
    ImGui::PopFont();
    revert_button(field);
    // Fields without a generated value get no renew button.
    if (field.generated) {
        ImGui::SameLine();
        // The button puts in the UID already stored with the field and makes none itself, so
        // repeated clicks give the same value; it is disabled while the field holds that value.
        const bool enabled = field.value != *field.generated;
        if (widgets::tip_widget(
                enabled, [] { return ImGui::SmallButton(glyphs::map("⟳").c_str()); },
                "Replace with a newly generated UID"))
            field.value = *field.generated;
        if (shows_new(field)) {
            ImGui::SameLine();
            widgets::weak_text("new");
        }
    }
    ImGui::PopID();
}

// These are the patient, study and series attributes that have text rows in the tree: name, id,
// study id, study date, the two descriptions and the series number. Hiding them leaves one place
// to edit each. An attribute that gains a row in the tree and is also a common field belongs in
// this list.
bool hidden_common(std::uint16_t group, std::uint16_t element) {
    static constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 7> hidden{{{0x0010, 0x0010},
                                                                                    {0x0010, 0x0020},
                                                                                    {0x0020, 0x0010},
                                                                                    {0x0008, 0x0020},
                                                                                    {0x0008, 0x1030},
                                                                                    {0x0008, 0x103E},
                                                                                    {0x0020, 0x0011}}};
    return std::find(hidden.begin(), hidden.end(), std::pair{group, element}) != hidden.end();
}

// Works on the whole field list, including the fields that the table hides, and also ticks the
// ones that were switched off.
void restore_common(ExportPlan& plan) {
    for (auto& f : plan.params.fields) {
        f.value = f.study_value;
        f.enabled = true;
    }
}

std::string_view vr_code(dicom_export::Vr vr) {
    // Indexed by the enumerator's value, so the order must match Vr, including FL before FD. A
    // value past the end is shown as UN.
    static constexpr std::array<const char*, 34> codes{
        "AE", "AS", "AT", "CS", "DA", "DS", "DT", "FL", "FD", "IS", "LO", "LT", "OB", "OD", "OF", "OL", "OV",
        "OW", "PN", "SH", "SL", "SQ", "SS", "ST", "SV", "TM", "UC", "UI", "UL", "UN", "UR", "US", "UT", "UV"};
    const auto i = static_cast<std::size_t>(vr);
    return i < codes.size() ? codes[i] : "UN";
}

// Group and element are written as four hexadecimal digits each, for example "(0008,0070)
// Manufacturer".
std::string common_label(const dicom_export::ExportField& f) {
    return fmt::format("({:04X},{:04X}) {}", f.group, f.element, f.keyword);
}

void common_tags(ExportPlan& plan) {
    // The open state lives in the storage of the current toolkit window, not in the plan, so
    // rebuilding the plan does not fold the section. It starts closed.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID id = ImGui::GetID("exp_common");
    bool open = storage->GetBool(id, false);
    const char* arrow = open ? "▼##exp_common" : "▶##exp_common";
    if (widgets::small_button(arrow, "exp_common")) {
        open = !open;
        storage->SetBool(id, open);
    }
    ImGui::SameLine();
    strong("Common tags");
    ImGui::SameLine();
    widgets::weak_text("written into every exported object");
    ImGui::SameLine();
    // The button is on the header row and works while the section is folded. Its effect waits
    // until the table is finished, so restored values appear in the next frame.
    const bool restore = widgets::small_tip_button("↺ all##common", "Restore every value to the study's own", "↺ all");
    if (open) {
        ImGui::Indent();
        ImGui::PushTextWrapPos(0.0f);
        widgets::weak_text(
            "Patient, study and series identity is edited in the tree above. On a copied image series only the rows "
            "you change here are applied, so the scanner's own equipment tags are not overwritten.");
        ImGui::PopTextWrapPos();
        ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 1.5f));
        if (ImGui::BeginTable("exp_common_grid", 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit)) {
            for (std::size_t i = 0; i < plan.params.fields.size(); ++i) {
                auto& f = plan.params.fields[i];
                if (hidden_common(f.group, f.element)) continue;
                // The id is the index in the full list, so the hidden fields that are skipped do
                // not shift the ids of the rows after them.
                ImGui::PushID(static_cast<int>(i));
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                widgets::checkbox(common_label(f), f.enabled, "common/" + f.keyword);
                widgets::tip_always(
                    fmt::format("VR {} - unchecked: the tag is left out of the exported files", vr_code(f.vr)));
                ImGui::TableNextColumn();
                // The tick box has been drawn by now, so this test and the one after the input see
                // the same value. If f.enabled could change between them, BeginDisabled and
                // EndDisabled would no longer pair up.
                if (!f.enabled) ImGui::BeginDisabled();
                windows::detail::input_text("##v", f.value, "(empty)", 210.0f);
                if (!f.enabled) ImGui::EndDisabled();
                // Placed outside the disabled stretch, so the value of an unticked field can be
                // put back too; the tick itself is left alone.
                if (f.value != f.study_value) {
                    ImGui::SameLine();
                    if (ImGui::SmallButton(glyphs::map("↺").c_str())) f.value = f.study_value;
                }
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        ImGui::PopStyleVar();
        ImGui::Unindent();
    }
    if (restore) restore_common(plan);
}

// Sets every structure object of the plan, ticked or not, and leaves dose and plan objects alone.
// The UIDs are brought into line once, after the last change.
void all_formats(ExportPlan& plan, StructFormat format) {
    for (auto& w : plan.workspaces)
        for (auto& p : w.patients)
            for (auto& s : p.studies)
                for (auto& o : s.objects)
                    if (o.kind == ObjKind::Rtstruct || o.kind == ObjKind::Seg) o.format = format;
    plan.sync_format_uids();
}

void run_options(ExportPlan& plan) {
    strong("Identifiers");
    ImGui::SameLine();
    // Both radio buttons read and write this local number, so a click on the first already shows
    // in the second within the same frame.
    int mode = static_cast<int>(plan.uid_mode);
    if (widgets::radio_button("keep the original UIDs", mode == static_cast<int>(export_::UidMode::Keep),
                              "keep the original UIDs"))
        mode = static_cast<int>(export_::UidMode::Keep);
    widgets::tip(
        "The export is the same study: re-importing it where it came from updates that study, and references from "
        "objects outside the export still resolve.");
    ImGui::SameLine();
    if (widgets::radio_button("generate new UIDs", mode == static_cast<int>(export_::UidMode::New),
                              "generate new UIDs"))
        mode = static_cast<int>(export_::UidMode::New);
    widgets::tip(
        "The export is a new study that happens to look like this one - what you want when the edited copy has to "
        "live beside its source.");
    // Called on a real change only; clicking the choice that is already active leaves the plan's
    // UIDs, and any edits to them, alone.
    if (mode != static_cast<int>(plan.uid_mode)) plan.set_uid_mode(static_cast<export_::UidMode>(mode));
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    strong("Structures");
    ImGui::SameLine();
    if (widgets::small_tip_button("all RTSTRUCT", "Write every set of structures as contours", "all RTSTRUCT"))
        all_formats(plan, StructFormat::Rtstruct);
    ImGui::SameLine();
    if (widgets::small_tip_button("all SEG", "Write every set of structures as binary masks", "all SEG"))
        all_formats(plan, StructFormat::Seg);

    strong("Folders");
    ImGui::SameLine();
    // The numbers given to the three buttons are cast straight back to Layout, so they must match
    // the values of its enumerators.
    int layout = static_cast<int>(plan.layout);
    ImGui::RadioButton("patient / study / series", &layout, 0);
    ImGui::SameLine();
    ImGui::RadioButton("one per study", &layout, 1);
    ImGui::SameLine();
    ImGui::RadioButton("flat", &layout, 2);
    plan.layout = static_cast<export_::Layout>(layout);
    ImGui::SameLine();
    ImGui::TextDisabled("|");
    ImGui::SameLine();
    ImGui::Checkbox("Rewrite images from the voxels", &plan.rewrite_images);
    widgets::tip(
        "Off (recommended): the source files are copied with only the attributes below patched, so private tags, "
        "acquisition parameters and the exact pixel data survive.\nOn: the images are written afresh from the loaded "
        "volume - needed only when the voxels themselves were changed.");
}

// ---- the window ------------------------------------------------------------------------------------

void export_body(std::string& folder, ExportPlan& plan, const ExportView& view, ExportRequests& req) {
    widgets::text("Write to");
    ImGui::SameLine();
    windows::detail::input_text("##export_folder", folder, "output folder (created if missing)", 560.0f,
                                "export_folder");
    ImGui::SameLine();
    if (windows::detail::button("📂 Browse")) req.browse = true;
    space(4.0f);
    run_options(plan);
    ImGui::Separator();

    const float avail = ImGui::GetContentRegionAvail().y;
    // Leaves 108 points for the rows below the tree but keeps the tree at 160 or more. With 560
    // available the tree gets 452; with 200 it gets 160 and not 92, and the rows below run past
    // the visible area.
    const float tree_h = std::max(avail - 108.0f, 160.0f);
    if (ImGui::BeginChild("export_tree", ImVec2(0.0f, tree_h), false)) {
        // One flag for the whole tree, so that the UIDs are synchronised at most once a frame,
        // after all nodes have been drawn and before anything else reads the plan.
        bool changed = false;
        for (auto& ws : plan.workspaces) workspace_node(ws, changed);
        if (changed) plan.sync_format_uids();
        space(8.0f);
        common_tags(plan);
    }
    // Unlike EndTable, EndChild is due whatever BeginChild returned, which is why it stands
    // outside the block.
    ImGui::EndChild();
    ImGui::Separator();

    // Counted after the tree, so ticks changed in this frame already decide whether the button is
    // enabled.
    const auto [series, objects] = selected_counts(plan);
    // Progress of a running job takes the place of the Export button, so a second start is not
    // offered meanwhile.
    if (!view.progress) {
        const bool enabled = !view.busy && series + objects > 0;
        if (widgets::tip_widget(
                enabled, [] { return widgets::button("💾 Export"); }, "Write the selection into the output folder",
                "💾 Export"))
            req.start = true;
    } else {
        // Stopped between files, so every file written is whole; the result line says what is left out.
        if (widgets::job_progress_row(*view.progress, {.parts = widgets::kLineRow,
                                                       .bar_width = 220.0f,
                                                       .bar_name = "export/progress",
                                                       .cancel_name = "export/Cancel"}))
            req.cancel = true;
    }
    ImGui::SameLine();
    widgets::weak_text(counts_line(plan));
    if (view.status) {
        ImGui::SameLine();
        widgets::text(*view.status);
    }
    windows::detail::error_line(view.error);
    if (!view.log.empty()) {
        const float line = ImGui::GetTextLineHeightWithSpacing();
        // Grows with the number of notes up to 70 points and scrolls beyond that. At 17 points a
        // line, two notes take 38, while four would need 72 and are held at 70.
        const float h = std::min(70.0f, line * static_cast<float>(view.log.size()) + 4.0f);
        if (ImGui::BeginChild("export_warnings", ImVec2(0.0f, h), false))
            for (const auto& n : view.log) widgets::weak_text(fmt::format("⚠ {}", n));
        ImGui::EndChild();
    }
}

// Builds a fresh plan each time, so edits from an earlier opening are dropped, while the folder is
// kept. Without a loaded study it returns early and leaves the window's state untouched.
void open_export(const windows::Context& app) {
    const loader::LoadedStudy* first = nullptr;
    export_::Slots slots{};
    for (std::size_t i = 0; i < app.model.slots.size(); ++i) {
        const auto& st = app.model.slots[i].study;
        slots[i] = st ? &*st : nullptr;
        // The first loaded study supplies the common tags for the whole plan, including the
        // workspaces after it.
        if (st && first == nullptr) first = &*st;
    }
    if (first == nullptr) return;
    auto& s = app.windows.export_;
    s.plan = ExportPlan::build(slots, dicom_export::for_study(*first));
    s.status.reset();
    s.error.reset();
    s.log.clear();
    s.open = true;
}

void export_window(const windows::Context& app) {
    auto& s = app.windows.export_;
    if (!s.open) return;
    if (!s.plan) {
        s.open = false;
        return;
    }
    // The plan is taken out of the state while it is drawn and edited. The reset matters because a
    // moved-from optional still counts as holding a value; an empty plan is then dropped by simply
    // returning.
    ExportPlan plan = std::move(*s.plan);
    s.plan.reset();
    if (plan.workspaces.empty()) {
        s.open = false;
        return;
    }
    ExportView view;
    view.busy = app.model.jobs[kExportJob].has_value();
    // Borrowed from the job for drawing this frame; the job keeps ownership.
    if (app.model.jobs[kExportJob]) view.progress = app.model.jobs[kExportJob]->progress.get();
    view.status = s.status;
    view.error = s.error;
    view.log = s.log;
    ExportRequests req;
    bool open = true;
    {
        windows::detail::RectScope rects(app.item_rects);
        detach::tool_window(*ImGui::GetCurrentContext(), "export", "💾 Export DICOM", open,
                            detach::Options{ImVec2(940.0f, 640.0f), true},
                            [&] { export_body(s.folder, plan, view, req); });
    }
    s.open = open;
    // Has to come before export_effects, which reads the plan from the state and ignores a start
    // when there is none.
    s.plan = std::move(plan);
    // Closing clears the messages but does not ask a running job to stop; its result is still
    // taken by poll_export_job.
    if (!open) {
        s.status.reset();
        s.error.reset();
    }
    export_effects(app, req);
}

// Carries out the requests of one frame after drawing has ended. Browse and cancel are handled
// before the start checks, so they also work while a job runs.
void export_effects(const windows::Context& app, ExportRequests req) {
    auto& s = app.windows.export_;
    if (req.browse)
        app.calls.choose_for(&Host::tool_windows, "Select the export output folder", pick::Ask{pick::Ask::Folder{}},
                             [](const windows::Context& a, std::vector<fs::path> paths) {
                                 auto& st = a.windows.export_;
                                 // Read before the next line moves the path away. The text goes
                                 // into the editable field and the path itself is kept beside it.
                                 st.folder = text::lossy_utf8(paths.back());
                                 st.picked = std::move(paths.back());
                             });
    if (req.cancel) app.job_cancels.ask(export_win::kExportKind);
    // Repeats the check for a running job at the point of starting, so the one job slot is not
    // started over.
    if (!req.start || app.model.jobs[kExportJob] || !s.plan) return;
    // The job gets its own copy, and the window's plan stays in place for further edits while the
    // export runs.
    ExportPlan copy = *s.plan;
    const std::string folder = trimmed(s.folder);
    if (folder.empty()) {
        windows::detail::report(s.error, app.model.refusal, "Choose an output folder for the export");
        return;
    }
    if (copy.is_empty()) {
        windows::detail::report(s.error, app.model.refusal, "Nothing is selected for export");
        return;
    }
    // A picked folder keeps its bytes while the field still shows it.
    fs::path dir = s.picked && text::lossy_utf8(*s.picked) == folder ? *s.picked : fs::path(folder);
    start_export(app, std::move(copy), std::move(dir));
}

void start_export(const windows::Context& app, ExportPlan plan, fs::path folder) {
    auto& s = app.windows.export_;
    std::array<std::optional<loader::LoadedStudy>, kWorkspaces> studies;
    // The job owns these study values, so replacing or closing a workspace during the export does
    // not leave its pointers dangling. The position in the array is the workspace slot.
    for (std::size_t i = 0; i < studies.size(); ++i) studies[i] = app.model.slots[i].study;
    auto progress = std::make_shared<progress::Progress>();
    // Set before the job starts, so the progress row has a text from its first frame. The same
    // shared object goes to the job and to the window.
    progress->set("starting");
    app.model.jobs.start(
        kExportJob, {},
        [plan = std::move(plan), folder = std::move(folder),
         studies = std::move(studies)](progress::Progress& p) -> Result<export_::ExportSummary> {
            // The pointers are formed here, inside the job, because they must point into the
            // captured array. Taken before the capture they would refer to the local array, which
            // ends with this function.
            export_::Slots slots{};
            for (std::size_t i = 0; i < studies.size(); ++i) slots[i] = studies[i] ? &*studies[i] : nullptr;
            return export_::run(plan, slots, folder, p);
        },
        progress);
    // Drops the messages of the previous run, so they do not stand beside the progress of this
    // one.
    s.status.reset();
    s.error.reset();
    s.log.clear();
}

// Ends in one of several ways: a job reported as gone or a failed one gives an error, a finished
// one gives the status and notes, and otherwise nothing changes. It does not look at s.open, so
// results are also taken after the window was closed.
void poll_export_job(const windows::Context& app) {
    if (app.shell == nullptr) return;
    auto& s = app.windows.export_;
    std::optional<std::string> gone;
    auto value = poll_job(*app.shell, app.model.jobs[kExportJob], kJob, gone);
    if (gone) windows::detail::report(s.error, app.model.status, std::move(*gone));
    // The outer optional tells whether there is a result at all; the Result inside tells whether
    // the export succeeded. They must be tested in this order.
    if (!value) return;
    if (!*value) {
        windows::detail::report(s.error, app.model.status, fmt::format("Export failed: {:#}", value->error()));
        return;
    }
    // The message is built before the notes are moved out, so it still sees the complete summary.
    s.status = (*value)->message();
    s.log = std::move((*value)->notes);
}

}  // namespace qrv::app::export_win

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_export_row{export_win::kExportKind, jobs::Stage::Start, &export_win::poll_export_job};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
void export_turn(const windows::Context& ctx) {
    // A closed window returns before its name is added, so the list of drawn dialogs does not name
    // it.
    if (!ctx.windows.export_.open) return;
    ctx.dialogs.drawn.emplace_back("export");
    export_win::export_window(ctx);
}
const windows::Turn export_turn_row{"export", 80, &export_turn};
}  // namespace
}  // namespace qrv::app
