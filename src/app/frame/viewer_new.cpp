// Building the viewer from the settings, writing the settings back on every change, and the home
// screen's "Restore last session".
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "app/platform/shell.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/widgets/glyphs.hpp"
#include "base/text.hpp"
#include "store/models.hpp"

namespace qrv::app {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return text::lossy_utf8(p); }

// Strips whitespace at both ends and keeps it inside; blank or empty input gives an empty string.
std::string trimmed(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\f\v");
    // Both positions are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, which keeps two
    // characters.
    return std::string(s.substr(b, e - b + 1));
}

// Blank text and the default's own text both give nullopt, so a default folder is not written as a
// choice of the user. The comparison is by text: the default with a slash added at its end counts
// as a folder of its own.
std::optional<fs::path> folder_setting(const std::string& typed, const std::string& default_text) {
    const std::string t = trimmed(typed);
    if (t.empty() || t == default_text) return std::nullopt;
    return fs::path(t);
}

}  // namespace

// The models folder comes first, then the archive; persist_settings unpacks the pair in that
// order.
std::pair<std::string, std::string> ViewerApp::default_folder_texts() const {
    const fs::path data = settings::data_dir();
    return {path_text(data / "models"), path_text(data / "archive")};
}

// Fills the viewer from one read of the settings and starts loading last, once the fields are set.
// The first path goes to workspace 0 at once, the second waits as the pending load of workspace 1.
ViewerApp ViewerApp::create(Shell& shell, std::optional<fs::path> first, std::optional<fs::path> second,
                            std::optional<AdapterKind> adapter) {
    const settings::Settings s = settings::load();
    ViewerApp app;
    app.shell = &shell;
    // Glyphs go into an ImGui context, so a viewer made without one skips this step.
    if (ImGuiContext* ctx = ImGui::GetCurrentContext()) glyphs::install(*ctx);
    shell.set_theme(s.theme);
    // An unset folder becomes empty text, which folder_setting turns back into nullopt, so an
    // unset folder stays unset through a save.
    app.prefs.models_dir_text = s.models_dir ? path_text(*s.models_dir) : std::string();
    app.prefs.archive_dir_text = s.archive_dir ? path_text(*s.archive_dir) : std::string();

    const fs::path models_root = models::root_from_setting(app.prefs.models_dir_text);
    for (models::Engine e : models::migrate_legacy_layout(models_root)) {
        const std::string line = fmt::format("moved the {} weights into {}\n", models::folder_of(e),
                                             path_text(models::root_from_setting(app.prefs.models_dir_text)));
        std::fputs(line.c_str(), stderr);
    }

    app.model.open = {true, second.has_value(), false, false};
    // The saved session goes to last_run_sources, not to model.sources. persist_settings writes
    // model.sources, so after the first save this list is what still remembers the previous run.
    for (int i = 0; i < kWorkspaces; ++i) {
        app.display.view_rows[static_cast<std::size_t>(i)] = s.view_row(i);
        app.loading.last_run_sources[static_cast<std::size_t>(i)] = s.session(i);
    }
    // The position is the meaning: persist_settings reads the switches back by index, 3 being the
    // structure editor and 7 playback. Both lists must change together.
    app.prefs.module_switches = {s.module_image_registration,     s.module_image_simulation,
                                 s.module_structures_propagation, s.module_structure_editor,
                                 s.module_structure_auto_tools,   s.module_dose_estimation,
                                 s.module_image_information,      s.module_playback};
    app.display.pane_buttons = s.pane_buttons;
    app.prefs.modules_open = s.modules_open;
    app.prefs.theme = s.theme;
    app.prefs.graphics_backend = s.graphics_backend;

    const fs::path data = settings::data_dir();
    // These display values are not read from the settings, so every start begins with them.
    app.display.window = {40.0f, 400.0f};
    app.display.isodose_levels = {
        {107.0f, {255, 0, 255, 255}, true}, {100.0f, {255, 0, 0, 255}, true}, {95.0f, {255, 128, 0, 255}, true},
        {90.0f, {255, 255, 0, 255}, true},  {80.0f, {0, 220, 0, 255}, true},  {70.0f, {0, 255, 255, 255}, true},
        {50.0f, {0, 128, 255, 255}, true},  {30.0f, {0, 0, 255, 255}, true},
    };
    app.prefs.gen_patient = "DevovEredor";
    app.prefs.gen_folder = path_text(data / "test_data");
    app.prefs.testdata_folder = path_text(data / "data-test");
    app.display.dose_display = 0;
    app.model.active_slot = 0;
    app.prefs.adapter_kind = adapter;

    if (first) app.start_load(0, std::move(*first));
    if (second) app.loading.pending_load = std::pair{1, std::move(*second)};
    return app;
}

