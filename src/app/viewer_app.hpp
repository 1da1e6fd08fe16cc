// The viewer's one application object: four workspaces A to D with their loaded studies and
// views, the loading job and its parked requests, the settings mirrors, the revision counters and
// the per-frame update. Everything here lives on the GUI thread; workers see only their own
// copies, shared read-only volumes and their progress objects.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/landing.hpp"
#include "app/autotools/state.hpp"
#include "app/d3/state.hpp"
#include "app/dispatch/dialogs.hpp"
#include "app/job.hpp"
#include "app/modules/state.hpp"
#include "app/panels/layout.hpp"
#include "app/platform/shell.hpp"
#include "app/playback/state.hpp"
#include "app/reg/prop_state.hpp"
#include "app/reg/state.hpp"
#include "app/structure/apply/actions.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/widgets/browser.hpp"
#include "app/windows/analysis_state.hpp"
#include "app/windows/dose_est/table.hpp"
#include "app/windows/dvh/dialog.hpp"
#include "app/windows/state.hpp"
#include "app/windows/transfer_state.hpp"
#include "geometry/volume.hpp"
#include "masks/segmentation.hpp"
#include "registration/field.hpp"
#include "registration/transform3.hpp"
#include "render/render.hpp"
#include "store/gfx.hpp"
#include "store/settings.hpp"
#include "study/loader.hpp"

namespace qrv::app {

inline constexpr int kWorkspaces = 4;
// "A" … "D".
char workspace_letter(int ws);

// A texture the shell made, with its size.
struct Texture {
    ImTextureID id{};
    int width = 0;
    int height = 0;
};

// What a slice view's grey texture was made from: the displayed volume (by identity, so a series
// or phase switch that keeps the slice index still renders the new voxels), slice and window.
struct ImageKey {
    std::weak_ptr<const volume::Volume> volume;
    std::size_t slice = 0;
    float centre = 0.0f;
    float width = 0.0f;
};

// One isodose line piece on a view plane: the index of its level in the viewer's list and its two
// end points in plane coordinates.
struct IsoSegment {
    std::size_t level = 0;
    std::array<float, 2> a{};
    std::array<float, 2> b{};
};

// One isodose line on a view plane, all of one level: `count` points of the view's isodose points
// from `first`; a closed line's last point joins its first.
struct IsoLine {
    std::size_t level = 0;
    std::size_t first = 0;
    std::size_t count = 0;
    bool closed = false;
};

// One plane view of a workspace. The slice views draw it; this layer only resets it.
struct ViewState {
    int plane = 0;  // 0 axial, 1 sagittal, 2 coronal
    std::size_t slice = 0;
    std::array<float, 2> pan{0.0f, 0.0f};
    float zoom = 0.0f;
    float wheel_rest = 0.0f;  // wheel lines not yet turned into slice steps
    std::optional<ImageKey> image_key{};
    std::optional<Texture> image_texture{};
    // The voxels of the displayed slice and their grey pixels, kept between frames.
    std::vector<int16_t> slice_buffer{};
    std::vector<render::Rgba> pixel_buffer{};
    // Overlay caches, each rebuilt only when the 64-bit key of its inputs changes.
    std::optional<std::uint64_t> dose_key{};
    std::optional<Texture> dose_texture{};
    std::vector<float> dose_buffer{};
    std::vector<IsoSegment> isodose_segments{};
    // The same segments chained into lines, which the view draws.
    std::vector<std::array<float, 2>> isodose_points{};
    std::vector<IsoLine> isodose_lines{};
    std::optional<std::uint64_t> roi_key{};
    std::vector<std::pair<std::size_t, render::RoiPlaneGraphics>> roi_graphics{};
    std::optional<std::uint64_t> seg_key{};
    std::optional<Texture> seg_texture{};
    std::optional<std::uint64_t> fusion_key{};
    std::optional<Texture> fusion_texture{};
    std::optional<std::uint64_t> field_key{};
    std::vector<registration::dvf::Glyph> field_glyphs{};
    std::vector<std::vector<std::array<float, 2>>> field_lines{};

