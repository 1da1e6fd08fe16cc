/*
 * Draws the window that lists downloadable models with their state on disk, and carries out what
 * its buttons ask. Each drawn frame reuses or rescans a cached row list, draws it while collecting
 * at most one action, and applies that action after drawing. Removals and freeing run at once,
 * whereas fetches and updates become a single background job in the `kModelFetchJob` slot. A
 * per-frame poll collects the job's result into the window's note or the program's status line.
 * The cached rows are shared state: code that changes the disk or the root clears them, and an
 * empty list makes the next drawn frame scan again.
 */
#include "app/autotools/models_win.hpp"

#include <atomic>
#include <system_error>

#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/platform/shell.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/widgets/job_progress.hpp"
#include "app/viewer/job_polls.hpp"
#include "app/viewer/window_turns.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/glyphs.hpp"
#include "app/widgets/rows.hpp"
#include "app/widgets/widgets.hpp"
#include "app/windows/tool_rows.hpp"
#include "autoseg/weights.hpp"
#include "base/text.hpp"
#include "medsam2/weights.hpp"
#include "segvol/weights.hpp"

namespace qrv::app::models_win {

namespace fs = std::filesystem;

// Builds the table that `models::ensure` gets its loaders from. The organ loader already fits and
// is assigned directly; the other two return a loaded value, so small lambdas drop it and keep
// only success or the error.
models::Loaders loaders() {
    models::Loaders l;
    l.organ = autoseg::weights::fetch_for_inventory;
    l.segvol_weights = [](const fs::path& folder, progress::ProgressSink& sink) -> Status {
        auto r = segvol::weights::load(folder, sink);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    };
    // The index arrives as an int while the weights loader takes an unsigned index, hence the
    // cast; no range check happens here.
    l.medsam2 = [](int index, const fs::path& folder, progress::ProgressSink& sink) -> Status {
        auto r = medsam2::weights::load(static_cast<std::size_t>(index), folder, sink);
        if (!r) return std::unexpected(std::move(r.error()));
        return {};
    };
    return l;
}

// Pairs each inventory entry with its state under `root`. Row numbers in `ModelAction` index this
// list, so its order must stay the same between drawing a row and applying its action.
Rows model_scan(const fs::path& root) {
    Rows rows;
    for (auto& a : models::inventory()) {
        // The status has to be taken before the next line moves the asset away; swapping the two
        // would query a moved-from asset.
        auto st = models::status(a, root);
        rows.emplace_back(std::move(a), st);
    }
    return rows;
}

// Works in two phases: `ensure` fills a new, empty folder as if it were the model root, then the
// results are renamed into the real root. Errors and cancellation in the first phase return before
// anything of the old model is touched.
Status refetch_asset(const models::ModelAsset& asset, const fs::path& root, progress::ProgressSink& sink,
                     const models::Loaders& l) {
    // Process id plus a counter keeps folder names apart between processes and between calls. In
    // process 4321 the first call uses `.fetch-4321-0` and the second `.fetch-4321-1`. The counter
    // is atomic because this runs on a job.
    static std::atomic<unsigned> counter{0};
    const fs::path temp = root / fmt::format(".fetch-{}-{}", ::getpid(), counter++);
    std::error_code ec;
    // Uses its own error code so that cleaning up can't overwrite `ec`, whose message the failure
    // branches below still read after calling this.
    auto drop_temp = [&] {
        std::error_code e;
        fs::remove_all(temp, e);
    };
    fs::create_directories(temp, ec);
    if (ec) return fail(ErrorKind::Io, "create {}: {}", text::lossy_utf8(temp), ec.message());
    if (auto r = models::ensure(asset, temp, sink, l); !r) {
        drop_temp();
        return r;
    }
    // `folder` is asked twice with different roots, so both paths have the same layout below their
    // root and a file name is valid in either.
    const fs::path from = asset.folder(temp), to = asset.folder(root);
    fs::create_directories(to, ec);
    if (ec) {
        drop_temp();
        return fail(ErrorKind::Io, "create {}: {}", text::lossy_utf8(to), ec.message());
    }
    // The complete set of new files replaces the old one file by file (each rename is atomic);
    // the old model's spare files go, since the new ones were made from another checkpoint.
    for (const auto& f : asset.intermediate_files) fs::remove(to / f, ec);
    // Final files move first, then the intermediate ones. Both lists come from the asset's
    // description, so anything else left in the private folder is deleted with it.
    for (const auto* list : {&asset.files, &asset.intermediate_files})
        for (const auto& f : *list) {
            // A listed file need not have been produced by the fetch, for instance an intermediate
            // one; it's skipped, since renaming a missing file would turn the update into an
            // error.
            if (!fs::exists(from / f, ec)) continue;
            fs::rename(from / f, to / f, ec);
            if (ec) {
                drop_temp();
                return fail(ErrorKind::Io, "move {} into place: {}", f, ec.message());
            }
        }
    drop_temp();
    return {};
}

// Runs on the job and stops at the first asset that fails, returning that error with the model's
// label in front. Assets finished before it stay on disk. An empty list never enters the loop, so
// the divisions by `n` aren't reached.
Result<std::string> fetch_models(const std::vector<models::ModelAsset>& assets, const fs::path& root, bool replace,
                                 progress::Progress& progress, const models::Loaders& l) {
    const std::size_t n = assets.size();
    std::size_t done = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Checked between assets. A cancellation noticed inside an asset comes back as an error
        // from the call below instead, which `on_model_fetch_done` tells apart from a real
        // failure.
        if (progress.cancelled()) break;
        const auto& a = assets[i];
        // Gives each asset an equal share of the bar, whatever its size. With four assets, the
        // second (i = 1) starts at 0.25 and spans 0.25, so its own progress moves the bar from
        // 0.25 to 0.5.
        progress.set_base(static_cast<float>(i) / static_cast<float>(n), 1.0f / static_cast<float>(n));
        progress.set(fmt::format("{} - {} of {}", a.label, i + 1, n));
        if (replace) {
            if (auto r = refetch_asset(a, root, progress, l); !r)
                return std::unexpected(r.error().context("prepare {}", a.label));
        } else if (auto r = models::ensure(a, root, progress, l); !r) {
            return std::unexpected(r.error().context("prepare {}", a.label));
        }
        ++done;
    }
    const char* verb = replace ? "updated" : "ready";
    // Compares counts and doesn't ask for cancellation again, so a cancel that arrives after the
    // last asset still reports full success. Stopping after two of five gives "2 of 5 model(s)
    // ready - cancelled".
    if (done == n) return fmt::format("✔ {} model(s) {}", n, verb);
    return fmt::format("{} of {} model(s) {} - cancelled", done, n, verb);
}

