// The 3D view's software renderer: structure, segment, registered and isodose surfaces projected
// with an orthographic orbit camera, head-light shaded on both faces and sorted far to near, so a
// painter without a depth buffer draws them in the right order (transparency included). The
// result is a list of coloured painter vertices; `rasterize` composites it into pixels for checks
// and snapshots. What the painter is handed leaves out the triangles that colour no pixel and
// shares vertices within 16-bit chunks. Nothing here knows a GUI toolkit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry/volume.hpp"
#include "registration/field.hpp"
#include "render/mesh3d.hpp"
#include "rt/rtdose.hpp"

namespace qrv::scene3d {

inline constexpr float kPitchLimit = 1.55f;
inline constexpr float kZoomMin = 0.1f;
inline constexpr float kZoomMax = 40.0f;

// The orbit camera. At yaw 0 and pitch 0 the viewer looks along +y (from the patient's front),
// +x is on the screen's right and +z up.
struct Camera {
    float yaw = 0.0f;    // radians, about the head-foot axis
    float pitch = 0.0f;  // radians, within ±kPitchLimit
    float zoom = 1.0f;   // within kZoomMin to kZoomMax
    std::array<float, 2> pan{0.0f, 0.0f};                // offset of the scene centre, points
    std::array<float, 4> sphere{0.0f, 0.0f, 0.0f, 100.0f};  // target centre (mm) and radius (mm)
    bool pan_mode = false;
};

// A primary-button drag of (dx, dy) points: pans with `pan_mode`, else turns one hundredth of a
// radian per point (pitch clamped). Non-finite deltas change nothing.
void drag(Camera& camera, float dx, float dy);
// The wheel: `notches` (a line is one, a page ten, 40 points one; up is positive) and the
// multiplicative gesture factor: zoom × e^(0.12·notches) × factor, clamped. Non-finite or
// non-positive inputs change nothing.
void wheel(Camera& camera, float notches, float gesture = 1.0f);

// The rectangle drawn into, in points (x right, y down).
struct Rect {
    float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    float width() const { return x1 - x0; }
    float height() const { return y1 - y0; }
};

// Where a patient point lands: scale (points per mm), screen centre and the sphere centre.
struct Projection {
    float yaw = 0.0f, pitch = 0.0f;
    float scale = 1.0f;
    float sx = 0.0f, sy = 0.0f;  // screen centre
    float cx = 0.0f, cy = 0.0f, cz = 0.0f;