    // Slice at half the extent along the plane's normal; pan and zoom zeroed; caches emptied.
    void reset(const volume::Volume& v);
};

// One workspace.
struct StudySlot {
    std::array<ViewState, 3> views{ViewState{0}, ViewState{1}, ViewState{2}};
    std::vector<bool> roi_visible;
    std::optional<loader::LoadedStudy> study;
    std::array<double, 3> cursor{0.0, 0.0, 0.0};
    std::size_t plan = 0;
    std::size_t set = 0;
    std::size_t dose = 0;
    std::size_t seg_series = 0;
    std::size_t segment = 0;
    std::size_t edit_roi = std::numeric_limits<std::size_t>::max();
    float ref_dose = 1.0f;
    bool show_plans = true;
    bool show_structures = true;
    bool show_segments = true;
    // Draw the dose, structure sets and plans that belong to another patient or frame of
    // reference than the displayed image (asked for in the data tree; off on every load).
    bool draw_unmatched = false;

    // A study whose volume has three non-zero dimensions.
    bool has_volume() const;
    // Segments of the selected segmentation series (index clamped to the last) when its lattice
    // is the displayed volume's; empty otherwise.
    std::span<const segmentation::Segmentation> segs() const;
};

enum class Side { Fixed, Moving };

// The registration that links a fixed and a moving workspace.
struct ActiveRegistration {
    std::string fixed_series;
    std::shared_ptr<const volume::Volume> fixed_volume;
    std::string moving_series;
    std::shared_ptr<const volume::Volume> moving_volume;
    std::optional<std::string> note;
    // Patient points of the fixed frame to the moving frame (`map`) and back (`unmap`).
    std::shared_ptr<const registration::Transform3> transform;
    // The displacement field sampled on the fixed image, when one was made.
    std::shared_ptr<const registration::dvf::VectorField> field;
    int fixed_slot = 0;
    int moving_slot = 1;
    // The registration run's figures and analysis; the sampling region of the run; the scores of
    // same-named structures (none: not scored yet, empty: no pair found).
    registration::RegistrationResult outcome;
    std::shared_ptr<const registration::RegionMask> region;
    std::optional<std::vector<reg::StructDice>> dice;

    // Whether the fusion overlay applies to the views of workspace `ws` on `side`.
    bool fusion_on_slot(int ws, Side side, const std::array<StudySlot, kWorkspaces>& slots) const;
    // "{letter} · {1-based series position or ?}" for the fixed side, then the moving side.
    std::pair<std::string, std::string> describe(const std::array<StudySlot, kWorkspaces>& slots) const;
};

// A planar-image window bound to one workspace.
struct PlanarWindow {
    std::optional<Texture> texture;
    int workspace = 0;
    std::size_t image = 0;
    float center = 0.0f;  // the window in use
    float width = 1.0f;
    float built_center = 0.0f;  // the window the texture was built with
    float built_width = 0.0f;
    bool open = true;
};

// The value of the "Loading" job.
struct StudyLoaded {
    int ws = 0;
    std::unique_ptr<Result<loader::LoadedStudy>> result;
};
struct VolumeTriple {
    std::shared_ptr<const volume::Volume> volume;
    std::pair<float, float> window;
    std::vector<std::string> warnings;
};
struct SeriesLoaded {
    int ws = 0;
    std::size_t index = 0;
    std::unique_ptr<Result<VolumeTriple>> result;
};
struct PhaseLoaded {
    int ws = 0;
    std::size_t index = 0;
    std::unique_ptr<Result<VolumeTriple>> result;
    std::string uid;  // the UID of series `index` when the load started
};
using LoadResult = std::variant<StudyLoaded, SeriesLoaded, PhaseLoaded>;

// What the menu bar asks for during one frame; handled right after it.
struct MenuRequests {
    enum class AddKind { Folder, Files };
    std::optional<std::pair<AddKind, int>> add;
    std::optional<int> close;
    bool close_all = false;
    bool export_dicom = false;
    bool save_image = false;
    std::optional<settings::Theme> theme;
    bool modules_changed = false;
    bool drr = false;
    bool pacs = false;
    bool models = false;
    bool generator = false;
    bool testdata = false;
    bool settings_changed = false;

