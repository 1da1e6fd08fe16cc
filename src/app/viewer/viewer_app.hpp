// The viewer's one application object: its model (the four workspaces A to D with their studies and
// views, the registration, the revision counters, the job table, the edits recorded during a frame,
// the status), how the views show it, the loading's parked requests, the settings mirrors, the
// frame's state, the data tree's state and the feature states it owns, each a group of its own. Everything here lives
// on the GUI thread; workers see only their own copies, shared read-only volumes and their progress objects. The
// feature states are declared here only: a unit that reads one includes that feature's state header, so most units
// compile without the others.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/actions.hpp"
#include "app/model/job.hpp"
#include "app/model/model.hpp"
#include "app/model/pane_rect.hpp"
#include "app/model/registration.hpp"
#include "app/model/workspace.hpp"
#include "app/platform/dialogs.hpp"
#include "app/viewer/host.hpp"
#include "app/viewer/viewer_fwd.hpp"
#include "masks/segmentation.hpp"
#include "store/gfx.hpp"
#include "store/settings.hpp"
#include "study/loader.hpp"

namespace qrv::workflow::group {
struct PhaseCopy;
}  // namespace qrv::workflow::group

namespace qrv::app {

// What the views show and how (not saved unless a setting says so): the display window, the dose
// wash, the registration's display, the panes' layout and the view tools.
struct ViewDisplay {
    std::pair<float, float> window{40.0f, 400.0f};
    // The window preset chosen last, while the display window still equals it.
    std::optional<std::size_t> ct_preset;
    int dose_display = 0;
    // The user chose the dose display: a later load with a dose no longer switches it on.
    bool dose_display_chosen = false;
    std::vector<IsodoseLevel> isodose_levels;
    // What the slice views draw: structure outlines, orientation labels and titles, plan
    // isocentres; the dose wash's opacity (0 to 1) and threshold (per cent of the reference).
    bool show_contours = true;
    bool show_orientation_labels = true;
    bool show_isocenters = true;
    float dose_opacity = 0.45f;
    float dose_threshold = 15.0f;
    bool show_crosshair = true;
    bool sync_workspaces = true;  // "Sync the workspaces": cursor, slices, zoom and pan carry over
    bool hand_mode = false;       // a left drag pans instead of placing the crosshair
    bool pane_buttons = false;
    std::array<std::vector<settings::PaneKind>, kWorkspaces> view_rows{};
    // The pane shown alone in the central area, by workspace and kind.
    std::optional<std::pair<int, settings::PaneKind>> maximised;
    std::optional<int> view_focus;  // a pending view focus on a workspace
    int reg_pick = 0;
    int reg_view_mode = 0;
    // The fused image (shown while `reg_view_mode` is 1): the side whose views show it (0 fixed,
    // 1 moving) and the other image's weight, 0 to 1.
    std::uint8_t fusion_side = 0;
    float fusion_blend = 1.0f;
    // The active registration's vector field on the fixed side's views.
    bool field_show = false;
    registration::dvf::FieldStyle field_style = registration::dvf::FieldStyle::Arrows;
    float field_arrow_scale = 3.0f;
    bool field_colour = true;
    double field_spacing_mm = 12.0;
    // The data tree's registration objects: whether their matrices are inverted before they are
    // read or applied (one switch for every row; not saved).
    bool reg_object_invert = false;
};

// What one frame leaves for the next and for scripted clicks: where things were drawn, the pointer,
// the Cancel clicks and the harness's scripted menu requests.
struct FrameState {
    int pointer_workspace = 0;
    PanePointer pane_pointer;
    // The screen rectangle of every pane drawn so far, by workspace and kind (entries stay).
    std::vector<PaneRect> pane_rects;
    // The screen rectangle of each workspace's row in this frame (none when not drawn).
    std::array<std::optional<std::pair<Vec2, Vec2>>, kWorkspaces> row_rects{};
    // The Cancel clicks of this frame, by job kind; the job table asks those jobs to stop at its end.
    CancelRequests job_cancels;
    // Screen rectangles (min x, min y, max x, max y) of named items drawn in the last frame, for
    // scripted clicks.
    std::map<std::string, std::array<float, 4>> item_rects;
    // The panels shown in the last frame, by identifier, in drawing order (the harness reads it).
    std::vector<std::string> drawn_panels;
    // Heights of content-sized panels measured in the previous frame.
    std::map<std::string, float> panel_heights;
    // Menu requests a script adds to the next frame's own (the headless harness).
    std::optional<MenuRequests> scripted_menu;
    // The home screen: its height, and when the archive was last asked whether it holds patients.
    float home_height = 0.0f;
    double archive_check_time = -std::numeric_limits<double>::infinity();
    bool archive_has_patients = false;
};

// Loads waiting for their turn: the last session's folders to restore, the sources of the
// workspaces' last runs, and the requests parked while a load runs.
struct LoadQueue {
    std::vector<std::pair<int, std::filesystem::path>> restore_queue;
    std::array<std::vector<std::filesystem::path>, kWorkspaces> last_run_sources{};
    std::optional<std::pair<int, std::filesystem::path>> pending_load;
    std::optional<std::pair<int, std::vector<std::filesystem::path>>> pending_files;
    std::optional<std::pair<int, std::string>> pending_series;
};

// The settings' mirrors the menus and windows edit (saved by `persist_settings`), and the last
// error saving them.
struct Prefs {
    std::string gen_patient;
    std::string gen_folder;
    std::string testdata_folder;
    std::string models_dir_text;
    std::string archive_dir_text;
    std::vector<std::string> modules_open;
    std::optional<std::string> settings_error;
    std::array<bool, 8> module_switches{};
    settings::Theme theme = settings::Theme::Dark;
    gfx::Backend graphics_backend = gfx::Backend::Automatic;
    std::optional<AdapterKind> adapter_kind;
    // The backend the renderer of this run uses, when the window layer knows it.
    std::optional<gfx::Backend> active_backend;
    bool restore_modules = false;
};

// Which of the viewer's own windows and side panels are open.
struct OpenWindows {
    bool show_generator = false;
    bool show_anonymize = false;
    bool show_testdata = false;
    bool show_models = false;
    bool show_pacs = false;
    bool dvh_open = false;
    bool tree_panel_open = true;
    bool modules_panel_open = true;
};

// The data tree's own state: the anchor of Shift-click ranges, the rename dialog and its request,
// the keyboard's row and the ticked series.
struct TreeUi {
    // The last click on a structure or segment tick box (its container and row): the anchor of
    // Shift-click ranges, replaced by every such click, never cleared.
    std::optional<std::pair<SetRef, std::size_t>> last_tick;
    std::optional<rename::RenameDialog> rename;
    std::optional<rename::RenameTarget> rename_request;
    std::optional<rename::RenameTarget> tree_focus;
    std::vector<std::pair<int, std::string>> picked_rows;  // ticked series: (workspace, Series Instance UID)
};

// The feature states the viewer owns, by reference: a unit that reads one includes that feature's
// state header, so most units compile without the others. They move with their viewer. The DVH,
// Structure details, DRR and Transfer windows and the Dose estimation section keep theirs among the
// tool windows' states by type (`windows.tools.kept<T>()`), where each finds its own; the fields
// here name those for the tests and the harness, and no context carries them.
struct Features {
    std::vector<PlanarWindow>& planar_windows;
    std::vector<D3Window>& d3_windows;
    // What the 3D views last saw of the model: a model change that is not a series switch moves
    // `model.edit_generation` on (d3_windows_ui).
    D3EditWatch& d3_edit_watch;
    pick::Picker& picker;
    // The dispatcher's own windows: the generator, the anonymiser and the save-image window.
    dispatch::Dialogs& dialogs;
    // Widths and slide state of the collapsible side panels.
    std::map<std::string, panels::SideState>& panel_sides;
    // The export, archive and test-data windows and their jobs.
    windows::State& windows;
    // Playback runs, the 4D phase caches and the image-information reports.
    playback::Modules& playback;
    // The structure editor, its drawing tools and the drawing session of the slice views.
    editor::StructTools& struct_tools;
    // The DVH window: its state (kept once made) and its one job slot.
    std::optional<dvh_win::DvhDialog>& dvh_dialog;
    // The Dose estimation section's state.
    dose_est::DoseEst& dose_est;
    // The Structure details window, open while set.
    std::optional<stats_win::StatsDialog>& stats_dialog;
    // The DRR window, open while set.
    std::optional<drr_win::DrrDialog>& drr_dialog;
    // The module panel's memory of unfolded sections and the Image simulation section.
    modules::State& modules_ui;
    // The image-registration module: picks, settings and its two job slots.
    reg::RegModule& reg;
    // The structure-propagation module: its dialog, its job slot and the last group registration.
    reg::PropModule& prop;
    // The structure auto tools: their workspace, forms, jobs and the pending organ result.
    auto_tools::AutoTools& auto_tools;
    // The Transfer by relationship window (open while set) and its typed matrix, which outlives it.
    std::optional<transfer_win::TransferDialog>& transfer;
    transfer_win::TransferMatrix& transfer_matrix;
};

class ViewerApp final : public Host {
    // The feature states, made with the viewer and reached through `features`.
    struct Parts;
    std::unique_ptr<Parts> parts_;

public:
    ViewerApp();
    ~ViewerApp();
    // The feature states move with their owner: the references keep naming the same objects.
    ViewerApp(ViewerApp&& other) noexcept;
    ViewerApp& operator=(ViewerApp&&) = delete;
    ViewerApp(const ViewerApp&) = delete;
    ViewerApp& operator=(const ViewerApp&) = delete;