// Does nothing when a fetch already occupies the slot or the list is empty, and leaves the
// previous note in place then. Callers needn't check either condition.
void start_model_fetch(const auto_tools::Tooling& ctx, std::vector<models::ModelAsset> assets, bool replace) {
    auto& m = ctx.auto_tools.models;
    if (ctx.model.jobs[auto_tools::kModelFetchJob] || assets.empty()) return;
    const fs::path root = models::root_from_setting(ctx.models_dir_text);
    auto progress = std::make_shared<progress::Progress>();
    progress->set("starting");
    m.note.reset();
    // The lambda owns the asset list and a copy of the root, so changing the model folder or
    // clearing the rows while the job runs doesn't affect it. The progress object is shared, as
    // the window reads it while the job writes it.
    ctx.model.jobs.start(
        auto_tools::kModelFetchJob, {},
        [assets = std::move(assets), root, replace](progress::Progress& p) {
            return fetch_models(assets, root, replace, p, loaders());
        },
        progress);
}

// Success and cancellation go to the window's note; a real failure goes to the program's status
// line, which doesn't depend on this window being open.
void on_model_fetch_done(const auto_tools::Tooling& ctx, Result<std::string> result) {
    auto& m = ctx.auto_tools.models;
    // Cleared for every outcome, because a failed or cancelled run may also have finished some
    // assets or left partial files.
    m.rows.clear();
    if (result) {
        m.note = std::move(*result);
    } else if (is_cancellation(result.error())) {
        m.note = "Cancelled.";
    } else {
        ctx.model.status = fmt::format("Model download failed: {:#}", result.error());
    }
}

void poll_model_fetch(const auto_tools::Tooling& ctx) {
    auto& m = ctx.auto_tools.models;
    // The shell is dereferenced in the poll below, so without one the job is left waiting in its
    // slot.
    if (!ctx.shell || !ctx.model.jobs[auto_tools::kModelFetchJob]) return;
    const bool had = ctx.model.jobs[auto_tools::kModelFetchJob].has_value();
    if (auto v = poll_job(*ctx.shell, ctx.model.jobs[auto_tools::kModelFetchJob], "Model download", ctx.model.status)) {
        // The slot can also become empty without handing back a result; the disk may have changed
        // all the same, so the branch after this one forces a new scan.
        on_model_fetch_done(ctx, std::move(*v));
    } else if (had && !ctx.model.jobs[auto_tools::kModelFetchJob]) {
        m.rows.clear();
    }
}

