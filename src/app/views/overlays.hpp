// What a slice view lays over its grey image: the fused image of a registered second image, the
// dose wash and isodose lines, segmentation masks, structure outlines, the registration's vector
// field, plan isocentres and the crosshair. The costly ones live in per-view caches that are
// rebuilt only when a 64-bit key of their inputs changes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/views/context.hpp"
#include "app/views/plane_geometry.hpp"

namespace qrv::app {
class Shell;
}  // namespace qrv::app

namespace qrv::app::views {

// A 64-bit mix of cache inputs; only equality of results matters.
class KeyHash {
public:
    KeyHash& add(std::uint64_t v);  // also std::size_t
    KeyHash& add(float v);
    KeyHash& add(double v);
    KeyHash& add(bool v) { return add(static_cast<std::uint64_t>(v)); }
    KeyHash& add(int v) { return add(static_cast<std::uint64_t>(static_cast<std::int64_t>(v))); }
    KeyHash& add(const void* p) { return add(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p))); }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0x6a09e667f3bcc909ull;
};

// Puts RGBA pixels into a view's texture: updated in place when it has the size, else made anew
// under `name` (an older one of another size is freed first).
void upload_texture(Shell& shell, std::optional<Texture>& texture, const std::string& name, int width, int height,
                    std::span<const render::Rgba> pixels);

// Joins the axis-parallel pieces of a structure's band outline that continue or overlap one another
// (the vertical edges of consecutive slices, say) into one segment each: the same lines in far
// fewer draw calls. The joined segments come first, sorted; the others follow in their order.
void join_band_segments(std::vector<render::PlaneSegment>& segments);

// The isodose segments of a dose plane (Gy, width × height): for every level that is on and whose
// dose (per cent / 100 × reference) is above 0, marching squares at that dose, tagged with the
// level's index in the list; levels in list order, run in parallel.
std::vector<IsoSegment> isodose_segments(std::span<const float> plane, std::size_t width, std::size_t height,
                                         std::span<const IsodoseLevel> levels, float reference);

// Chains isodose segments into lines, each run of segments of one level on its own, lines in the
// order of their first segments: every segment of non-zero length is two consecutive points of
// exactly one line (a closed line's last and first point included), and zero-length ones are left
// out. Ends join where they are bit-identical, as marching squares makes the point that two cells
// share; where more than two segments meet (a corner exactly at the level) a line goes on through
// any free one. A line closes where its chain comes back to its start, else it is extended both
// ways. `points` and `lines` are refilled, their storage kept.
void chain_isodose(std::span<const IsoSegment> segments, std::vector<std::array<float, 2>>& points,
                   std::vector<IsoLine>& lines);

// Thins a polyline in place and returns how many points it keeps: the first, the last and those
// where the line leaves a corridor of half-width `tolerance` around the straight piece from the last
// kept point (a piece also ends where the line turns back towards its start), so that every point
// dropped lies within `tolerance` of the piece that replaces it. Linear in the points, no allocation.
std::size_t thin_polyline(std::span<ImVec2> points, float tolerance);

// The factor from a volume's voxels to its real values (its value scale; 1 where that is not a
// positive number).
double value_scale_of(const volume::Volume& v);
// The one window of all workspaces (centre, width) in real values, the unit of the image it is
// kept for (HU for a CT): its numbers are kept in the stored values of the window workspace's
// image, or of workspace `ws`'s own image `own` when no other workspace holds the window.
std::pair<double, double> real_window(const Model& model, int ws, std::pair<float, float> window,
                                      const volume::Volume& own);

// The fused picture of one plane of `own` (slice `slice`, its voxels in `own_slice`, row-major as
// `Volume::extract_slice` gives them): every pixel's patient point goes through `transform`
// (`map`, or `unmap` when `inverse`), `other` is sampled there trilinearly, and with g and G the
// grey of the own voxel and of the sample (0 where the sample is missing) under `window` (centre,
// width in real values), applied to each image in its own unit (voxel × its value scale),
// m = clamp(g + α (G − g), 0, 255) for α = clamp(alpha, 0, 1); the pixel is (g, m, g, 255).
// Rows are filled in parallel.
std::vector<render::Rgba> fuse_plane(const volume::Volume& own, int plane, std::size_t slice,
                                     std::span<const int16_t> own_slice, const volume::Volume& other,
                                     const registration::Transform3& transform, bool inverse,
                                     std::pair<double, double> window, float alpha);

// The alpha of an isocentre marker `distance` slices from the displayed one: opaque within one
// slice, 80 beyond.
std::uint8_t isocentre_alpha(double distance);

// The colour of an arrow of the vector field for t = magnitude / largest magnitude: the ramp blue,
// cyan, green, yellow, red, channels truncated.
ImU32 field_ramp(double t, std::uint8_t alpha);

// Refreshes the dose, structure, segmentation and vector-field caches of view `view_index` of
// workspace `ws` (the volume is the workspace's displayed one).
void refresh_view_caches(const Viewing& ctx, Shell& shell, int ws, int view_index);

// Refreshes the fused image of the view when fusion applies to it; true when it applies.
bool refresh_fusion_cache(const Viewing& ctx, Shell& shell, int ws, int view_index);

// Whether the fused image replaces the grey image in this view this frame.
template <bool Const>
bool fusion_applies(const ViewingOf<Const>& ctx, int ws);

// Paints the overlays that lie under the labels, in order: the dose wash, the segmentation
// texture, isodose lines, structure outlines, the vector field, plan isocentres and the crosshair.
void paint_overlays(const Viewing& ctx, ImDrawList* dl, int ws, int view_index, const PlaneGeometry& g, ImVec2 pane_min,
                    ImVec2 pane_max);

}  // namespace qrv::app::views
