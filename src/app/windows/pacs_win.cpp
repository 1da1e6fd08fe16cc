/*
 * Draws the patient archive window and carries out what the user asked for in it. Each frame,
 * `pacs_window` moves the window's state into a local, lets the body draw it and record requests,
 * applies the selection and folder changes, and puts the state back unless the window is closing.
 * Only then does `pacs_effects` start jobs, folder pickers or loads, because the jobs read the
 * archive folder from the stored state. A finished job comes back through the poll to
 * `apply_outcome`: a scan replaces the patient list, and any other success starts a new scan.
 * Selection and expansion are plain indices into that list, so they are checked against its size
 * before use.
 */
#include "app/windows/pacs_win.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/menu_entries.hpp"
#include "app/viewer/window_turns.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/platform/shell.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/state/windows/context.hpp"
#include "app/state/windows/state.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/window_common.hpp"
#include "base/text.hpp"
#include "export/export.hpp"
#include "store/settings.hpp"
#include "study/export_identity.hpp"

namespace qrv::app::pacs_win {

namespace fs = std::filesystem;
using windows::detail::note;

namespace {

constexpr std::string_view kJob = "Archive";

std::string display(const fs::path& p) { return text::lossy_utf8(p); }

// The root comes from the open window's folder, not from `archive_dir_text`. The window therefore
// has to be stored in `app.windows.pacs` before a job is started for it. Each job captures the
// Archive built here by value, so editing the folder later does not redirect a running job.
archive::Archive archive_of(const windows::Context& app) {
    return archive::Archive{archive::root_from_setting(app.windows.pacs ? app.windows.pacs->folder : std::string())};
}

// Common start of the four archive jobs. It does not look at the slot itself: each caller first
// returns if `kArchiveJob` is taken.
template <class F>
void spawn(const windows::Context& app, std::shared_ptr<progress::Progress> progress, F work) {
    // A new job clears the previous failure, so an old error does not stand under the new job's
    // progress.
    if (app.windows.pacs) app.windows.pacs->error.reset();
    app.model.jobs.start(pacs_win::kArchiveJob, {}, std::move(work), std::move(progress));
}

// A failure shown in the archive window while it is open, and in the notice bar.
void failed(const windows::Context& app, std::string text) {
    if (app.windows.pacs) {
        windows::detail::report(app.windows.pacs->error, app.model.status, std::move(text));
    } else {
        app.model.status = std::move(text);
    }
}

// A structure set counts as soon as it has one ROI, even one without contours, while a segment
// counts only with at least one voxel. A study with one empty set and one segment of zero voxels
// gives false, and `start_pacs_upload` then refuses it before any staging folder is made.
bool has_something_to_send(const loader::LoadedStudy& st) {
    for (const auto& set : st.structure_sets)
        if (!set.rois.empty()) return true;
    for (const auto& series : st.seg_series)
        for (const auto& seg : series.segments)
            if (seg.voxel_count() > 0) return true;
    return false;
}

// Removes the files a send wrote into its staging folder and then the folder: only regular files
// and links directly inside it are unlinked (a link itself, never its target), and the folder is
// removed only when that leaves it empty.
void remove_staging(const fs::path& dir) {
    std::error_code ec;
    // The error-code overloads keep this loop from throwing on a directory error. The first error
    // ends it, files may then remain, and the `rmdir` below fails on the non-empty folder without
    // a report.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (ec) break;
        if (fs::is_regular_file(st) || fs::is_symlink(st)) ::unlink(it->path().c_str());
    }
    ::rmdir(dir.c_str());
}

}  // namespace

std::vector<int> load_targets(const windows::Context& app) {
    std::vector<int> out = app.model.open_slots();
    // Adds at most one closed workspace, the lowest free one from index 1 up. With 0 and 2 open
    // the result is 0, 2, 1; with every workspace open nothing is added.
    for (int ws = 1; ws < kWorkspaces; ++ws)
        if (std::find(out.begin(), out.end(), ws) == out.end()) {
            out.push_back(ws);
            break;
        }
    return out;
}

std::string st_label(const archive::PatientEntry& p, std::size_t study) {
    if (study < p.studies.size()) return fmt::format("{} · {}", p.title(), p.studies[study].describe());
    return p.title();
}