    // Adds the requests of `other` (a scripted frame's) to these: its wishes of a value replace
    // ours, its flags are added. Every field takes part.
    void merge(const MenuRequests& other);
};

// Which GPU draws the window, for the menus' display.
enum class AdapterKind { Other, Integrated, Virtual, Discrete, Cpu };

// A line of the isodose table: level in percent, colour RGBA, shown.
struct IsodoseLevel {
    float percent = 0.0f;
    std::array<std::uint8_t, 4> rgba{};
    bool shown = true;
};

class ViewerApp {
public:
    // Builds the viewer: settings, theme, model-folder migration (one line on standard error per
    // family moved), four fresh workspaces (B open when a second path is given), the settings
    // mirrors and defaults; the first path starts loading into A, the second is parked for B.
    // Saves nothing.
    static ViewerApp create(Shell& shell, std::optional<std::filesystem::path> first,
                            std::optional<std::filesystem::path> second, std::optional<AdapterKind> adapter);

    // ---- workspace queries ----
    std::vector<int> open_slots() const;
    bool any_volume() const;
    bool both_volumes() const;
    int first_volume_slot() const;
    bool any_study() const;
    // "empty", or "{patient} · {n} series".
    std::string workspace_summary(int ws) const;
    // Every index 0 to 3 other than the source that is open (A counts as open), then the first of
    // B to D that is not open, when there is one. Without a source no workspace is left out.
    std::vector<int> transfer_targets(std::optional<int> source) const;
    // Empties and closes a workspace (A stays listed).
    void close_workspace(int ws);
    // Empties a workspace and leaves it open.
    void clear_slot(int ws);

    // ---- settings ----
    void persist_settings();
    bool can_restore() const;
    void restore_last_session();

    // ---- loading ----
    void start_load(int ws, std::filesystem::path folder);
    void start_load_files(int ws, std::vector<std::filesystem::path> files);
    void start_series_switch(int ws, std::size_t index);
    void remember_source(int ws, const std::filesystem::path& path);
    void on_study_loaded(int ws, loader::LoadedStudy study);
    void rebind_for_display(int ws);
    void apply_new_volume(int ws, std::shared_ptr<const volume::Volume> volume, std::pair<float, float> window,
                          std::size_t index);
    // Polls "Loading", installs its value and starts the next parked or queued request.
    void poll_loading();
    // Starts at most one parked or queued request while no load runs.
    void start_parked();

    // ---- file choices and the home screen ----
    // Asks the desktop's dialog for paths and runs `then` with the answer in this frame; where no
    // dialog program serves the request, opens the in-app browser for it (one at a time).
    void choose(std::string title, pick::Ask ask, pick::Then then);
    // Draws the open in-app browser and, once it is answered, removes it and runs its work.
    void browser_pass();
    // The home screen of the central area while every workspace is empty.
    void empty_state();
    void open_pacs_window();

    // ---- the frame ----
    void ui(Shell& shell);
    void handle_menu_requests(MenuRequests& req);

    // ---- state ----
    Shell* shell = nullptr;
    std::array<StudySlot, kWorkspaces> slots{};
    std::array<std::vector<settings::PaneKind>, kWorkspaces> view_rows{};
    std::optional<Job<LoadResult>> load_job;
    std::array<std::vector<std::filesystem::path>, kWorkspaces> sources{};
    std::vector<std::pair<int, std::filesystem::path>> restore_queue;
    std::array<std::vector<std::filesystem::path>, kWorkspaces> last_run_sources{};
    std::optional<std::pair<int, std::filesystem::path>> pending_load;
    std::optional<std::pair<int, std::vector<std::filesystem::path>>> pending_files;
    std::optional<std::pair<int, std::string>> pending_series;
    std::optional<std::string> status;
    std::optional<std::string> notice;
    std::optional<ActiveRegistration> registration;
    std::string gen_patient;
    std::string gen_folder;
    std::string testdata_folder;
    std::vector<PlanarWindow> planar_windows;
    std::vector<D3Window> d3_windows;
    // Rises with every change of structures (edits, loads, closes), never with a phase switch;
    // it enters every 3D structure key.
    std::uint64_t edit_generation = 0;
    // What the 3D views last saw of the model: a model change that is not a series switch moves
    // `edit_generation` on (d3_windows_ui).
    D3EditWatch d3_edit_watch;
    std::vector<std::uint8_t> stroke_mask;  // the region-grow preview, one byte per voxel
    std::vector<std::uint32_t> stroke_voxels;
    std::string models_dir_text;
    std::string archive_dir_text;
    std::vector<IsodoseLevel> isodose_levels;
    std::vector<std::string> modules_open;
    std::optional<std::string> settings_error;

