/*
 * Runs the viewer without a real window. HeadlessShell takes the platform's place: it answers
 * dialogs from queues, keeps textures in memory and records what was asked of it. Harness owns the
 * ImGui context and the viewer: start creates the viewer, frame advances the shell's clock and
 * runs one GUI pass, settle repeats frames until loading has ended, and state reports viewer and
 * shell as JSON. start has to come before the other three.
 */
#include "qrv-ui/harness.hpp"

#include "qrv-ui/dispatch_cmds.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <imgui.h>

#include "analysis/landing.hpp"
#include "app/edits/rename.hpp"
#include "app/frame/job_table.hpp"
#include "app/platform/shell.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/widgets/browser.hpp"
#include "base/text.hpp"
#include "store/settings.hpp"

namespace qrv::ui {

namespace fs = std::filesystem;

// Answers are used in the order they were queued, one per call, and an empty queue acts as a
// cancelled dialog. The title is recorded either way.
std::optional<fs::path> HeadlessShell::pick_folder(std::string_view title) {
    dialog_titles.emplace_back(title);
    if (folder_answers.empty()) return std::nullopt;
    auto a = std::move(folder_answers.front());
    folder_answers.pop_front();
    return a;
}

std::vector<fs::path> HeadlessShell::pick_files(std::string_view title) {
    dialog_titles.emplace_back(title);
    if (files_answers.empty()) return {};
    auto a = std::move(files_answers.front());
    files_answers.pop_front();
    return a;
}

// There are three outcomes: an empty reply when there is no dialog service, {true, nullopt} for a
// cancelled dialog, and {true, paths} for an answer. Folder and file requests go through the two
// pick methods, which record the title themselves, so it is added here only for the other kinds.
app::pick::Reply HeadlessShell::dialog(std::string_view title, const app::pick::Ask& ask) {
    if (no_dialog_service) return {};
    if (std::holds_alternative<app::pick::Ask::Folder>(ask.kind)) {
        auto a = pick_folder(title);
        return {true, a ? app::pick::Answer(std::vector<fs::path>{std::move(*a)}) : std::nullopt};
    }
    if (std::holds_alternative<app::pick::Ask::Files>(ask.kind)) {
        auto a = pick_files(title);
        // An empty list means cancelled, whether nothing was queued or an empty answer was.
        return {true, a.empty() ? std::nullopt : app::pick::Answer(std::move(a))};
    }
    dialog_titles.emplace_back(title);
    if (const auto* save = std::get_if<app::pick::Ask::Save>(&ask.kind)) {
        // A save: the suggested name is kept; an answer queued for saves comes first.
        save_suggestions.emplace_back(save->name);
        // Saves look in save_answers first and fall back to path_answers only when that queue is
        // empty. A queued empty answer is used up as well and reads as a cancel, without reaching
        // path_answers.
        if (!save_answers.empty()) {
            auto a = std::move(save_answers.front());
            save_answers.pop_front();
            return {true, a ? app::pick::Answer(std::vector<fs::path>{std::move(*a)}) : std::nullopt};
        }
    }
    if (path_answers.empty()) return {true, std::nullopt};
    auto a = std::move(path_answers.front());
    path_answers.pop_front();
    return {true, a ? app::pick::Answer(std::vector<fs::path>{std::move(*a)}) : std::nullopt};
}

ImTextureID HeadlessShell::create_texture(std::string_view name, int width, int height,
                                          std::span<const std::uint8_t> rgba) {
    textures.push_back({std::string(name), width, height, {rgba.begin(), rgba.end()}, 0, false});
    // The id is the count after the insertion, one more than the index: the first texture gets id
    // 1 and lies at index 0. Zero is therefore never handed out, and texture() rejects it.
    return reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(textures.size()));
}

HeadlessShell::RecordedTexture& HeadlessShell::texture(ImTextureID id) {
    const auto i = static_cast<std::size_t>(reinterpret_cast<std::intptr_t>(id));
    if (i == 0 || i > textures.size()) throw std::out_of_range("unknown texture id");
    return textures[i - 1];
}

void HeadlessShell::update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) {
    auto& t = texture(id);
    // A texture keeps the size it was created with; for another size the caller has to create a
    // new one. Throwing here stops the run at the wrong call.
    if (t.freed || t.width != width || t.height != height)
        throw std::logic_error("update of a freed or resized texture");
    t.rgba.assign(rgba.begin(), rgba.end());
    ++t.updates;
}

void HeadlessShell::free_texture(ImTextureID id) {
    auto& t = texture(id);
    if (t.freed) throw std::logic_error("texture freed twice");
    // The entry is only marked, not erased: erasing it would shift the later textures away from
    // their ids, and a second free could not be noticed.
    t.freed = true;
}