std::string patient_row(const archive::PatientEntry& p) {
    std::uint64_t files = 0;
    for (const auto& s : p.studies) files += s.files;
    return fmt::format("{}   {} study(ies) · {} file(s)", p.title(), p.studies.size(), files);
}

void open_pacs_window(const windows::Context& app) {
    // An open window is left as it is, with its typed folder, selection and list.
    if (app.windows.pacs) return;
    PacsWindow w;
    w.folder =
        text::trim(app.archive_dir_text).empty() ? display(settings::data_dir() / "archive") : app.archive_dir_text;
    // The window is stored before the scan starts, since `archive_of` reads the folder from it and
    // `apply_outcome` drops a result that finds no window.
    app.windows.pacs = std::move(w);
    app.show_pacs = true;
    // If a job from an earlier opening still holds the slot, this call does nothing. That job's
    // success then fills the list itself, when it is a scan, or starts the scan from
    // `apply_outcome`.
    start_pacs_scan(app);
}

namespace {

// Draws one patient and writes clicks to `req` only. The selection and expansion change after
// drawing, so the row arithmetic in `pacs_body` stays valid for the whole frame.
void patient_row_item(const PacsWindow& w, const std::vector<archive::PatientEntry>& patients, std::size_t i,
                      PacsRequests& req) {
    const auto& p = patients[i];
    // The popup name below is the same in every row; the pushed index keeps one row's menu from
    // being taken for another's.
    ImGui::PushID(static_cast<int>(i));
    const bool is_expanded = w.expanded == i;
    // `req.expanded` is an optional within an optional: the outer one says that the arrow was
    // clicked, the inner one is the new value. Both branches yield the inner type, so collapsing
    // stores "clicked, none open"; assigning a bare `nullopt` would instead mean "not clicked".
    if (widgets::small_button(is_expanded ? "▼" : "▶", fmt::format("pacs_toggle{}", i)))
        req.expanded = is_expanded ? std::nullopt : std::optional<std::size_t>(i);
    ImGui::SameLine();
    const bool selected = w.selection == Selection::of_patient(i);
    if (widgets::selectable(patient_row(p), selected, fmt::format("pacs_patient{}", i))) {
        req.selection = Selection::of_patient(i);
        // Choosing a patient also opens its studies. There is a single expanded index, so this
        // closes the patient that was open before.
        req.expanded = std::optional<std::size_t>(i);
    }
    // The context menu belongs to the item drawn last, so nothing may be drawn between the
    // selectable and this call.
    if (ImGui::BeginPopupContextItem("patient_menu")) {
        if (ImGui::MenuItem(glyphs::map("🗑 Remove this patient").c_str())) {
            // The folder is recorded rather than the index, so the removal does not depend on the
            // list staying the same.
            req.remove = p.dir;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();
}

// Draws study `j` of patient `i`. The caller guarantees that `j` is within `p.studies`, as it is
// used here unchecked.
void study_row(const PacsWindow& w, const archive::PatientEntry& p, std::size_t i, std::size_t j, PacsRequests& req) {
    const auto& s = p.studies[j];
    ImGui::PushID(static_cast<int>(i));
    ImGui::PushID(static_cast<int>(j));
    ImGui::Dummy(ImVec2(24.0f, 0.0f));
    ImGui::SameLine();
    if (widgets::selectable(s.describe(), w.selection == Selection::of_study(i, j),
                            fmt::format("pacs_study{}_{}", i, j)))
        req.selection = Selection::of_study(i, j);
    // The tip and the context menu both attach to the selectable above, so they have to follow it
    // directly.
    widgets::tip(fmt::format("Study UID …{}\n{}", tail(s.uid), display(s.dir)));
    if (ImGui::BeginPopupContextItem("study_menu")) {
        if (ImGui::MenuItem(glyphs::map("🗑 Remove this study").c_str())) {
            req.remove = s.dir;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::PopID();
    ImGui::PopID();
}

}  // namespace

// Of the window's state only the folder text is edited here; every other action is left in `req`
// for `pacs_window` and `pacs_effects`. It returns early when there is no list, or an empty one,
// so what follows can rely on at least one patient.
void pacs_body(PacsWindow& w, const PacsView& view, PacsRequests& req) {
    // Having progress means that the shared slot is taken. Rescan, import, send and load are then
    // disabled.
    const bool busy = view.progress != nullptr;
    ImGui::PushTextWrapPos(0.0f);
    widgets::text(
        "The local archive: every study filed here, ready to be taken into a workspace and given back the structures "
        "and segmentations drawn on it.");
    ImGui::PopTextWrapPos();
    ImGui::Separator();

    windows::detail::strong("Archive");
    ImGui::SameLine();
    windows::detail::input_text("##archive_folder", w.folder, "archive folder", 360.0f, "archive_folder");
    // Asks about the folder field just drawn, so it has to come before the next item. It also
    // fires when the text was left unchanged; `pacs_window` compares the text before acting on it.
    if (ImGui::IsItemDeactivated()) req.committed = true;
    ImGui::SameLine();
    if (windows::detail::button("📂 Browse")) req.browse = true;
    ImGui::SameLine();
    if (widgets::enabled_tip_button(!busy, "⟲ Rescan", "", "⟲ Rescan")) req.rescan = true;

    if (widgets::tip_widget(
            !busy, [] { return widgets::button("📥 Import folder"); },
            "Copy every DICOM file of a folder into the archive", "📥 Import folder"))
        req.import = true;
    for (int ws = 0; ws < kWorkspaces; ++ws) {
        if (!view.loaded[static_cast<std::size_t>(ws)]) continue;
        // Placed after the `continue`, so a workspace without a study leaves no gap in the row of
        // buttons.
        ImGui::SameLine();
        const std::string label = fmt::format("📤 Send workspace {}", workspace_letter(ws));
        if (widgets::tip_widget(
                !busy, [&] { return widgets::button(label); },
                "Write this workspace's structure sets and segmentation series back into the archive, attached to the "
                "study they belong to (new SOP Instance UIDs, original Study and Frame of Reference UIDs). Images are "
                "never re-sent.",
                label))
            req.send = ws;
    }
    if (busy) {
        ImGui::Separator();
        // Archive jobs cannot be cancelled, so there is no Cancel.
        static constexpr std::array<widgets::JobPart, 3> kNoCancel{widgets::JobPart::Device, widgets::JobPart::Bar,
                                                                   widgets::JobPart::Text};
        (void)widgets::job_progress_row(*view.progress, {.parts = kNoCancel});
    }
    if (w.status) widgets::weak_text(*w.status);
    windows::detail::error_line(w.error);
    ImGui::Separator();

    // An unset list means that no scan has landed for this folder yet. A list that is set but
    // empty means that the archive was read and holds nothing.
    if (!w.patients) {
        widgets::weak_text("reading");
        return;
    }
    const auto& patients = *w.patients;
    if (patients.empty()) {
        widgets::weak_text("The archive is empty. 📥 Import folder files a study into it.");
        return;
    }
    // The list's height follows its rows, up to 320 points.
    std::size_t rows = patients.size();
    // One row per patient plus the studies of the expanded one. Five patients with three studies
    // expanded make eight rows, the count used for both the height and the clipper.
    if (w.expanded && *w.expanded < patients.size()) rows += patients[*w.expanded].studies.size();
    const float list_h = std::min(
        320.0f, static_cast<float>(rows) * ImGui::GetFrameHeightWithSpacing() + ImGui::GetStyle().WindowPadding.y);
    if (ImGui::BeginChild("pacs_list", ImVec2(0.0f, list_h), false)) {
        // Only the rows in view are laid out: the expanded patient's studies follow its row.
        const std::size_t e = w.expanded && *w.expanded < patients.size() ? *w.expanded : patients.size();
        // With nothing expanded, or a stale index, `e` is the patient count and `ns` is 0. No row
        // can then be greater than `e`, and each row is a patient.
        const std::size_t ns = e < patients.size() ? patients[e].studies.size() : 0;
        ImGuiListClipper clipper;
        // The clipper works from one common row height, and its count has to equal the number of
        // rows the loop can draw.
        clipper.Begin(static_cast<int>(rows));
        while (clipper.Step())
            for (int r = clipper.DisplayStart; r < clipper.DisplayEnd; ++r) {
                const auto row = static_cast<std::size_t>(r);
                // Turns a flat row into a study or a patient. With five patients, `e` = 1 and `ns`
                // = 3, rows 0 and 1 are patients 0 and 1, rows 2 to 4 are studies 0 to 2 (row 4
                // gives 4 - 1 - 1 = 2), and rows 5 to 7 are patients 2 to 4 (row - 3).
                if (row > e && row <= e + ns) {
                    study_row(w, patients[e], e, row - e - 1, req);
                } else {
                    patient_row_item(w, patients, row > e ? row - ns : row, req);
                }
            }
    }
    // ImGui requires `EndChild` even when `BeginChild` returned false, so it stands outside the
    // `if`.
    ImGui::EndChild();
    ImGui::Separator();

    // The folder to load and its label, worked out anew each frame from the selection. It stays
    // empty when nothing is selected or an index is out of range, and that disables the load
    // buttons.
    std::optional<std::pair<fs::path, std::string>> target;
    const Selection& sel = w.selection;
    if (sel.kind == Selection::Kind::Patient && sel.patient < patients.size()) {
        target = std::pair{patients[sel.patient].dir, patients[sel.patient].title()};
    } else if (sel.kind == Selection::Kind::Study && sel.patient < patients.size() &&
               sel.study < patients[sel.patient].studies.size()) {
        target = std::pair{patients[sel.patient].studies[sel.study].dir, st_label(patients[sel.patient], sel.study)};
    }
    for (int ws : view.targets) {
        const std::string label = fmt::format("📩 Load into workspace {}", workspace_letter(ws));
        // The button is enabled only with a target, which is what lets the click read
        // `target->first`.
        if (widgets::tip_widget(
                !busy && target.has_value(), [&] { return widgets::button(label); },
                "Read the selection into this workspace, merging it with whatever is already there - the same as "
                "adding its folder",
                label))
            req.load = std::pair{ws, target->first};
        ImGui::SameLine();
    }
    widgets::weak_text(target ? target->second : std::string("select a patient or a study"));
    ImGui::Dummy(ImVec2(0.0f, 4.0f));
    if (windows::detail::button("Close")) req.close = true;
}

// Host of the window for one frame. The order matters: draw, apply the requests to the local
// state, store it again, save the settings, then run the effects.
void pacs_window(const windows::Context& app) {
    if (!app.windows.pacs) {
        app.show_pacs = false;
        return;
    }
    PacsView view;
    // A borrowed pointer into the job that holds the slot, used only while this frame is drawn.
    if (app.model.jobs[pacs_win::kArchiveJob]) view.progress = app.model.jobs[pacs_win::kArchiveJob]->progress.get();
    for (std::size_t i = 0; i < app.model.slots.size(); ++i) view.loaded[i] = app.model.slots[i].study.has_value();
    view.targets = load_targets(app);
    PacsRequests req;
    // The shared optional is emptied while the body draws from the local. Closing the window then
    // simply means not putting the local back.
    PacsWindow w = std::move(*app.windows.pacs);
    app.windows.pacs.reset();
    bool open = true;
    {
        windows::detail::RectScope rects(app.item_rects);
        detach::tool_window(*ImGui::GetCurrentContext(), "pacs", "🏥 PACS - patient archive", open,
                            detach::Options{ImVec2(720.0f, 520.0f), true}, [&] { pacs_body(w, view, req); });
    }
    // Copies the inner optional, so a click can set an index as well as clear it.
    if (req.expanded) w.expanded = *req.expanded;
    if (req.selection) w.selection = *req.selection;
    const bool closing = !open || req.close;
    bool persist = false;
    // Closing counts as a commit, so a folder typed just before the window closes is still saved.
    if (req.committed || closing) {
        // Leaving the field with the same text neither saves the settings nor scans again.
        if (w.folder != app.archive_dir_text) {
            app.archive_dir_text = w.folder;
            persist = true;
            // The list belongs to the old folder, so it is dropped and a scan is asked for. If
            // Rescan was pressed in the same frame the scan is already requested, and the old list
            // stays visible until the new one lands.
            if (!req.rescan) {
                w.patients.reset();
                req.rescan = true;
            }
        }
    }
    // Has to come before `pacs_effects`: `archive_of` reads the folder from here, and the rescan
    // is skipped when no window is stored.
    if (!closing) app.windows.pacs = std::move(w);
    app.show_pacs = app.windows.pacs.has_value();
    if (persist) app.persist_settings();
    pacs_effects(app, std::move(req), closing);
}

// Runs the requests after drawing. Scan, upload and removal share one slot and return while it is
// taken, so when several are requested together only the first to start runs.
void pacs_effects(const windows::Context& app, PacsRequests req, bool closing) {
    if (req.rescan && app.windows.pacs) start_pacs_scan(app);
    if (req.browse)
        app.calls.choose_for(&Host::tool_windows, "Archive folder", pick::Ask{pick::Ask::Folder{}},
                             [](const windows::Context& a, std::vector<fs::path> paths) {
                                 // The window can be closed before a folder has been chosen; the
                                 // choice is then dropped and the setting stays as it was.
                                 if (!a.windows.pacs) return;
                                 auto& w = *a.windows.pacs;
                                 w.folder = display(paths.back());
                                 // The patients shown came from the previous folder, so the body
                                 // goes back to "reading" until the new scan lands.
                                 w.patients.reset();
                                 if (w.folder != a.archive_dir_text) {
                                     a.archive_dir_text = w.folder;
                                     a.persist_settings();
                                 }
                                 start_pacs_scan(a);
                             });
    if (req.import)
        app.calls.choose_for(&Host::tool_windows, "Folder to file into the archive", pick::Ask{pick::Ask::Folder{}},
                             [](const windows::Context& a, std::vector<fs::path> paths) {
                                 start_pacs_import(a, std::move(paths.back()));
                             });
    if (req.send) start_pacs_upload(app, *req.send);
    if (req.remove) start_pacs_remove(app, std::move(*req.remove));
    if (req.load) app.start_load(req.load->first, std::move(req.load->second));
    (void)closing;
}

void start_pacs_scan(const windows::Context& app) {
    if (app.model.jobs[pacs_win::kArchiveJob]) return;
    // The text is set before the job starts, so the progress row has something to show from its
    // first frame.
    auto progress = std::make_shared<progress::Progress>();
    progress->set("Reading the archive");
    spawn(app, progress, [archive = archive_of(app)](progress::Progress&) -> Result<PacsOutcome> {
        return PacsOutcome{Scanned{archive.scan()}};
    });
}

void start_pacs_import(const windows::Context& app, fs::path folder) {
    if (app.model.jobs[pacs_win::kArchiveJob]) return;
    spawn(app, std::make_shared<progress::Progress>(),
          [archive = archive_of(app), folder = std::move(folder)](progress::Progress& p) -> Result<PacsOutcome> {
              auto r = archive.import(folder, p);
              // The archive's error is passed on unchanged; `apply_outcome` adds the "Archive:"
              // prefix when it reports it.
              if (!r) return std::unexpected(std::move(r.error()));
              return PacsOutcome{Imported{*r}};
          });
}

void start_pacs_remove(const windows::Context& app, fs::path target) {
    if (app.model.jobs[pacs_win::kArchiveJob]) return;
    auto progress = std::make_shared<progress::Progress>();
    progress->set("Removing");
    spawn(app, progress,
          [archive = archive_of(app), target = std::move(target)](progress::Progress&) -> Result<PacsOutcome> {
              if (auto r = archive.remove(target); !r) return std::unexpected(std::move(r.error()));
              return PacsOutcome{Removed{}};
          });
}

void start_pacs_upload(const windows::Context& app, int ws) {
    // A busy slot or an index out of range is ignored silently, while the refusals below tell the
    // user why nothing was sent.
    if (app.model.jobs[pacs_win::kArchiveJob] || ws < 0 || ws >= kWorkspaces) return;
    const auto& st = app.model.slots[static_cast<std::size_t>(ws)].study;
    if (!st) {
        failed(app, fmt::format("workspace {} is not loaded", workspace_letter(ws)));
        return;
    }
    if (!has_something_to_send(*st)) {
        failed(app, fmt::format("workspace {} has no structure sets or segmentations to send", workspace_letter(ws)));
        return;
    }
    // The error-code form does not throw. When the system names no usable temporary folder, `/tmp`
    // is used.
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    // The job holds its own `LoadedStudy`, not the reference into the slot, because the workspace
    // can be changed or unloaded while the job runs. The export parameters are made from the same
    // study at the same moment.
    spawn(app, std::make_shared<progress::Progress>(),
          [study = *st, params = dicom_export::for_study(*st), archive = archive_of(app),
           temp = std::move(temp)](progress::Progress& p) -> Result<PacsOutcome> {
              auto r = send_study(study, params, archive, temp, p);
              if (!r) return std::unexpected(std::move(r.error()));
              return PacsOutcome{std::move(*r)};
          });
}

Result<Sent> send_study(const loader::LoadedStudy& study, const dicom_export::ExportParams& params,
                        const archive::Archive& archive, const fs::path& temp, progress::Progress& progress) {
    progress.set("Writing the derived objects");
    // A private folder of a fresh name: nobody else can plant files or links in it.
    std::string pattern = (temp / "qrv_upload_XXXXXX").string();
    // `mkdtemp` replaces the six X characters inside `pattern` and creates the folder. `pattern`
    // must therefore be writable, and `staging` may be built from it only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            Error(std::strerror(errno), ErrorKind::Io).context("create a staging folder in {}", display(temp)));
    const fs::path staging(pattern);
    auto written = export_::export_derived(study, staging, params, progress);
    if (!written) return std::unexpected(std::move(written.error()));
    // The staging folder goes through the same import as a folder picked by the user.
    auto filed = archive.import(staging, progress);
    if (!filed) return std::unexpected(std::move(filed.error()));
    remove_staging(staging);
    // The object count comes from the export, the summary from the filing.
    return Sent{*written, filed->describe()};
}

void apply_outcome(const windows::Context& app, Result<PacsOutcome> outcome) {
    // Failures are handled before the window check, so they reach the notice bar even after the
    // window was closed. A success without a window has nothing to update and is dropped.
    if (!outcome) {
        failed(app, fmt::format("Archive: {:#}", outcome.error()));
        return;
    }
    if (!app.windows.pacs) return;
    auto& w = *app.windows.pacs;
    if (auto* s = std::get_if<Scanned>(&*outcome)) {
        std::size_t studies = 0;
        for (const auto& p : s->patients) studies += p.studies.size();
        w.status = fmt::format("{} patient(s), {} study(ies)", s->patients.size(), studies);
        const auto& list = s->patients;
        const Selection sel = w.selection;
        // The new list can be shorter than the one the selection was made in. Study index 2 of
        // patient 0, for example, is cleared when that patient now has two studies, since 2 < 2 is
        // false.
        const bool fits = sel.kind == Selection::Kind::None ||
                          (sel.patient < list.size() &&
                           (sel.kind == Selection::Kind::Patient || sel.study < list[sel.patient].studies.size()));
        if (!fits) w.selection = Selection{};
        if (w.expanded && *w.expanded >= list.size()) w.expanded.reset();
        // Comes last because `list` refers to the vector that is moved here.
        w.patients = std::move(s->patients);
        return;
    }
    if (auto* i = std::get_if<Imported>(&*outcome)) {
        w.status = fmt::format("✔ imported: {}", i->summary.describe());
    } else if (auto* sent = std::get_if<Sent>(&*outcome)) {
        w.status = fmt::format("✔ {} object(s) sent - {}", sent->objects, sent->summary);
    } else {
        w.status = "✔ removed";
    }
    // Import, send and removal change the archive's contents, so the list is read again. The scan
    // starts only if the finished job has left the slot by now.
    start_pacs_scan(app);
}

void poll_pacs_job(const windows::Context& app) {
    if (app.shell == nullptr) return;
    std::optional<std::string> gone;
    // `poll_job` can hand back a result or fill `gone` with a text. The text is reported like any
    // other failure, and with neither of them nothing happens this frame.
    auto value = poll_job(*app.shell, app.model.jobs[pacs_win::kArchiveJob], kJob, gone);
    if (gone) failed(app, std::move(*gone));
    if (value) apply_outcome(app, std::move(*value));
}

}  // namespace qrv::app::pacs_win

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
const jobs::Poll poll_archive_row{pacs_win::kArchiveKind, jobs::Stage::Start, &pacs_win::poll_pacs_job};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
void pacs_turn(const windows::Context& ctx) {
    if (!ctx.windows.pacs) return;
    // The name is recorded before drawing, so it is listed even in the frame in which the window
    // closes.
    ctx.dialogs.drawn.emplace_back("pacs");
    pacs_win::pacs_window(ctx);
}
const windows::Turn pacs_turn_row{"pacs", 60, &pacs_turn};
const windows::MenuEntry pacs_menu{windows::MenuRow{
    "Tools", 150, "🏥 PACS - patient archive",
    "The local archive: every study filed here, ready to be taken into a workspace and given back the structures "
    "and segmentations drawn on it",
    nullptr, [](const windows::Context& c) { pacs_win::open_pacs_window(c); }}};
}  // namespace
}  // namespace qrv::app