    std::array<bool, kWorkspaces> open{true, false, false, false};
    int active_slot = 0;
    std::pair<float, float> window{40.0f, 400.0f};
    int dose_display = 0;
    // The user chose the dose display: a later load with a dose no longer switches it on.
    bool dose_display_chosen = false;
    std::array<bool, 8> module_switches{};
    bool pane_buttons = false;
    settings::Theme theme = settings::Theme::Dark;
    gfx::Backend graphics_backend = gfx::Backend::Automatic;
    std::optional<AdapterKind> adapter_kind;
    bool restore_modules = false;
    std::optional<int> view_focus;  // a pending view focus on a workspace
    int reg_pick = 0;
    int reg_view_mode = 0;
    bool sync_workspaces = true;  // "Sync the workspaces": cursor, slices, zoom and pan carry over
    bool show_crosshair = true;
    bool hand_mode = false;  // a left drag pans instead of placing the crosshair
    int pointer_workspace = 0;
    // The screen rectangle of every pane drawn so far, by workspace and kind (entries stay).
    struct PaneRect {
        int ws = 0;
        settings::PaneKind kind = settings::PaneKind::Axial;
        ImVec2 min{};
        ImVec2 max{};
    };
    std::vector<PaneRect> pane_rects;
    // The pane shown alone in the central area, by workspace and kind.
    std::optional<std::pair<int, settings::PaneKind>> maximised;
    // What the slice views draw (not saved): structure outlines, orientation labels and titles,
    // plan isocentres; the dose wash's opacity (0 to 1) and threshold (per cent of the reference).
    bool show_contours = true;
    bool show_orientation_labels = true;
    bool show_isocenters = true;
    float dose_opacity = 0.45f;
    float dose_threshold = 15.0f;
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
    // The screen rectangle of each workspace's row in this frame (none when not drawn).
    std::array<std::optional<std::pair<ImVec2, ImVec2>>, kWorkspaces> row_rects{};
    std::uint64_t reg_revision = 0;
    std::uint64_t model_revision = 0;
    // Each workspace's study revision, the tokens of the jobs started for a workspace.
    StudyRevisions study_revisions;
    std::uint64_t stroke_revision = 0;
    bool tree_panel_open = true;
    bool modules_panel_open = true;

    pick::Picker picker;
    // The dispatcher's own windows: the generator, the anonymiser and the save-image window.
    dispatch::Dialogs dialogs;
    float home_height = 0.0f;
    double archive_check_time = -std::numeric_limits<double>::infinity();
    bool archive_has_patients = false;
    bool show_generator = false;
    bool show_anonymize = false;
    bool show_testdata = false;
    bool show_models = false;
    bool show_pacs = false;
    // Screen rectangles (min x, min y, max x, max y) of named items drawn in the last frame, for
    // scripted clicks.
    std::map<std::string, std::array<float, 4>> item_rects;

    // The panels shown in the last frame, by identifier, in drawing order (the harness reads it).
    std::vector<std::string> drawn_panels;
    // Heights of content-sized panels measured in the previous frame.
    std::map<std::string, float> panel_heights;
    // Widths and slide state of the collapsible side panels.
    std::map<std::string, panels::SideState> panel_sides;
    // Menu requests a script adds to the next frame's own (the headless harness).
    std::optional<MenuRequests> scripted_menu;
    // The export, archive and test-data windows and their jobs.
    windows::State windows;

