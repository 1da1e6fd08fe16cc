// The data tree's object sections and the installation of a transform read from a file, in
// headless viewer frames (the qrv-ui harness).
//
//   bench_tree_objects
//
// apply_external_512x512x300_ms   median time (3 runs) of "Apply as B ▶ A" between two
//                                 512 × 512 × 300 CTs: deformation analysis, image overlap and
//                                 field sampling, all on the calling (GUI) thread
// sections_us                     median time (200 frames) to draw the dose, plan, dose display,
//                                 planar-image, registration, record and warning sections of the
//                                 phantom with every node open, measured around the section calls
// frame_ms                        median whole frame of the same viewer, for scale
// Every figure is printed as "name value".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>
#include <unistd.h>

#include "app/reg/external.hpp"
#include "app/tree/dose_section.hpp"
#include "app/tree/layout.hpp"
#include "app/tree/object_sections.hpp"
#include "app/tree/plan_section.hpp"
#include "qrv-ui/harness.hpp"
#include "rt/gen_test_data.hpp"

namespace {

using namespace qrv;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A 512 × 512 × 300 CT of 0.98 × 0.98 × 2 mm: air, an elliptic body of 40 HU with a denser core.
loader::LoadedStudy big_ct(double shift_x) {
    loader::LoadedStudy st;
    auto v = std::make_shared<volume::Volume>();
    v->dims = {512, 512, 300};
    v->spacing = {0.98, 0.98, 2.0};
    v->origin = {-250.0, -250.0, -300.0};
    v->frame_of_reference_uid = "1.2.3";
    v->voxels.resize(v->dims[0] * v->dims[1] * v->dims[2]);
    for (std::size_t k = 0; k < 300; ++k)
        for (std::size_t j = 0; j < 512; ++j)
            for (std::size_t i = 0; i < 512; ++i) {
                const double x = -250.0 + 0.98 * static_cast<double>(i) - shift_x;
                const double y = -250.0 + 0.98 * static_cast<double>(j);
                const double e = (x * x) / (180.0 * 180.0) + (y * y) / (120.0 * 120.0);
                const double c = (x * x + y * y) / (40.0 * 40.0);
                v->voxels[i + 512 * (j + 512 * k)] = static_cast<int16_t>(e > 1.0 ? -1000 : c < 1.0 ? 300 : 40);
            }
    v->min_value = -1000;
    v->max_value = 300;
    st.volume = v;
    loader::SeriesInfo s;
    s.series_instance_uid = fmt::format("9.{}", shift_x);
    s.modality = "CT";
    st.series.push_back(s);
    return st;
}

}  // namespace

int main() {
    const auto home = std::filesystem::temp_directory_path() / fmt::format("bench_tree_objects_{}", ::getpid());
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    {
        ui::Harness h;
        h.start();
        app::ViewerApp& a = h.app();
        a.model.open[1] = true;
        a.on_study_loaded(0, big_ct(0.0));
        a.on_study_loaded(1, big_ct(12.0));
        h.frame();
        std::vector<double> t;
        for (int r = 0; r < 3; ++r) {
            const auto rigid = registration::RigidTransform::make({0, 0, 0, 12.0, 0, 0}, {});
            const auto s = Clock::now();
            const auto done = app::reg::apply_external_transform_between(
                a, registration::Transform3::of_rigid(rigid, registration::Warp(registration::RigidOnly{})),
                registration::RegMethod::ElastixRigid, 0, 1);
            t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
            if (!done) std::printf("(apply refused)\n");
        }
        std::printf("apply_external_512x512x300_ms %.1f\n", median(t));
    }
    {
        const auto dir = home / "phantom";
        if (!gen_test_data::generate(dir, gen_test_data::GenParams{}, [](std::string_view) {})) return 1;
        ui::Harness h;
        ImGui::GetIO().DisplaySize = ImVec2(1680.0f, 40000.0f);
        h.start(dir);
        if (!h.settle()) return 1;
        app::ViewerApp& a = h.app();
        a.model.slots[0].study->warnings = {"one warning", "another warning"};
        // Every object node open (their nodes start closed).
        h.frame();
        for (const char* name : {"tree A dose 0 0", "tree A plans 0 0", "tree A dose display", "tree A planar",
                                 "tree A regobj", "tree A records", "tree A warnings"}) {
            const auto r = a.frame.item_rects.at(name);
            ImGui::GetIO().MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
            h.frame();
            ImGui::GetIO().MouseDown[0] = true;
            h.frame();
            ImGui::GetIO().MouseDown[0] = false;
            h.frame();
            ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
            h.frame();
        }
        // The same sections drawn once more per frame in a window of their own, timed alone.
        std::vector<double> sections;
        h.sections = [&](app::ViewerApp& v) {
            ImGui::Begin("bench_sections");
            const auto tree = app::tree::tree_layout(*v.model.slots[0].study);
            ImGuiStorage* storage = ImGui::GetStateStorage();
            auto open = [&](const std::string& key) {
                ImGui::PushID(key.c_str());
                storage->SetBool(ImGui::GetID("open"), true);
                ImGui::PopID();
            };
            for (std::size_t p = 0; p < tree.size(); ++p)
                for (std::size_t q = 0; q < tree[p].studies.size(); ++q) {
                    open(fmt::format("dose/0/{}/{}", p, q));
                    open(fmt::format("plans/0/{}/{}", p, q));
                }
            for (const char* key : {"dose_display/0", "planar/0", "regobj/0", "records/0", "warn/0"}) open(key);
            const auto s = Clock::now();
            for (std::size_t p = 0; p < tree.size(); ++p)
                for (std::size_t q = 0; q < tree[p].studies.size(); ++q) {
                    app::tree::dose_section(v, 0, p, q, tree[p].studies[q]);
                    app::tree::plan_section(v, 0, p, q, tree[p].studies[q]);
                }
            app::tree::workspace_object_sections(v, 0);
            sections.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
            ImGui::End();
        };
        std::vector<double> frames;
        for (int i = 0; i < 200; ++i) {
            const auto s = Clock::now();
            h.frame();
            frames.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
        }
        std::printf("sections_us %.1f\n", median(sections));
        std::printf("frame_ms %.3f\n", median(frames));
    }
    std::filesystem::remove_all(home);
    return 0;
}
