// Orbiting the 3D view in a real GLFW + OpenGL window (run it under Xvfb with llvmpipe;
// bench/app/d3_orbit.py does): ten spheres in one set, the scene filling a 1680 × 940 window as
// the maximised pane does, the camera turning every frame, at 100,000 triangles a sphere (1M in
// all) and at 10,000 (100k in all). The peer in the same run and the same window: the same
// triangles in a vertex buffer, drawn by an OpenGL 3.3 program with a depth buffer and the same
// head-light, turning every frame.
//
//   bench_d3_orbit [FRAMES]
//
// Prints "name value" lines, median milliseconds a frame: orbit_{1m,100k} (whole frame),
// orbit_cpu_{1m,100k} (the scene's build and hand-over to the painter alone), peer_{1m,100k};
// triangles_{1m,100k}, the triangles drawn.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "app/d3/scene.hpp"
#include "app/d3/state.hpp"
#include "support/gl_window.hpp"

namespace {

using namespace qrv;
using Clock = std::chrono::steady_clock;

// The window is opened at this size, the scene widget fills it, and the peer derives its scale
// from it, so both paths cover the same pixels.
constexpr int kWidth = 1680, kHeight = 940;

// A latitude-longitude sphere of about `triangles` triangles.
mesh3d::RoiMesh sphere(std::size_t index, std::array<float, 3> c, float r, std::size_t triangles,
                       std::array<std::uint8_t, 3> color) {
    // Splits the request into rings and segments with segs about 1.25 times rings. For 100,000:
    // rings = sqrt(40,000) = 200, segs = 100,000 / 400 = 250, giving 2 × 200 × 250 = 100,000
    // triangles. For 10,000 the rounding down gives 63 × 79, so 9,954. The count asked for must be
    // at least 3, or rings becomes 0 and the next line divides by it.
    const auto rings = static_cast<std::size_t>(std::sqrt(double(triangles) / 2.5));
    const std::size_t segs = std::max<std::size_t>(3, triangles / (2 * rings));
    mesh3d::RoiMesh m;
    m.roi_index = index;
    m.color = color;
    // One more row of vertices than rings, because both poles get a full row of segs vertices. All
    // vertices of a pole row share one position.
    for (std::size_t i = 0; i <= rings; ++i) {
        const double th = std::numbers::pi * double(i) / double(rings);
        for (std::size_t j = 0; j < segs; ++j) {
            const double ph = 2 * std::numbers::pi * double(j) / double(segs);
            const std::array<float, 3> n{float(std::sin(th) * std::cos(ph)), float(std::sin(th) * std::sin(ph)),
                                         float(std::cos(th))};
            m.normals.push_back(n);
            m.positions.push_back({c[0] + r * n[0], c[1] + r * n[1], c[2] + r * n[2]});
        }
    }
    // The modulo closes the sphere: with 250 segments, column 250 maps back to column 0, so no
    // duplicate seam column is stored.
    const auto at = [&](std::size_t i, std::size_t j) { return static_cast<std::uint32_t>(i * segs + j % segs); };
    // Each cell gives two triangles. In the first and last ring one of the two has no area, as two
    // of its corners lie on the pole; these still count in the triangle figures.
    for (std::size_t i = 0; i < rings; ++i)
        for (std::size_t j = 0; j < segs; ++j) {
            m.triangles.push_back({at(i, j), at(i + 1, j), at(i + 1, j + 1)});
            m.triangles.push_back({at(i, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    return m;
}

// `per` is the triangle count of one sphere, so the set holds about ten times that.
std::vector<mesh3d::RoiMesh> ten_spheres(std::size_t per) {
    std::vector<mesh3d::RoiMesh> out;
    for (std::size_t k = 0; k < 10; ++k) {
        // 0.6283 rad is a tenth of a turn. The spheres climb a helix of radius 60 from z = -36 to
        // z = 36. Neighbouring centres lie about 38 apart while two radii make 44, so consecutive
        // spheres cut into each other and the depth order matters.
        const float a = float(k) * 0.6283f;
        out.push_back(sphere(k, {60.0f * std::cos(a), 60.0f * std::sin(a), float(k) * 8.0f - 36.0f}, 22.0f, per,
                             {static_cast<std::uint8_t>(40 + 20 * k), static_cast<std::uint8_t>(200 - 15 * k), 180}));
    }
    return out;
}

// Gives the real total after the rounding in sphere(): 1,000,000 for the large set and 99,540 for
// the small one.
std::size_t triangle_count(const std::vector<mesh3d::RoiMesh>& l) {
    std::size_t n = 0;
    for (const auto& m : l) n += m.triangles.size();
    return n;
}

// Takes a copy, so sorting leaves the caller's samples in their order. An even count yields the
// upper of the two middle values: {1, 2, 3, 4} gives 3. An empty list gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The viewer's path: the 3D scene widget over the whole window, turning 0.01 rad a frame.
void orbit(bench::GlBenchWindow& window, const std::vector<mesh3d::RoiMesh>& meshes, int frames, double& frame_ms,
           double& cpu_ms) {
    app::D3Window w;
    w.meshes = std::make_shared<const app::D3Window::Meshes>(meshes);
    w.mesh_generation = 1;
    // Without a fitted sphere the camera keeps the one it was constructed with.
    if (const auto s = app::d3::fit_sphere(meshes)) w.camera.sphere = *s;
    // One entry per mesh in mesh order, so entry k belongs to the sphere with roi_index k.
    std::vector<scene3d::RoiEntry> rois;
    for (const auto& m : meshes) rois.push_back({"S", m.color});
    app::d3::SceneInputs in;
    in.rois = rois;
    std::vector<double> cpu;
    const auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(float(kWidth), float(kHeight)));
        ImGui::Begin("pane", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
        // The angle changes before the scene is built, so no measured frame repeats the view of
        // the one before.
        w.camera.yaw += 0.01f;
        // Only the d3_scene call lies between the two clock readings. The rasterising and the
        // buffer swap fall into the whole-frame time that window.frame returns.
        const auto t = Clock::now();
        app::d3::d3_scene(w, ImVec2(0, 0), ImVec2(float(kWidth), float(kHeight)), in);
        cpu.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        ImGui::End();
    };
    // Ten warm-up frames take first-use costs out of the figures. Their CPU samples are dropped as
    // well, so both medians cover the same frames.
    for (int i = 0; i < 10; ++i) window.frame(draw);
    cpu.clear();
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) ms.push_back(window.frame(draw));
    frame_ms = median(ms);
    cpu_ms = median(cpu);
}

GLuint shader(GLenum kind, const char* src) {
    const GLuint s = glCreateShader(kind);
    // The null length array tells GL that the source ends at its terminating zero.
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) std::fputs("shader did not compile\n", stderr);
    return s;
}

// The peer: the same triangles from a vertex buffer, orthographic, depth-tested, head-light
// shaded in the vertex shader, turning 0.01 rad a frame. Drawn from a draw-list callback, so the
// same window's frame loop (clear, draw, swap, finish) runs around it.
struct Peer {
    // Call load() once, then draw() as often as needed, then release(), all while the window's GL
    // context is current, since these handles belong to it.
    GLuint program = 0, vao = 0, vbo = 0, ebo = 0;
    GLsizei indices = 0;
    // Minus one is the location that GL's uniform calls silently ignore; load() replaces it.
    GLint u_yaw = -1, u_scale = -1, u_centre = -1;
    // `scale` is in pixels per scene unit; draw() turns it into clip space.
    float yaw = 0.0f, scale = 1.0f;
    std::array<float, 3> centre{};

    void load(const std::vector<mesh3d::RoiMesh>& meshes) {
        // The shader turns the scene about z and uses the horizontal axis pointing away from the
        // viewer as depth. Dividing by 1000 keeps it inside the clip range: a point 80 units from
        // the centre gets 0.08. The light follows the viewer, so brightness runs from 0.3 for a
        // normal seen edge-on to 1.0 for one along the view, and abs() lights both directions
        // alike.
        const char* vs = R"(#version 330 core
layout(location = 0) in vec3 p;
layout(location = 1) in vec3 n;
layout(location = 2) in vec3 c;
uniform float yaw;
uniform vec2 scale;
uniform vec3 centre;
out vec3 col;
void main() {
    vec3 d = p - centre;
    float cy = cos(yaw), sy = sin(yaw);
    float x = cy * d.x - sy * d.y;
    float depth = sy * d.x + cy * d.y;
    gl_Position = vec4(x * scale.x, d.z * scale.y, depth / 1000.0, 1.0);
    col = c * (abs(n.x * sy + n.y * cy) * 0.7 + 0.3);
})";
        const char* fs = R"(#version 330 core
in vec3 col;
out vec4 frag;
void main() { frag = vec4(col, 1.0); })";
        program = glCreateProgram();
        glAttachShader(program, shader(GL_VERTEX_SHADER, vs));
        glAttachShader(program, shader(GL_FRAGMENT_SHADER, fs));
        glLinkProgram(program);
        u_yaw = glGetUniformLocation(program, "yaw");
        u_scale = glGetUniformLocation(program, "scale");
        u_centre = glGetUniformLocation(program, "centre");
        // Nine floats per vertex, interleaved: position, normal, colour. The colour is repeated on
        // each vertex, so the whole set goes out in one draw call.
        std::vector<float> data;
        std::vector<std::uint32_t> idx;
        std::uint32_t base = 0;
        for (const auto& m : meshes) {
            for (std::size_t i = 0; i < m.positions.size(); ++i) {
                data.insert(data.end(), m.positions[i].begin(), m.positions[i].end());
                data.insert(data.end(), m.normals[i].begin(), m.normals[i].end());
                for (auto ch : m.color) data.push_back(float(ch) / 255.0f);
            }
            // Mesh indices start at 0 in each mesh, so they are shifted by the vertices already
            // stored. In the large set the second sphere starts at 50,250. `base` may move on only
            // after this mesh's triangles are copied.
            for (const auto& t : m.triangles)
                for (auto v : t) idx.push_back(v + base);
            base += static_cast<std::uint32_t>(m.positions.size());
        }
        indices = static_cast<GLsizei>(idx.size());
        glGenVertexArrays(1, &vao);
        // The vertex array must be bound first: it records the element buffer and the attribute
        // layout set below, which lets draw() bind this one object.
        glBindVertexArray(vao);
        glGenBuffers(1, &vbo);
        glBindBuffer(GL_ARRAY_BUFFER, vbo);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)), data.data(),
                     GL_STATIC_DRAW);
        glGenBuffers(1, &ebo);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(idx.size() * 4), idx.data(), GL_STATIC_DRAW);
        // Attributes 0, 1 and 2 match the shader's layout locations. They start 0, 12 and 24 bytes
        // into a 36-byte vertex.
        for (GLuint a = 0; a < 3; ++a) {
            glEnableVertexAttribArray(a);
            glVertexAttribPointer(a, 3, GL_FLOAT, GL_FALSE, 9 * sizeof(float),
                                  reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a * 3 * sizeof(float))));
        }
        glBindVertexArray(0);
    }
    void draw() const {
        // This runs in the middle of ImGui's own rendering, which blends, clips and ignores depth,
        // so each state the peer relies on is set here. Only depth is cleared; the colour already
        // in the window stays.
        glEnable(GL_DEPTH_TEST);
        glDisable(GL_BLEND);
        glDisable(GL_SCISSOR_TEST);
        glDepthFunc(GL_LESS);
        glClear(GL_DEPTH_BUFFER_BIT);
        glUseProgram(program);
        glUniform1f(u_yaw, yaw);
        // Clip space spans 2 units across the window, hence the factor 2 over the size. At 4.23
        // pixels per unit, a point 100 units to the side lands at 423 × 2 / 1680 = 0.50.
        glUniform2f(u_scale, scale * 2.0f / float(kWidth), scale * 2.0f / float(kHeight));
        glUniform3f(u_centre, centre[0], centre[1], centre[2]);
        glBindVertexArray(vao);
        // The null pointer is an offset of zero into the element buffer recorded in the vertex
        // array.
        glDrawElements(GL_TRIANGLES, indices, GL_UNSIGNED_INT, nullptr);
        glBindVertexArray(0);
        glDisable(GL_DEPTH_TEST);
    }
    // Peer has no destructor, so peer() calls this itself, after the last frame that can still
    // draw.
    void release() {
        glDeleteBuffers(1, &vbo);
        glDeleteBuffers(1, &ebo);
        glDeleteVertexArrays(1, &vao);
        glDeleteProgram(program);
    }
};