// `rows` must be the list the action's row number was taken from. It should also be separate from
// `m.rows`, which other functions here clear; `models_window` passes a copy.
void apply_model_action(const auto_tools::Tooling& ctx, const ModelAction& act, const Rows& rows) {
    using K = ModelAction::Kind;
    auto& m = ctx.auto_tools.models;
    const fs::path root = models::root_from_setting(ctx.models_dir_text);
    auto freed = [](std::uint64_t n, std::string_view suffix) {
        return fmt::format("{} freed{}", models::human_bytes(n), suffix);
    };
    std::vector<models::ModelAsset> list;
    switch (act.kind) {
        case K::Fetch:
        case K::Refetch:
            // The bounds check covers a row number that no longer fits the list; such an action is
            // dropped silently. Fetch and Refetch differ only in the `replace` flag.
            if (act.row < rows.size()) start_model_fetch(ctx, {rows[act.row].first}, act.kind == K::Refetch);
            break;
        case K::FetchMissing:
        case K::UpdateAll:
            // One comparison serves both actions: FetchMissing compares with false and picks
            // models that aren't complete, partly downloaded ones included, while UpdateAll
            // compares with true and picks the complete ones.
            for (const auto& [a, st] : rows)
                if (st.complete == (act.kind == K::UpdateAll)) list.push_back(a);
            start_model_fetch(ctx, std::move(list), act.kind == K::UpdateAll);
            break;
        case K::Remove:
            if (act.row >= rows.size()) break;
            if (auto r = models::remove(rows[act.row].first, root))
                m.note = freed(*r, " (model removed)");
            else
                ctx.model.status = fmt::format("Removing the model failed: {:#}", r.error());
            break;
        case K::FreeSpare:
            if (act.row >= rows.size()) break;
            if (auto r = models::free_spare(rows[act.row].first, root)) {
                // When nothing was freed the earlier note stays, rather than being replaced by a
                // message about zero bytes.
                if (*r != 0) m.note = freed(*r, "");
            } else {
                ctx.model.status = fmt::format("Freeing the checkpoint failed: {:#}", r.error());
            }
            break;
        // A failure on one model doesn't stop the others. The bytes freed from the rest are still
        // summed into the note, while the status line keeps the last failure.
        case K::FreeAll: {
            std::uint64_t total = 0;
            for (const auto& [a, st] : rows) {
                if (auto r = models::free_spare(a, root))
                    total += *r;
                else
                    ctx.model.status = fmt::format("Freeing failed: {:#}", r.error());
            }
            if (total != 0) m.note = freed(total, "");
            break;
        }
    }
}

namespace {

// Draws one row of four cells: state, name, size and buttons. A click only fills `act`; nothing is
// changed here, because the caller is still looping over the rows.
void model_row(const auto_tools::Tooling& ctx, std::size_t i, const models::ModelAsset& a,
               const models::AssetStatus& st, bool busy, std::optional<ModelAction>& act) {
    const widgets::RectScope rects(ctx.item_rects);
    using K = ModelAction::Kind;
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    // Complete is tested before partial, here and in the size cell, so a model with both flags set
    // shows as ready.
    if (st.complete) {
        ImGui::TextColored(ImVec4(120 / 255.f, 200 / 255.f, 120 / 255.f, 1.f), "%s", glyphs::map("✔").c_str());
        widgets::tip("Ready - runs with no network access");
    } else if (st.partial) {
        ImGui::TextColored(ImVec4(230 / 255.f, 190 / 255.f, 90 / 255.f, 1.f), "%s", glyphs::map("◐").c_str());
        widgets::tip("Partly downloaded - a run (or Download) finishes it");
    } else {
        ImGui::TextColored(ImVec4(160 / 255.f, 160 / 255.f, 160 / 255.f, 1.f), "-");
        widgets::tip("Not downloaded");
    }
    ImGui::TableNextColumn();
    widgets::text(a.label);
    widgets::tip(a.description);
    ImGui::TableNextColumn();
    if (st.complete)
        widgets::text(models::human_bytes(st.bytes));
    else if (st.partial)
        widgets::text(fmt::format("{} of ≈{}", models::human_bytes(st.bytes), models::human_bytes(a.size)));
    else
        widgets::text(fmt::format("≈{} to fetch", models::human_bytes(a.size)));
    ImGui::TableNextColumn();
    // The buttons carry the same glyphs in every row, and ImGui derives a widget's identity from
    // its label, so the row index must be pushed to keep them apart. It must be matched by the
    // PopID at the end.
    ImGui::PushID(static_cast<int>(i));
    const std::string fetch = fmt::format("models/row/{}/fetch", a.id);
    // Both variants of this button share one recorded name, so it stays the same for a model
    // whether it offers a download or a renewed fetch.
    if (st.complete) {
        if (widgets::enabled_tip_button(!busy, "⟳", "Remove and fetch this model again", fetch)) act = {K::Refetch, i};
    } else if (widgets::enabled_tip_button(!busy, "⬇", "Download and convert this model", fetch)) {
        act = {K::Fetch, i};
    }
    if (st.spare_bytes != 0) {
        ImGui::SameLine();
        if (widgets::enabled_tip_button(!busy, "♻",
                                        fmt::format("Delete the {} source checkpoint; the model keeps running",
                                                    models::human_bytes(st.spare_bytes))))
            act = {K::FreeSpare, i};
    }
    // Offered for partial models too, so the remains of an interrupted download can be deleted.
    if (st.complete || st.partial) {
        ImGui::SameLine();
        if (widgets::enabled_tip_button(!busy, "🗑", "Delete every file of this model",
                                        fmt::format("models/row/{}/remove", a.id)))
            act = {K::Remove, i};
    }
    ImGui::PopID();
}

}  // namespace

