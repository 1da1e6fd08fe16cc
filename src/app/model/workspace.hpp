// The viewer's model of its workspaces: the four study slots with their views and display caches,
// the planar windows, the loading job's values, the menu requests of one frame and the isodose
// table. Plain records, free of the GUI toolkit: the frames draw them, the model only holds them.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/model/job.hpp"
#include "app/platform/adapter.hpp"
#include "base/error.hpp"
#include "geometry/volume.hpp"
#include "masks/segmentation.hpp"
#include "registration/field.hpp"
#include "render/render.hpp"
#include "store/settings.hpp"
#include "study/loader.hpp"

namespace qrv::app {

inline constexpr int kWorkspaces = 4;
// "A" … "D".
char workspace_letter(int ws);

// The window layer's handle of a texture it made (its GUI toolkit's opaque texture pointer).
using TextureId = void*;

// A point or size on the screen, in the GUI's points.
struct Vec2 {
    float x = 0.0f;
    float y = 0.0f;
};

// A texture the shell made, with its size.
struct Texture {
    TextureId id{};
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

// The four workspaces A to D.
using Slots = std::array<StudySlot, kWorkspaces>;

// Which workspaces are open (A always counts).
using OpenFlags = std::array<bool, kWorkspaces>;

// The study workspace `ws` holds; nothing for an empty workspace or an index outside 0 to 3.
const loader::LoadedStudy* study_of(const Slots& slots, int ws);
// The open workspaces, A first, ascending.
std::vector<int> open_slots(const OpenFlags& open);
// Whether an open workspace shows a volume.
bool any_volume(const Slots& slots, const OpenFlags& open);
// The first open workspace that shows a volume; A when none does.
int first_volume_slot(const Slots& slots, const OpenFlags& open);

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
// The loading's slot in the job table.
inline constexpr JobKind kLoadKind{.rank = 10, .name = "Loading"};
inline constexpr JobSlot<LoadResult> kLoadJob{kLoadKind};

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

// A line of the isodose table: level in percent, colour RGBA, shown.
struct IsodoseLevel {
    float percent = 0.0f;
    std::array<std::uint8_t, 4> rgba{};
    bool shown = true;
};

// The last 10 characters (Unicode scalar values) of a longer text; a shorter text whole.
std::string tail(std::string_view text);

}  // namespace qrv::app