Harness::Harness() {
    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Without an ini file, window positions neither come from an earlier run nor get saved for the
    // next.
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(1680.0f, 940.0f);
    // Like both real renderers, the harness takes draw commands with vertex offsets.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Called for its side effect of building the font atlas, which has to exist before the first
    // NewFrame; the returned pixels are not used here.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

Harness::~Harness() {
    if (app_) {
        // As the viewer leaves: the writers finish, then the other jobs get a moment to stop, so
        // that no worker runs on into the program's teardown.
        for (const std::string& line : app::jobs::quit(*app_, std::chrono::minutes(10)).lines())
            std::fprintf(stderr, "qrv-ui: %s\n", line.c_str());
        (void)app::jobs::quit(*app_, std::chrono::seconds(5), app::jobs::Wait::All);
    }
    // The viewer goes first, while the ImGui context it has been using still exists.
    app_.reset();
    ImGui::DestroyContext();
}

void Harness::start(std::optional<fs::path> first, std::optional<fs::path> second) {
    app_.emplace(app::ViewerApp::create(shell, std::move(first), std::move(second), std::nullopt));
}

void Harness::frame(double dt) {
    (void)app();  // a frame needs the viewer
    // The shell's time moves by dt alone, however long the frame takes to run.
    shell.clock += dt;
    // Cleared before the GUI runs, so that afterwards it holds a request of this frame only.
    shell.repaint.reset();
    ImGui::GetIO().DeltaTime = static_cast<float>(dt);
    // A screenshot spans two frames: asked for in one, it is taken after that frame's Render and
    // handed over at the start of the next, where it stays in frame_shot for that frame alone.
    shell.frame_shot = std::move(shell.shot_ready);
    shell.shot_ready.reset();
    ImGui::NewFrame();
    app_->ui(shell);
    if (sections) {
        ImGui::SetNextWindowPos(ImVec2(1180.0f, 40.0f));
        ImGui::SetNextWindowSize(ImVec2(480.0f, 860.0f));
        ImGui::SetNextWindowFocus();  // above the panels, for scripted clicks
        ImGui::Begin("harness_sections", nullptr, ImGuiWindowFlags_NoSavedSettings);
        sections(*app_);
        ImGui::End();
    }
    ImGui::Render();
    if (shell.shot_asked) {
        shell.shot_asked = false;
        if (shell.shooter) {
            shell.shot_ready = std::make_shared<const app::Screenshot>(shell.shooter());
        } else {
            const ImVec2 d = ImGui::GetIO().DisplaySize;
            const int w = static_cast<int>(d.x);
            const int hgt = static_cast<int>(d.y);
            app::Screenshot black{w, hgt, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(hgt) * 4, 0)};
            // Sets the alpha bytes, at 3, 7, 11 and so on, to make the black opaque. At 1680 by
            // 940 the buffer has 6316800 bytes.
            for (std::size_t i = 3; i < black.rgba.size(); i += 4) black.rgba[i] = 255;
            shell.shot_ready = std::make_shared<const app::Screenshot>(std::move(black));
        }
    }
    // Keys last for one frame; left in place, they would be seen again by the next.
    shell.keys.clear();
}

// Runs at least one frame before testing, so that requests made since the last one can be taken
// up. The timeout is in seconds of wall time and is checked after the test, so even a timeout of 0
// gives true when that one frame finds nothing left to load.
bool Harness::settle(double timeout) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    for (;;) {
        frame();
        const auto& a = *app_;
        // A free job slot alone is not enough: a load, files, a series or a restore may still wait
        // for its turn, so all five have to be empty in the same frame.
        if (!a.model.jobs[qrv::app::kLoadJob] && !a.loading.pending_load && !a.loading.pending_files &&
            !a.loading.pending_series && a.loading.restore_queue.empty())
            return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace {

nlohmann::ordered_json paths(const std::vector<fs::path>& list) {
    auto j = nlohmann::ordered_json::array();
    // A path need not be valid UTF-8, but the JSON library throws when it dumps a string that is
    // not, hence the lossy conversion.
    for (const auto& p : list) j.push_back(text::lossy_utf8(p));
    return j;
}

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    // An empty optional becomes null, so its key is present either way.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json();
}

}  // namespace