void models_window(const auto_tools::Tooling& ctx) {
    using K = ModelAction::Kind;
    auto& m = ctx.auto_tools.models;
    // Runs on hidden frames as well; resetting `was_open` here makes the next opening count as new
    // even if something other than this window's own close path hid it.
    if (!ctx.show_models) {
        m.was_open = false;
        return;
    }
    // First frame of an opening: drops the note of an earlier one and forces a scan.
    if (!m.was_open) {
        m.note.reset();
        m.rows.clear();
        m.was_open = true;
    }
    ctx.dialogs.drawn.emplace_back("models");
    const fs::path root = models::root_from_setting(ctx.models_dir_text);
    const double now = ImGui::GetTime();
    // Limits disk scans to two a second: after a scan at 10.0 s the next comes at 10.5 s, unless
    // the rows were cleared in between. The interval also lets the sizes follow a running
    // download.
    if (m.rows.empty() || now - m.scan_time >= 0.5) {
        m.rows = model_scan(root);
        m.scan_time = now;
    }
    std::size_t ready = 0;
    std::uint64_t on_disk = 0, to_fetch = 0, spare = 0;
    for (const auto& [a, st] : m.rows) {
        ready += st.complete;
        on_disk += st.bytes;
        spare += st.spare_bytes;
        // Counts the whole expected size of each model that isn't complete; bytes already present
        // from a partial download aren't subtracted.
        if (!st.complete) to_fetch += a.size;
    }
    const bool busy = ctx.model.jobs[auto_tools::kModelFetchJob].has_value();
    // The drawing code below writes these by reference and they're read only after the window call
    // returns. This keeps file changes and row clearing out of the loops over `m.rows`.
    std::optional<ModelAction> act;
    bool folder = false, close = false, open = true;
    detach::tool_window(
        *ImGui::GetCurrentContext(), "models", "📦 Downloaded models", open,
        detach::Options{ImVec2(560.0f, 0.0f), true}, [&] {
            ImGui::PushTextWrapPos(0.0f);
            widgets::text(
                "Every model the segmentation tools can fetch. Weights are downloaded once, converted to a cache "
                "beside "
                "them, and never touched again - this window is where that inventory is managed.");
            ImGui::PopTextWrapPos();
            ImGui::Separator();
            folder = seg_engines::models_root_row(ctx.models_dir_text);
            widgets::text(fmt::format("Root: {}", text::lossy_utf8(root)));
            widgets::text(fmt::format("{} of {} model(s) ready · {} on disk", ready, m.rows.size(),
                                      models::human_bytes(on_disk)));
            if (widgets::enabled_tip_button(to_fetch != 0 && !busy,
                                            fmt::format("⬇ Download all missing ({})", models::human_bytes(to_fetch)),
                                            "Fetch and convert every model that is not ready yet, one after the other"))
                act = ModelAction{K::FetchMissing, 0};
            ImGui::SameLine();
            if (widgets::enabled_tip_button(
                    !busy && ready > 0, "⟳ Update all",
                    "Remove and re-fetch every model that is on disk - the published files carry "
                    "no version, so an update is a fresh download"))
                act = ModelAction{K::UpdateAll, 0};
            ImGui::SameLine();
            if (widgets::enabled_tip_button(
                    !busy && spare != 0, fmt::format("♻ Free {}", models::human_bytes(spare)),
                    "Delete the source checkpoints the converted caches were made from. The models "
                    "keep running; only a future re-conversion would download them again"))
                act = ModelAction{K::FreeAll, 0};
            if (ctx.model.jobs[auto_tools::kModelFetchJob]) {
                ImGui::Separator();
                widgets::job_progress(ctx.job_cancels, auto_tools::kModelFetchKind,
                                      *ctx.model.jobs[auto_tools::kModelFetchJob]->progress);
            }
            if (m.note) widgets::text(*m.note);
            ImGui::Separator();
            if (ImGui::BeginChild("models_scroll", ImVec2(0.0f, 420.0f))) {
                // One section of the list. `e` selects the rows it shows and `warn` is handed on
                // with the licence text. A model of an engine with no entry here would count in
                // the totals above but get no row.
                struct G {
                    models::Engine e;
                    const char* icon;
                    const char* name;
                    const char* licence;
                    bool warn;
                };
                static constexpr G kGroups[] = {
                    {models::Engine::TotalSegmentator, "🔬", "Auto-segmentation",
                     "Weights: TotalSegmentator 'total' task (Apache-2.0), downloaded once from the official GitHub "
                     "release.",
                     false},
                    {models::Engine::SegVol, "💬", "Prompt segmentation",
                     "Weights: no licence declaration in the model repository, training corpus partly non-commercial - "
                     "downloaded to this machine at your request only, never redistributed.",
                     true},
                    {models::Engine::Medsam2, "⏩", "Slice propagation",
                     "Weights: CC-BY-SA-4.0 with a 'research and education only' model card - downloaded to this "
                     "machine "
                     "at your request only, never redistributed.",
                     true},
                };
                for (const G& g : kGroups) {
                    widgets::text(fmt::format("{} {}", g.icon, g.name));
                    seg_engines::licence_line(g.licence, g.warn);
                    // The engine's folder name makes each table's ID distinct. The four columns
                    // must match the cells that `model_row` fills.
                    if (ImGui::BeginTable(fmt::format("models_grid{}", models::folder_of(g.e)).c_str(), 4)) {
                        // `i` runs over the full list and not over the group, so the row number
                        // stored in an action is valid for the snapshot below.
                        for (std::size_t i = 0; i < m.rows.size(); ++i)
                            if (m.rows[i].first.engine == g.e)
                                model_row(ctx, i, m.rows[i].first, m.rows[i].second, busy, act);
                        ImGui::EndTable();
                    }
                }
            }
            // ImGui requires EndChild even when BeginChild returned false, so it stands outside
            // the condition; EndTable, in contrast, belongs only to a BeginTable that returned
            // true.
            ImGui::EndChild();
            ImGui::Separator();
            close = tool_rows::button(ctx.item_rects, "models", "Close");
            ImGui::SameLine();
            widgets::text("Research / QA use - not a medical device.");
        });
    // The callback uses the context passed to it and captures nothing from this frame. An empty
    // selection changes nothing; otherwise the new root is saved and the rows, which describe the
    // old root, are cleared.
    if (folder)
        auto_tools::choose(ctx, "Model folder", pick::Ask{pick::Ask::Folder{}},
                           [](const auto_tools::Tooling& t, std::vector<fs::path> p) {
                               if (p.empty()) return;
                               t.models_dir_text = text::lossy_utf8(p.back());
                               t.persist_settings();
                               t.auto_tools.models.rows.clear();
                           });
    if (act) {
        // The action gets its own copy of the rows, so clearing `m.rows` can't pull the list away
        // from under it. The clear that follows makes the effect visible on the next drawn frame.
        const Rows snapshot = m.rows;
        apply_model_action(ctx, *act, snapshot);
        m.rows.clear();
    }
    // Either the Close button or the window frame's own control ends up here, and the hidden state
    // is saved with the settings.
    if (close || !open) {
        ctx.show_models = false;
        m.was_open = false;
        ctx.persist_settings();
    }
}

}  // namespace qrv::app::models_win

// The frame's poll of this feature's job.
namespace qrv::app {
namespace {
// The poll doesn't look at `show_models`, so a fetch that ends while the window is closed is still
// collected and its slot released.
const jobs::Poll poll_model_fetch_row{auto_tools::kModelFetchKind, jobs::Stage::Start, &models_win::poll_model_fetch};
}  // namespace
}  // namespace qrv::app

// The window's turn among the tool windows.
namespace qrv::app {
namespace {
// Hands over the drawing function without a visibility condition, since `models_window` checks
// `show_models` itself.
const windows::Turn models_turn_row{"models", 50, &models_win::models_window};
}  // namespace
}  // namespace qrv::app
