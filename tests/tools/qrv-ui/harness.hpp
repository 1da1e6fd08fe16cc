// The headless harness: real ViewerApp frames on a Dear ImGui context that has no renderer, with
// an injected clock, scripted dialog answers and menu requests, and the viewer's state as JSON.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The harness reads every feature state of the viewer it drives.
#include "analysis/landing.hpp"
#include "app/d3/state.hpp"
#include "app/dose_est/table.hpp"
#include "app/modules/state.hpp"
#include "app/panels/layout.hpp"
#include "app/platform/shell.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/state.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/state/playback/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/viewer_app.hpp"
#include "app/widgets/browser.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/transfer_state.hpp"

namespace qrv::ui {

class HeadlessShell final : public app::Shell {
public:
    double clock = 0.0;
    // The shortest repaint delay asked for in the current frame; nothing when none was asked.
    std::optional<double> repaint;
    std::deque<std::optional<std::filesystem::path>> folder_answers;
    std::deque<std::vector<std::filesystem::path>> files_answers;
    std::vector<std::string> dialog_titles;
    std::deque<std::optional<std::filesystem::path>> save_answers;
    std::vector<std::string> save_suggestions;  // the file names the save dialogs offered
    // Answers of file and save requests; with `no_dialog_service` no request is served.
    std::deque<std::optional<std::filesystem::path>> path_answers;
    bool no_dialog_service = false;
    std::optional<settings::Theme> theme;
    std::string clipboard;
    std::vector<std::string> urls;
    std::vector<int> keys;

    double now() const override { return clock; }
    void repaint_after(double seconds) override {
        if (!repaint || seconds < *repaint) repaint = seconds;
    }
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override;
    std::vector<std::filesystem::path> pick_files(std::string_view title) override;
    app::pick::Reply dialog(std::string_view title, const app::pick::Ask& ask) override;
    void set_clipboard(std::string_view text) override { clipboard = text; }
    bool closed = false;  // the main window was asked to close
    void close_main_window() override { closed = true; }
    void open_url(std::string_view url) override { urls.emplace_back(url); }
    void set_theme(settings::Theme t) override { theme = t; }
    const std::vector<int>& key_presses() const override { return keys; }
    float pixels_per_point() const override { return 1.0f; }

    // Screenshots: a request made in one frame is answered in the input of the next one with the
    // picture `shooter` makes at the end of the requesting frame (black, of the display size, when
    // unset).
    std::function<app::Screenshot()> shooter;
    int screenshot_requests = 0;
    bool shot_asked = false;
    std::shared_ptr<const app::Screenshot> shot_ready;
    std::shared_ptr<const app::Screenshot> frame_shot;
    void request_screenshot() override {
        ++screenshot_requests;
        shot_asked = true;
    }
    std::shared_ptr<const app::Screenshot> screenshot() const override { return frame_shot; }

    // The recording texture manager: every texture made, with its last contents.
    struct RecordedTexture {
        std::string name;
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgba;
        int updates = 0;
        bool freed = false;
    };
    std::vector<RecordedTexture> textures;  // index + 1 is the texture's id
    ImTextureID create_texture(std::string_view name, int width, int height,
                               std::span<const std::uint8_t> rgba) override;
    void update_texture(ImTextureID id, int width, int height, std::span<const std::uint8_t> rgba) override;
    void free_texture(ImTextureID id) override;
    // The texture of an id; throws for an id this manager never gave.
    RecordedTexture& texture(ImTextureID id);
};

class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Builds the viewer as the window creator does.
    void start(std::optional<std::filesystem::path> first = std::nullopt,
               std::optional<std::filesystem::path> second = std::nullopt);
    // One frame of `dt` seconds of the injected clock.
    void frame(double dt = 0.05);
    // Frames (sleeping a little between them) until no load runs, none is parked and the restore
    // queue is empty; false after `timeout` seconds of wall time.
    bool settle(double timeout = 120.0);

    // The viewer; a script that runs a command before `start` is told so (an exception).
    app::ViewerApp& app() {
        if (!app_) throw std::runtime_error("the viewer is not started: start it first");
        return *app_;
    }
    // Module sections drawn after each frame's update in a window of their own, at the right
    // (the module panel's place), while the panel does not host them yet.
    std::function<void(app::ViewerApp&)> sections;
    nlohmann::ordered_json state() const;

    HeadlessShell shell;

private:
    std::optional<app::ViewerApp> app_;
};

}  // namespace qrv::ui
