// The anonymiser window: pick and scan a folder, review every identifying attribute with its
// current values and an editable replacement, then write de-identified copies or rewrite the files
// in place. The scan is collected in the window's turn; a rewrite is collected at the start of
// every frame, so a run that touches files always reports how it ended, also after the window was
// closed.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <imgui.h>

#include "app/dispatch/dispatch.hpp"
#include "app/dispatch/dispatch_internal.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rects.hpp"
#include "app/widgets/widgets.hpp"
#include "base/text.hpp"
#include "store/settings.hpp"

namespace qrv::app::dispatch {

namespace fs = std::filesystem;

namespace {

// Scan notes beyond this number are cut off in collect_scan and are not shown.
constexpr std::size_t kMaxNotes = 8;

// What the user asked for in one drawing of the window. anonymize_body only sets the flags;
// anonymize_turn starts with a fresh set each turn and acts on them once the window has been
// drawn.
struct AnonRequests {
    bool pick_folder = false;
    bool pick_output = false;
    bool scan = false;
    bool anonymize = false;
};

// Judges the theme by the weighted brightness of the window background. The weights add up to 1,
// so a grey of 0.1 gives 0.1 and counts as dark, while white gives 1.0 and counts as light.
bool dark_visuals() {
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    return 0.299f * bg.x + 0.587f * bg.y + 0.114f * bg.z < 0.5f;
}

// Edits the findings in place: the tick goes to `apply` and the text to `replacement`, which
// replacement_rows later reads. There is no separate copy to commit or cancel.
void findings_grid(const DispatchCtx& ctx, anonymize::ScanResult& scan) {
    const widgets::RectScope scope(ctx.item_rects);
    // Leaves 130 points for the controls under the grid but never shrinks below 60: 300 points of
    // room give 170, and 150 give 60.
    const float height = std::max(ImGui::GetContentRegionAvail().y - 130.0f, 60.0f);
    ImGui::BeginChild("anon_findings", ImVec2(0.0f, height), false);
    // Pushed before BeginTable and popped after the table's block, so the style stack balances
    // even when BeginTable returns false and EndTable must be left out.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(5.0f, 1.5f));
    if (ImGui::BeginTable("anon_grid", 3, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableNextRow();
        for (const char* h : {"Tag", "Current value(s)", "New value"}) {
            ImGui::TableNextColumn();
            strong(h);
        }
        int i = 0;
        for (anonymize::TagFinding& f : scan.findings) {
            // Each row's text field has the same "##value" id; the pushed row number keeps the
            // fields apart.
            ImGui::PushID(i++);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            const std::string name = tag_label(f);
            widgets::checkbox(name, f.apply, fmt::format("anonymize/{}", name));
            widgets::tip(fmt::format("present in {} file(s); unchecked rows are left unchanged", f.file_count));
            ImGui::TableNextColumn();
            weak(values_text(f));
            std::string lines;
            for (std::size_t k = 0; k < f.examples.size(); ++k) lines += (k ? "\n" : "") + f.examples[k];
            widgets::tip(lines);
            ImGui::TableNextColumn();
            // `apply` may have been toggled by the checkbox above, so the field greys out in the
            // same frame. Nothing between here and the matching EndDisabled changes it, which
            // keeps the pair balanced.
            if (!f.apply) ImGui::BeginDisabled();
            text_field("##value", "(clear)", f.replacement, 170.0f);
            if (!f.apply) ImGui::EndDisabled();
            // The reset button exists only while the text differs from the suggestion, and it sits
            // outside the disabled block, so it also works on an unchecked row.
            if (f.replacement != f.suggested) {
                ImGui::SameLine();
                if (ImGui::SmallButton(glyphs::map("↺").c_str())) f.replacement = f.suggested;
                widgets::tip(
                    fmt::format("Back to the suggestion: “{}”", f.suggested.empty() ? "(clear)" : f.suggested));
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    ImGui::EndChild();
}

// Draws the window's content, edits the dialog state directly and records button presses in `rq`;
// it starts no job itself. `busy` greys out both Scan and Anonymize while either job holds its
// slot.
void anonymize_body(const DispatchCtx& ctx, bool busy, AnonRequests& rq) {
    const widgets::RectScope scope(ctx.item_rects);
    Dialogs& d = ctx.dialogs;
    ImGui::PushTextWrapPos(0.0f);
    label(
        "Scans a folder, shows every identifying tag with its current values and a proposed replacement "
        "(editable), then rewrites the files. UIDs are regenerated consistently across all files, so series, "
        "structure-set, plan and dose references stay linked.");
    ImGui::PopTextWrapPos();
    gap(6.0f);
    strong("DICOM folder");
    ImGui::SameLine();
    text_field("##anon_folder", "folder to scan (recursively)", d.anon_folder.text, 420.0f);
    ImGui::SameLine();
    rq.pick_folder = button(ctx, "anonymize", "📂 Browse");
    ImGui::SameLine();
    rq.scan = button(ctx, "anonymize", "🔍 Scan", !busy);
    if (ctx.model.jobs[kScanJob]) {
        widgets::job_progress_row(*ctx.model.jobs[kScanJob]->progress, {.parts = widgets::kLineRowNoCancel,
                                                                        .bar_width = 220.0f,
                                                                        .bar_name = "anonymize/scan progress",
                                                                        .rects = &ctx.item_rects});
    }
    if (!d.anon_scan) {
        // A rewrite that ended while the window was closed still tells how it went.
        if (d.anon_status) label(*d.anon_status);
        return;
    }
    anonymize::ScanResult& scan = *d.anon_scan;
    weak(scan_summary(scan));
    const ImVec4 amber = dark_visuals() ? ImVec4(240 / 255.0f, 190 / 255.0f, 60 / 255.0f, 1.0f)
                                        : ImVec4(146 / 255.0f, 98 / 255.0f, 0.0f, 1.0f);
    for (const std::string& n : scan.notes) {
        ImGui::PushStyleColor(ImGuiCol_Text, amber);
        label(fmt::format("⚠ {}", n));
        ImGui::PopStyleColor();
    }
    gap(4.0f);
    findings_grid(ctx, scan);
    gap(4.0f);
    ImGui::Checkbox(fmt::format("Regenerate {} UID(s)", scan.uid_count).c_str(), &d.anon_regenerate_uids);
    widgets::tip(
        "Every study / series / SOP instance / frame-of-reference UID is replaced by a fresh one - the same "
        "original always maps to the same new UID, so cross-references stay valid");
    ImGui::SameLine();
    ImGui::Checkbox(fmt::format("Remove {} private element(s)", scan.private_count).c_str(), &d.anon_remove_private);
    widgets::tip("Drops all odd-group (vendor private) elements");
    ImGui::SameLine();
    ImGui::Checkbox("Mark as de-identified", &d.anon_mark_deidentified);
    widgets::tip("Writes PatientIdentityRemoved=YES and DeidentificationMethod");
    strong("Write to");
    ImGui::SameLine();
    // The tick box that changes `anon_in_place` is drawn further down, so the value is the same at
    // BeginDisabled and EndDisabled. A toggle reaches this field in the next frame.
    if (d.anon_in_place) ImGui::BeginDisabled();
    text_field("##anon_output", "output folder (files keep their relative paths)", d.anon_output.text, 380.0f);
    if (d.anon_in_place) ImGui::EndDisabled();
    ImGui::SameLine();
    // The part after "##" is not displayed but gives the button an id of its own, apart from the
    // Browse button of the scanned folder.
    rq.pick_output = button(ctx, "anonymize", "📂 Browse##output", !d.anon_in_place);
    ImGui::SameLine();
    widgets::checkbox("overwrite in place", d.anon_in_place, "anonymize/overwrite in place");
    widgets::tip("Rewrites the original files - no copy is kept");
    gap(6.0f);
    // The progress row takes the place of the button while a rewrite holds its slot, so a second
    // one cannot be requested from here.
    if (ctx.model.jobs[kAnonymizeJob]) {
        widgets::job_progress_row(*ctx.model.jobs[kAnonymizeJob]->progress, {.parts = widgets::kLineRowNoCancel,
                                                                             .bar_width = 220.0f,
                                                                             .bar_name = "anonymize/progress",
                                                                             .rects = &ctx.item_rects});
    } else {
        rq.anonymize = button(ctx, "anonymize", "🔏 Anonymize", !busy);
        widgets::tip_always("Applies the checked replacements to every file");
    }
    if (d.anon_status) {
        ImGui::SameLine();
        label(*d.anon_status);
    }
}

// Reads the folder and the key before the job starts and captures both by value, so later edits of
// the field do not reach a running scan.
void start_scan(const DispatchCtx& ctx) {
    Dialogs& d = ctx.dialogs;
    const fs::path folder = d.anon_folder.path();
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    // The alias is formed under the site's key (the `anonymizer_alias_key` setting), as the command
    // line and the server form it.
    const anonymize::AliasKey key = settings::load().anonymizer_alias_key;
    ctx.model.jobs.start(
        kScanJob, {}, [folder, key](progress::Progress& p) { return anonymize::scan(folder, p, key); }, progress);
    // Drops the earlier review, so its rows cannot be applied while another folder is being
    // scanned. The window shows only its folder part until collect_scan stores the new result.
    d.anon_scan.reset();
    d.anon_status.reset();
}

// Needs a scan in the dialog, since `anon_scan` is dereferenced without a check here;
// anonymize_turn tests it before calling.
void start_rewrite(const DispatchCtx& ctx, std::vector<anonymize::Replacement> rows) {
    Dialogs& d = ctx.dialogs;
    // The parameters every channel writes with (the UIDs renewed under the scan's key, the kept
    // UIDs cleared of the patient's digits), so one folder gives the same files through the viewer,
    // the command line and the server; the rows are the ones the user reviewed.
    anonymize::CopyOptions options;
    options.remove_private = d.anon_remove_private;
    options.remap_uids = d.anon_regenerate_uids;
    options.mark_deidentified = d.anon_mark_deidentified;
    anonymize::ApplyParams params = anonymize::copy_params(*d.anon_scan, options);
    // Has to follow copy_params, which builds the whole parameter set: the reviewed rows then
    // replace whatever replacements it contains.
    params.replacements = std::move(rows);
    if (!d.anon_in_place) params.out_folder = d.anon_output.path();
    // The wording is fixed at the start because the output field can be edited, or cleared by
    // closing the window, while the files are being written. collect_rewrite appends it to the
    // final message.
    d.anon_apply_where =
        d.anon_in_place ? std::string("in place") : fmt::format("into {}", text::trim(d.anon_output.text));
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    ctx.model.jobs.start(
        kAnonymizeJob, {},
        // The scan's UIDs and headers travel with it, so the rewrite reads each file once more
        // only (the dialog keeps no data sets while the user reviews the rows).
        [scan = *d.anon_scan, params = std::move(params)](progress::Progress& p) {
            return anonymize::apply(scan, params, p);
        },
        progress);
    // Removes the result of an earlier rewrite, so it does not stand beside the progress of this
    // one.
    d.anon_status.reset();
}

// `r` is empty while there is nothing to collect; otherwise it holds either an error, which goes
// to the viewer's status, or the scan. After an error the dialog has no scan, as start_scan
// cleared it.
void collect_scan(const DispatchCtx& ctx) {
    Dialogs& d = ctx.dialogs;
    auto r = poll_job(*ctx.shell, ctx.model.jobs[kScanJob], "Scan", ctx.model.status);
    if (!r) return;
    if (!*r) {
        ctx.model.status = fmt::format("{:#}", r->error());
        return;
    }
    anonymize::ScanResult scan = std::move(**r);
    // Only a blank field gets a proposal; a folder already entered is kept. `+=` appends to the
    // last path component without a separator, so a root of "/data/ct" proposes its sibling
    // "/data/ct_anon".
    if (d.anon_output.blank()) {
        fs::path proposed = scan.root;
        proposed += "_anon";
        d.anon_output.set(std::move(proposed));
    }
    if (scan.notes.size() > kMaxNotes) scan.notes.resize(kMaxNotes);
    d.anon_scan = std::move(scan);
}

}  // namespace

// Group and element are written as four hexadecimal digits each, as in "(0010,0010) PatientName".
// The grid uses the text both as the checkbox label and as part of its recorded name.
std::string tag_label(const anonymize::TagFinding& f) {
    return fmt::format("({:04X},{:04X}) {}", f.tag.getGroup(), f.tag.getElement(), f.keyword);
}

std::string values_text(const anonymize::TagFinding& f) {
    std::string out;
    for (std::size_t i = 0; i < f.examples.size(); ++i) {
        if (i) out += "  |  ";
        out += f.examples[i].empty() ? std::string("«empty»") : f.examples[i];
    }
    // The comparison also keeps the unsigned subtraction from wrapping. The examples "A" and ""
    // with a value count of 5 give "A  |  «empty»  (+3 more)".
    if (f.value_count > f.examples.size()) out = fmt::format("{}  (+{} more)", out, f.value_count - f.examples.size());
    return out;
}

std::string scan_summary(const anonymize::ScanResult& s) {
    std::string mods;
    // Builds a list such as "CT 120, RTSTRUCT 1"; the separator is added only once something
    // precedes it. Without modalities the parentheses in the summary stay empty.
    for (const auto& [m, n] : s.modalities) {
        if (!mods.empty()) mods += ", ";
        mods += fmt::format("{} {}", m, n);
    }
    return fmt::format("{} DICOM file(s) ({}) - {} unique UID(s), {} private element(s)", s.files.size(), mods,
                       s.uid_count, s.private_count);
}

std::vector<anonymize::Replacement> replacement_rows(const anonymize::ScanResult& s) {
    std::vector<anonymize::Replacement> rows;
    for (const auto& f : s.findings)
        if (f.apply) rows.push_back({f.tag, f.vr, std::string(text::trim(f.replacement))});
    return rows;
}

// Collects a finished scan first, so its rows appear in the same frame and `busy` already sees the
// freed slot. Then the window is drawn, a close is handled, and the recorded requests are carried
// out last.
void anonymize_turn(const DispatchCtx& ctx) {
    if (!ctx.show_anonymize) return;
    Dialogs& d = ctx.dialogs;
    collect_scan(ctx);
    const bool busy = ctx.model.jobs[kScanJob] || ctx.model.jobs[kAnonymizeJob];
    AnonRequests rq;
    bool open = true;
    detach::tool_window(*ImGui::GetCurrentContext(), "anonymize", "🔏 Anonymize DICOM folder", open,
                        detach::Options{ImVec2(780.0f, 560.0f), true}, [&] { anonymize_body(ctx, busy, rq); });
    d.drawn.emplace_back("anonymize");
    // Closing also gives up a running scan by resetting its slot, so no late result can bring the
    // review back. The scanned folder's field keeps its text.
    if (!open) {
        // The review and the proposed output are forgotten; a rewrite that is already writing files
        // goes on and is still collected and reported (`collect_rewrite`).
        d.anon_scan.reset();
        ctx.model.jobs[kScanJob].reset();
        d.anon_status.reset();
        d.anon_output = PathField{};
        d.anon_in_place = false;
    }
    ctx.show_anonymize = open;
    if (rq.pick_folder)
        ctx.calls.choose_for(&Host::dispatching, "Select a DICOM folder to anonymize", pick::Ask{pick::Ask::Folder{}},
                             [](const DispatchCtx& a, std::vector<fs::path> paths) {
                                 // An empty list leaves the field as it was. The callback works on
                                 // the context it is handed and captures nothing from this frame,
                                 // as the choice may arrive in a later one.
                                 if (!paths.empty()) a.dialogs.anon_folder.set(std::move(paths.back()));
                             });
    if (rq.pick_output)
        ctx.calls.choose_for(&Host::dispatching, "Select the output folder", pick::Ask{pick::Ask::Folder{}},
                             [](const DispatchCtx& a, std::vector<fs::path> paths) {
                                 if (!paths.empty()) a.dialogs.anon_output.set(std::move(paths.back()));
                             });
    // `busy` was taken before the window was drawn and guards the start a second time, besides the
    // greyed button.
    if (rq.scan && !busy) {
        if (d.anon_folder.blank()) {
            ctx.model.refusal = "Choose a folder with DICOM data first";
        } else {
            start_scan(ctx);
        }
    }
    // The scan is tested again because closing the window in this same turn has just cleared it;
    // start_rewrite would otherwise dereference an empty optional.
    if (rq.anonymize && !busy && d.anon_scan) {
        auto rows = replacement_rows(*d.anon_scan);
        // The output folder matters only when copies are written, so a blank one is accepted for a
        // rewrite in place.
        if (!d.anon_in_place && d.anon_output.blank()) {
            ctx.model.refusal = "Choose an output folder, or tick “overwrite in place”";
        } else {
            start_rewrite(ctx, std::move(rows));
        }
    }
}

// Does not look at whether the window is open. A failure goes to the viewer's status, while
// success is kept in `anon_status`, which the window shows when it is next drawn.
void collect_rewrite(const DispatchCtx& ctx) {
    Dialogs& d = ctx.dialogs;
    auto r = poll_job(*ctx.shell, ctx.model.jobs[kAnonymizeJob], "Anonymize", ctx.model.status);
    if (!r) return;
    if (!*r) {
        ctx.model.status = fmt::format("{:#}", r->error());
        return;
    }
    // The first `*` reaches the job's outcome and the second the number of files, as in "✔ 12
    // file(s) anonymized in place".
    d.anon_status = fmt::format("✔ {} file(s) anonymized {}", **r, d.anon_apply_where);
}

}  // namespace qrv::app::dispatch

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// The place, 40, must differ from that of every other window turn: turns_in_order sorts by it and
// aborts the program when two are equal.
const windows::Turn anonymize_turn_row{"anonymize", 40, &dispatch::anonymize_turn};
// The entry only raises the flag; the window itself is drawn by anonymize_turn, which returns at
// once while the flag is off.
const windows::MenuEntry anonymize_menu{windows::MenuRow{
    "Tools", 170, "🔏 Anonymize DICOM folder",
    "Scan a folder, review every identifying tag with its current and proposed values, then rewrite the files (in "
    "place or into a new folder) with consistently regenerated UIDs",
    nullptr, [](const windows::Context& c) { c.show_anonymize = true; }}};
}  // namespace
}  // namespace qrv::app