double peer(bench::GlBenchWindow& window, const std::vector<mesh3d::RoiMesh>& meshes, int frames) {
    Peer p;
    p.load(meshes);
    const auto s = app::d3::fit_sphere(meshes).value_or(std::array<float, 4>{0, 0, 0, 100});
    p.centre = {s[0], s[1], s[2]};
    // The sphere's radius takes 45% of the shorter window side, so the set spans 90% of it. A
    // radius of 100 gives 0.45 × 940 / 100 = 4.23 pixels per unit.
    p.scale = 0.45f * float(std::min(kWidth, kHeight)) / s[3];
    const auto draw = [&] {
        p.yaw += 0.01f;
        // ImGui runs the callback when it renders the draw list, after this lambda has returned.
        // The lambda passed here captures nothing, as ImGui takes a plain function pointer, and
        // gets at p through the user data; p therefore has to outlive the frame.
        ImGui::GetBackgroundDrawList()->AddCallback(
            [](const ImDrawList*, const ImDrawCmd* cmd) { static_cast<const Peer*>(cmd->UserCallbackData)->draw(); },
            &p);
        // This special callback makes the ImGui backend set up its own render state again, since
        // the peer has changed the program, blending and scissor test.
        ImGui::GetBackgroundDrawList()->AddCallback(ImDrawCallback_ResetRenderState, nullptr);
    };
    const double ms = window.median_frames(frames, draw);
    p.release();
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number reads as 0 and is raised to 10 frames.
    const int frames = argc > 1 ? std::clamp(std::atoi(argv[1]), 10, 10000) : 60;
    bench::GlBenchWindow window;
    if (!window.open(kWidth, kHeight, "d3 orbit")) return 1;
    for (const auto& [name, per] : {std::pair{"1m", std::size_t(100000)}, std::pair{"100k", std::size_t(10000)}}) {
        const auto meshes = ten_spheres(per);
        double frame_ms = 0, cpu_ms = 0;
        orbit(window, meshes, frames, frame_ms, cpu_ms);
        const double peer_ms = peer(window, meshes, frames);
        std::printf("triangles_%s %zu\n", name, triangle_count(meshes));
        std::printf("orbit_%s %.3f\n", name, frame_ms);
        std::printf("orbit_cpu_%s %.3f\n", name, cpu_ms);
        std::printf("peer_%s %.3f\n", name, peer_ms);
        // Flushing after each size hands its figures to a reading script before the next size
        // starts.
        std::fflush(stdout);
    }
    return 0;
}