    // Builds the viewer: settings, theme, model-folder migration (one line on standard error per
    // family moved), four fresh workspaces (B open when a second path is given), the settings
    // mirrors and defaults; the first path starts loading into A, the second is parked for B.
    // Saves nothing.
    static ViewerApp create(Shell& shell, std::optional<std::filesystem::path> first,
                            std::optional<std::filesystem::path> second, std::optional<AdapterKind> adapter);

    // ---- workspaces ----
    // Empties and closes a workspace (A stays listed).
    void close_workspace(int ws) override;
    // Empties a workspace and leaves it open.
    void clear_slot(int ws) override;

    // ---- settings ----
    void persist_settings() override;
    bool can_restore() const;
    void restore_last_session();

    // ---- loading ----
    void start_load(int ws, std::filesystem::path folder) override;
    void start_load_files(int ws, std::vector<std::filesystem::path> files);
    void start_series_switch(int ws, std::size_t index) override;
    void remember_source(int ws, const std::filesystem::path& path);
    void on_study_loaded(int ws, loader::LoadedStudy study) override;
    void rebind_for_display(int ws);
    void apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> window,
                          std::size_t index) override;
    // Polls "Loading", installs its value and starts the next parked or queued request.
    void poll_loading();
    // Starts at most one parked or queued request while no load runs.
    void start_parked();

