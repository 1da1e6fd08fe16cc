// `qrv-dev folders`: the per-user folders, the settings record as the program would load it, and
// the MCP client launch entry, all computed from this process's environment.
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "store/gfx.hpp"
#include "store/settings.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

// Paths go through lossy_utf8 because a file name need not be valid UTF-8, while nlohmann's dump
// by default throws on bytes that are not. An empty list gives [], not null.
nlohmann::ordered_json paths_json(const std::vector<fs::path>& paths) {
    auto j = nlohmann::ordered_json::array();
    for (const auto& p : paths) j.push_back(text::lossy_utf8(p));
    return j;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// printed keys.
nlohmann::ordered_json settings_json(const settings::Settings& s) {
    nlohmann::ordered_json j;
    j["theme"] = std::string(settings::theme_key(s.theme));
    // An unset folder is printed as null, so the key is present either way.
    j["models_dir"] = s.models_dir ? nlohmann::ordered_json(text::lossy_utf8(*s.models_dir)) : nullptr;
    j["archive_dir"] = s.archive_dir ? nlohmann::ordered_json(text::lossy_utf8(*s.archive_dir)) : nullptr;
    j["module_image_registration"] = s.module_image_registration;
    j["module_image_simulation"] = s.module_image_simulation;
    j["module_structures_propagation"] = s.module_structures_propagation;
    j["module_structure_editor"] = s.module_structure_editor;
    j["module_structure_auto_tools"] = s.module_structure_auto_tools;
    j["module_dose_estimation"] = s.module_dose_estimation;
    j["module_image_information"] = s.module_image_information;
    j["module_playback"] = s.module_playback;
    j["pane_buttons"] = s.pane_buttons;
    j["modules_open"] = s.modules_open;
    j["graphics_backend"] = std::string(gfx::key(s.graphics_backend));
    // The names pair by index with view_row(i) and session(i): index 0 is the "_a" entry and index
    // 3 the "_d" entry. A further row needs both arrays and both loop bounds changed together.
    const char* rows[] = {"view_row_a", "view_row_b", "view_row_c", "view_row_d"};
    const char* sessions[] = {"session_a", "session_b", "session_c", "session_d"};
    for (int i = 0; i < 4; ++i) {
        auto row = nlohmann::ordered_json::array();
        for (auto k : s.view_row(i)) row.push_back(std::string(settings::pane_key(k)));
        j[rows[i]] = row;
    }
    for (int i = 0; i < 4; ++i) j[sessions[i]] = paths_json(s.session(i));
    return j;
}

// Takes no arguments, so a stray one is a usage error rather than being ignored.
int run_folders(const Args& args) {
    if (!args.empty()) return usage_error("folders");
    nlohmann::ordered_json j;
    j["config_dir"] = text::lossy_utf8(settings::config_dir());
    j["data_dir"] = text::lossy_utf8(settings::data_dir());
    j["app_dir"] = text::lossy_utf8(settings::app_dir());
    if (auto snap = settings::snap_env()) {
        j["snap"] = {{"name", snap->name},
                     {"snap", text::lossy_utf8(snap->snap)},
                     {"user_common", text::lossy_utf8(snap->user_common)}};
    } else {
        // Null tells a reader that snap_env() gave nothing; the key itself is printed in both
        // cases.
        j["snap"] = nullptr;
    }
    j["settings_file"] = text::lossy_utf8(settings::file_path());
    j["settings"] = settings_json(settings::load());
    // Kept apart from the record's own graphics_backend above, so a choice made in the environment
    // can be told from the one in the settings.
    if (auto b = gfx::from_env())
        j["backend_from_env"] = std::string(gfx::key(*b));
    else
        j["backend_from_env"] = nullptr;
    const auto launch = settings::mcp_client_launch();
    // All four fields come from the one launch value, so they describe the same entry.
    j["mcp"] = {{"command", text::lossy_utf8(launch.command)},
                {"args", launch.args},
                {"display", launch.display()},
                {"snippet", launch.client_snippet()}};
    print_json(j);
    return 0;
}

Register reg("folders",
             {"folders", "print the per-user folders, the settings record as loaded, and the MCP client launch entry",
              run_folders});

}  // namespace
}  // namespace qrv::dev