// Starts from a fresh Settings object, so a setting that is not copied here loses its stored value
// on the next save. A new one needs a line here and one in create.
void ViewerApp::persist_settings() {
    const auto [models_default, archive_default] = default_folder_texts();
    settings::Settings s;
    s.models_dir = folder_setting(prefs.models_dir_text, models_default);
    s.archive_dir = folder_setting(prefs.archive_dir_text, archive_default);
    for (int i = 0; i < kWorkspaces; ++i) {
        s.session(i) = model.sources[static_cast<std::size_t>(i)];
        s.view_row(i) = display.view_rows[static_cast<std::size_t>(i)];
    }
    s.modules_open = prefs.modules_open;
    s.module_image_registration = prefs.module_switches[0];
    s.module_image_simulation = prefs.module_switches[1];
    s.module_structures_propagation = prefs.module_switches[2];
    s.module_structure_editor = prefs.module_switches[3];
    s.module_structure_auto_tools = prefs.module_switches[4];
    s.module_dose_estimation = prefs.module_switches[5];
    s.module_image_information = prefs.module_switches[6];
    s.module_playback = prefs.module_switches[7];
    s.pane_buttons = display.pane_buttons;
    s.theme = prefs.theme;
    s.graphics_backend = prefs.graphics_backend;
    // Keys the viewer has no field for keep what the file holds.
    s.anonymizer_alias_key = settings::load().anonymizer_alias_key;
    // A failed save is kept as a message instead of being thrown, and the next successful save
    // clears it.
    if (auto r = settings::save(s); !r) {
        prefs.settings_error = fmt::format("⚠ settings not saved: {:#}", r.error());
    } else {
        prefs.settings_error.reset();
    }
}

// One remembered path in any workspace is enough. The disk is not looked at here;
// restore_last_session does that.
bool ViewerApp::can_restore() const {
    for (const auto& l : loading.last_run_sources)
        if (!l.empty()) return true;
    return false;
}

// All or nothing: every path is checked before anything is queued, and a single missing one drops
// the whole session.
void ViewerApp::restore_last_session() {
    std::vector<std::string> missing;
    for (const auto& list : loading.last_run_sources) {
        for (const auto& p : list) {
            std::error_code ec;
            (void)fs::status(p, ec);
            // Any error counts as missing, so a path that exists but cannot be queried is listed
            // too.
            if (ec) missing.push_back(path_text(p));
        }
    }
    if (!missing.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i) joined += '\n';
            joined += missing[i];
        }
        model.status = fmt::format("The last session cannot be restored. This is no longer on disk:\n{}", joined);
        // With this list empty can_restore turns false; model.sources is emptied as well because
        // the save below takes the sessions from it.
        for (auto& l : loading.last_run_sources) l.clear();
        for (auto& l : model.sources) l.clear();
        persist_settings();
        return;
    }
    // Starts at 1 because create has already opened workspace 0. Workspaces without saved paths
    // keep their present state.
    for (int i = 1; i < kWorkspaces; ++i)
        if (!loading.last_run_sources[static_cast<std::size_t>(i)].empty())
            model.open[static_cast<std::size_t>(i)] = true;
    prefs.restore_modules = true;
    // Only queues the paths, in workspace order and then saved order: a and b in workspace 0 and c
    // in workspace 2 give (0, a), (0, b), (2, c).
    for (int i = 0; i < kWorkspaces; ++i)
        for (const auto& p : loading.last_run_sources[static_cast<std::size_t>(i)])
            loading.restore_queue.emplace_back(i, p);
}

}  // namespace qrv::app