    // ---- file choices and the home screen ----
    // Asks the desktop's dialog for paths and runs `then` with the answer in this frame; where no
    // dialog program serves the request, opens the in-app browser for it (one at a time).
    void choose(std::string title, pick::Ask ask, pick::Then then) override;
    void choose_on_host(std::string title, pick::Ask ask,
                        std::function<void(Host&, std::vector<std::filesystem::path>)> then) override;
    // Draws the open in-app browser and, once it is answered, removes it and runs its work.
    void browser_pass() override;
    // The home screen of the central area while every workspace is empty.
    void empty_state();
    void open_pacs_window();

    // ---- the frame ----
    void ui(Shell& shell);
    void handle_menu_requests(MenuRequests& req);

    // ---- state ----
    // The workspaces, their studies, the registration, the revisions, the recorded edits, the
    // status and the notice: what the features share.
    Model model;
    Shell* shell = nullptr;
    ViewDisplay display;
    FrameState frame;
    LoadQueue loading;
    Prefs prefs;
    OpenWindows open;
    TreeUi tree_ui;
    // The feature states (each names its feature's state header).
    Features features;

private:
    // The load's state and the features' contexts the host makes (frame/contexts.cpp).
    bool loading_runs() const override;
    editor::EditingOf<false> editing() override;
    play::PlayingOf<false> playing() override;
    auto_tools::ToolingOf<false> tooling() override;
    windows::Context tool_windows() override;
    reg::RegCtx registering() override;
    dispatch::DispatchCtx dispatching() override;

    void drop_registration();
    void clear_previews();
    void drop_windows_of(int ws);
    // Gives the slice views' textures of a workspace back to the shell.
    void release_view_textures(int ws);
    std::pair<std::string, std::string> default_folder_texts() const;
};

// The program's picture (window icon and home-screen logo): 256 × 256 RGBA, a disc with a
// cross-hair, opaque or clear only (so premultiplied as it is).
std::vector<std::uint8_t> logo_pixels();

// The study workspace `ws` holds; nothing for an empty workspace or an index outside 0 to 3.
const loader::LoadedStudy* study_of(const ViewerApp& app, int ws);

}  // namespace qrv::app