// Takes a snapshot without running a frame. Rectangles, panels and the repaint request are those
// of the last frame, so run one after a change before reading them.
nlohmann::ordered_json Harness::state() const {
    if (!app_) throw std::runtime_error("the viewer is not started: start it first");
    const auto& a = *app_;
    nlohmann::ordered_json j;
    j["open_slots"] = a.model.open_slots();
    auto ws = nlohmann::ordered_json::array();
    // Every workspace is listed, open or not; one without a study lacks the keys set in the block
    // below, such as series and dims.
    for (int i = 0; i < app::kWorkspaces; ++i) {
        const auto& s = a.model.slots[static_cast<std::size_t>(i)];
        nlohmann::ordered_json w;
        w["summary"] = a.model.workspace_summary(i);
        w["has_volume"] = s.has_volume();
        if (s.study) {
            w["series"] = s.study->series.size();
            w["active_series"] = s.study->active_series;
            w["dims"] = s.study->volume->dims;
            w["structure_sets"] = s.study->structure_sets.size();
            w["doses"] = s.study->doses.size();
            auto labels = nlohmann::ordered_json::array();
            for (const auto& x : s.study->structure_sets) labels.push_back(x.label);
            w["structure_set_labels"] = std::move(labels);
            auto segs = nlohmann::ordered_json::array();
            // Each entry is a two-item array: a series Organs with three segments gives ["Organs",
            // 3].
            for (const auto& x : s.study->seg_series) segs.push_back({x.description, x.segments.size()});
            w["seg_series"] = std::move(segs);
            auto groups = nlohmann::ordered_json::array();
            for (const auto& g : s.study->fourd_groups)
                groups.push_back({{"name", g.name}, {"members", g.members.size()}, {"dissolved", g.dissolved}});
            w["fourd_groups"] = std::move(groups);
            w["warnings"] = s.study->warnings;
        }
        w["cursor"] = s.cursor;
        w["slices"] = {s.views[0].slice, s.views[1].slice, s.views[2].slice};
        w["set"] = s.set;
        w["roi_visible"] = s.roi_visible.size();
        w["ref_dose"] = s.ref_dose;
        w["sources"] = paths(a.model.sources[static_cast<std::size_t>(i)]);
        w["last_run_sources"] = paths(a.loading.last_run_sources[static_cast<std::size_t>(i)]);
        ws.push_back(std::move(w));
    }
    j["workspaces"] = std::move(ws);
    j["status"] = opt(a.model.status);
    j["notice"] = opt(a.model.notice);
    j["hold"] = opt(a.model.hold);
    j["refusal"] = opt(a.model.refusal);
    j["tree_panel_open"] = a.open.tree_panel_open;
    j["modules_panel_open"] = a.open.modules_panel_open;
    j["seg_tool"] = a.features.struct_tools.seg_tool;
    j["brush_radius"] = a.features.struct_tools.brush_radius;
    j["tree_focus"] = a.tree_ui.tree_focus ? nlohmann::ordered_json{app::rename::kind_word(*a.tree_ui.tree_focus),
                                                                    app::rename::workspace_of(*a.tree_ui.tree_focus)}
                                           : nlohmann::ordered_json();
    j["rename"] = a.tree_ui.rename
                      ? nlohmann::ordered_json{app::rename::kind_word(a.tree_ui.rename->target), a.tree_ui.rename->text}
                      : nlohmann::ordered_json();
    j["phases_copy"] = a.model.jobs[qrv::app::editor::kPhasesCopyJob].has_value();
    j["save_suggestions"] = shell.save_suggestions;
    j["settings_error"] = opt(a.prefs.settings_error);
    j["loading"] = a.model.jobs[qrv::app::kLoadJob].has_value();
    j["pending_load"] =
        a.loading.pending_load
            ? nlohmann::ordered_json{a.loading.pending_load->first, text::lossy_utf8(a.loading.pending_load->second)}
            : nlohmann::ordered_json();
    j["pending_files"] = a.loading.pending_files ? nlohmann::ordered_json{a.loading.pending_files->first,
                                                                          paths(a.loading.pending_files->second)}
                                                 : nlohmann::ordered_json();
    j["restore_queue"] = a.loading.restore_queue.size();
    j["window"] = {a.display.window.first, a.display.window.second};
    j["dose_display"] = a.display.dose_display;
    j["active_slot"] = a.model.active_slot;
    j["model_revision"] = a.model.model_revision;
    j["reg_revision"] = a.model.reg_revision;
    j["planar_windows"] = a.features.planar_windows.size();
    auto tex = nlohmann::ordered_json::array();
    // Freed textures are listed too, so an entry's position plus one is still its texture id.
    for (const auto& t : shell.textures)
        tex.push_back({{"name", t.name}, {"size", {t.width, t.height}}, {"updates", t.updates}, {"freed", t.freed}});
    j["textures"] = std::move(tex);
    j["panels"] = a.frame.drawn_panels;
    j["repaint"] = opt(shell.repaint);
    j["dialogs"] = shell.dialog_titles;
    j["theme"] = std::string(settings::theme_key(a.prefs.theme));
    j["models_dir_text"] = a.prefs.models_dir_text;
    j["gen_patient"] = a.prefs.gen_patient;
    j["isodose_levels"] = a.display.isodose_levels.size();
    j["module_switches"] = a.prefs.module_switches;
    auto rects = nlohmann::ordered_json::object();
    for (const auto& [name, r] : a.frame.item_rects) rects[name] = r;
    j["rects"] = std::move(rects);
    j["browser"] =
        a.features.picker.browser ? nlohmann::ordered_json(a.features.picker.browser->title) : nlohmann::ordered_json();
    j["show"] = {{"generator", a.open.show_generator},
                 {"anonymize", a.open.show_anonymize},
                 {"testdata", a.open.show_testdata},
                 {"models", a.open.show_models},
                 {"pacs", a.open.show_pacs}};
    j["urls"] = shell.urls;
    j["dispatch"] = dispatch_state(a);
    return j;
}

}  // namespace qrv::ui