    static Projection of(const Camera& camera, const Rect& rect);
    // Screen x and y of a patient point.
    std::array<float, 2> screen(float x, float y, float z) const;
    // View depth: larger is farther.
    float depth(float x, float y, float z) const;
};

// |(nx sin yaw + ny cos yaw) cos pitch − nz sin pitch| × 0.7 + 0.3.
float head_light(const std::array<float, 3>& n, float yaw, float pitch);
// Blue → cyan → green → yellow → red over t in [0, 1] (clamped; NaN counts as 0).
std::array<std::uint8_t, 3> band_color(float t);
// The dose colour at a patient point, or grey (90, 90, 90) outside the grid.
std::array<std::uint8_t, 3> dose_color(const rtdose::DoseGrid& grid, float reference, const std::array<float, 3>& p);

// A painter vertex, laid out as the GUI painter's (position, texture coordinate, colour as
// R | G << 8 | B << 16 | A << 24). The colour is straight, not premultiplied.
struct Vertex {
    float x = 0.0f, y = 0.0f;
    float u = 0.0f, v = 0.0f;
    std::uint32_t col = 0;
};
constexpr std::uint32_t pack(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return std::uint32_t(r) | std::uint32_t(g) << 8 | std::uint32_t(b) << 16 | std::uint32_t(a) << 24;
}

using MeshList = std::shared_ptr<const std::vector<mesh3d::RoiMesh>>;

// Name and colour of one ROI of the active structure set.
struct RoiEntry {
    std::string name;
    std::array<std::uint8_t, 3> color{0, 0, 0};
};

// Everything that shapes the picture, read in the frame.
struct Scene {
    Rect rect;
    Camera camera;
    MeshList meshes;      // structures; none means "not meshed yet"
    MeshList seg_meshes;  // segments
    MeshList reg_meshes;  // the other workspace's structures through the registration
    MeshList iso_meshes;  // isodose shells; taken only with show_isodose
    bool show_isodose = false;
    std::uint64_t mesh_generation = 0, seg_key = 0, reg_key = 0, iso_key = 0;
    float surface_opacity = 1.0f, reg_opacity = 0.55f, iso_opacity = 0.35f;
    std::span<const std::pair<std::size_t, float>> roi_opacity;  // factor per ROI, absent = 1
    std::span<const bool> roi_visible;  // by ROI position; beyond the list counts as on
    std::span<const RoiEntry> rois;
    std::span<const std::uint8_t> segments;  // four bytes per segment: visible, r, g, b
    std::span<const bool> other_visible;     // the other workspace's switches
    const rtdose::DoseGrid* dose = nullptr;
    float reference_dose = 1.0f;
    bool dose_on_surface = false;
    float density = 1.0f;  // framebuffer pixels a point
};

// What a scene shows when not the surfaces.
enum class Content { Nothing, NoSurfaces, Surfaces };
Content content(const Scene& scene);

// The most triangles in one chunk of what the painter draws: their corners fit 16-bit indices
// even when no vertex is shared.
inline constexpr std::size_t kChunkTriangles = 65535 / 3;

// One chunk of what the painter draws: `vertices` vertices from `first_vertex` of the frame's
// `draw_vertices`, `indices` indices from `first_index` of its `draw_indices`, counted from the
// chunk's first vertex.
struct Chunk {
    std::size_t first_vertex = 0, vertices = 0, first_index = 0, indices = 0;
};

// Whether a painter triangle can colour a pixel of the rectangle: its corners are finite, its
// area is not zero, it reaches into the rectangle, and a pixel centre ((k + 0.5) ÷ density
// points, `density` pixels a point) lies in it or within 1/64 pixel of it. A triangle that fails
// colours nothing, so leaving it out keeps the picture.
bool shows(const Vertex& a, const Vertex& b, const Vertex& c, const Rect& rect, float density);

// The cached built scene of one 3D view.
struct Frame {
    std::optional<std::uint64_t> order_key;
    std::optional<std::uint64_t> picture_key;
    std::vector<std::array<std::uint32_t, 3>> triangles;  // indices into `vertices`
    std::vector<float> depth;                              // per vertex
    std::vector<std::uint64_t> sort_keys;                  // per triangle: depth part << 32 | index
    std::vector<Vertex> vertices;                          // shared vertices, surface by surface
    std::vector<std::uint32_t> indices;                    // far-to-near index list
    // `indices` unrolled into unshared vertices, three per triangle, far to near (for checks and
    // the software raster; the GUI is handed the draw chunks below).
    std::vector<Vertex> painter;
    // What the painter draws: the far-to-near triangles that show (see `shows`), in chunks of at
    // most kChunkTriangles, each with its distinct vertices once and 16-bit indices into them.
    std::vector<Vertex> draw_vertices;
    std::vector<std::uint16_t> draw_indices;
    std::vector<Chunk> draw_chunks;
    Rect rect;             // the rectangle and
    float density = 0.0f;  // the pixels a point the draw chunks were made for
    // Work space kept between builds, so a frame that has grown allocates nothing.
    std::vector<std::uint32_t> shown;       // order positions of the triangles that show
    std::vector<std::uint8_t> shows_flag;   // per triangle in order
    std::vector<std::size_t> block_shown;   // triangles shown per block of the order
    std::vector<std::uint32_t> sources;     // per chunk slot: the vertex it copies
    std::vector<std::uint64_t> stamps;      // per table and vertex: chunk serial << 16 | slot
    std::uint64_t serial = 0;               // the last chunk serial used
    std::vector<std::uint64_t> sort_scratch;
    std::vector<std::uint32_t> sort_counts;
};

// Which path a build took: nothing to draw, the cached picture, new vertices in the old order,
// or new vertices and a new depth order.
enum class Build { Empty, Cached, Vertices, Sorted };

std::uint64_t order_key(const Scene& scene);
std::uint64_t picture_key(const Scene& scene, std::uint64_t order);
// Brings the frame up to date with the scene: nothing when the picture key is unchanged, the
// vertices alone when only the picture changed, vertices and depth order otherwise.
Build build(Frame& frame, const Scene& scene);

// The painter's vertex chunks: [first, first + count) of `painter`, whole triangles, at most
// `limit` vertices each (65,535 for 16-bit indices; rounded down to a multiple of three).
std::vector<std::pair<std::size_t, std::size_t>> chunks(std::size_t vertices, std::size_t limit = 65535);

// "{} structure(s){}, {} triangles".
std::string summary(const Scene& scene, const Frame& frame);

// Deformation arrows of a field as the view draws them: node and tip on screen and the band
// colour of length ÷ the field's largest length (floored at 1e-6 mm).
struct Arrow {
    std::array<float, 2> from{}, to{};
    std::array<std::uint8_t, 3> color{};
};
struct Arrows {
    std::vector<Arrow> arrows;
    double max_mm = 1e-6;
};
Arrows arrows(const registration::dvf::VectorField& field, const Projection& projection);
// "{} field arrows · {} · max {:.1} mm".
std::string arrows_label(const Arrows& arrows, const std::string& method);

// 64-bit FNV-1a over texts, each followed by a zero byte; the offset basis for none.
std::uint64_t scene_id(std::span<const std::string> texts);
// The bounding sphere of a volume's voxel centres (radius at least 10 mm); (0, 0, 0, 100)
// without a volume of three non-zero dimensions.
std::array<float, 4> volume_sphere(const volume::Volume* volume);

// An RGBA image (straight alpha, opaque) of `width` × `height` pixels covering the rectangle:
// opaque black, then the painter triangles in their order, each blended over what lies below
// (src·a + dst·(1 − a)); a pixel belongs to a triangle when its centre does (top-left rule).
std::vector<std::uint8_t> rasterize(std::span<const Vertex> painter, const Rect& rect, int width, int height);

}  // namespace qrv::scene3d