    // ---- edits recorded during the frame and applied at its end ----
    std::optional<TreeAction> tree_action;
    std::optional<SetAction> set_action;
    std::optional<ObjectRemoval> object_removal;
    std::optional<ItemAction> item_action;
    // The last click on a structure or segment tick box (its container and row): the anchor of
    // Shift-click ranges, replaced by every such click, never cleared.
    std::optional<std::pair<SetRef, std::size_t>> last_tick;
    // The jobs that fill a workspace's segmentations (auto-segmentation "🔬", prompt segmentation
    // "💬", slice propagation "⏩", body contour "👤", combine "∪", structure motion "📈"): whoever
    // starts one lists its progress here; the segmentation section shows the first still running
    // and cancels it. An entry whose progress is gone has ended.
    struct SegmentJob {
        int ws = 0;
        std::string icon;
        std::weak_ptr<progress::Progress> progress;
    };
    std::vector<SegmentJob> segment_jobs;
    std::optional<FourDAction> fourd_action;
    std::optional<rename::RenameDialog> rename;
    std::optional<rename::RenameTarget> rename_request;
    std::optional<rename::RenameTarget> tree_focus;
    std::vector<std::pair<int, std::string>> picked_rows;  // ticked series: (workspace, Series Instance UID)
    std::optional<std::pair<PhasesCopy, Job<Result<std::vector<workflow::group::PhaseCopy>>>>> phases_copy;
    // Drawing tools: 0 none; 1 Paint, 2 Erase, 3 Grow; 4 Polygon, 5 Spline, 6 Free, 7 Nudge, 8 Brush,
    // 9 Live wire.
    int seg_tool = 0;
    float brush_radius = 5.0f;  // mm, 0.5 to 80
    segmentation::GrowState grow;
    bool grow_drag = false;  // a region-grow drag runs in a view
    std::optional<std::vector<std::array<double, 3>>> draw_stroke;
    std::vector<RoiSnapshot> roi_undo;
    // Playback runs, the 4D phase caches and the image-information reports.
    playback::Modules playback;
    // The structure editor and the drawing session of the slice views.
    editor::StructTools struct_tools;
    // ---- the tool bar and the Settings menu ----
    // The window preset chosen last, while the display window still equals it.
    std::optional<std::size_t> ct_preset;
    // The drawing tools are unfolded on the tool bar.
    bool tools_open = false;
    // The backend the renderer of this run uses, when the window layer knows it.
    std::optional<gfx::Backend> active_backend;
    // The DVH window: its state (kept once made), its open flag and its one job slot.
    std::optional<dvh_win::DvhDialog> dvh_dialog;
    bool dvh_open = false;
    std::optional<Job<dvh_win::DvhDone>> dvh_job;
    // The Dose estimation section's state and its one job slot.
    dose_est::DoseEst dose_est;
    std::optional<Job<std::vector<dose_est::DoseRow>>> dose_table_job;
    // The Structure details and Structure comparison windows, open while set.
    std::optional<stats_win::StatsDialog> stats_dialog;
    std::optional<compare_win::CompareDialog> compare_dialog;
    // The DRR window (open while set) and its render job.
    std::optional<drr_win::DrrDialog> drr_dialog;
    std::optional<drr_win::DrrJob> drr_job;
    // The data tree's registration objects: whether their matrices are inverted before they are
    // read or applied (one switch for every row; not saved).
    bool reg_object_invert = false;
    // The module panel's memory of unfolded sections and the Image simulation section.
    modules::State modules_ui;
    // The image-registration module: picks, settings and its two job slots.
    reg::RegModule reg;
    // The structure-propagation module: its dialog, its job slot and the last group registration.
    reg::PropModule prop;
    // The structure auto tools: their workspace, forms, jobs and the pending organ result.
    auto_tools::AutoTools auto_tools;
    // The Transfer by relationship window (open while set) and its typed matrix, which outlives it.
    std::optional<transfer_win::TransferDialog> transfer;
    transfer_win::TransferMatrix transfer_matrix;

private:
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

// The last 10 characters (Unicode scalar values) of a longer text; a shorter text whole.
std::string tail(std::string_view text);

// The study workspace `ws` holds; nothing for an empty workspace or an index outside 0 to 3.
const loader::LoadedStudy* study_of(const ViewerApp& app, int ws);

}  // namespace qrv::app
