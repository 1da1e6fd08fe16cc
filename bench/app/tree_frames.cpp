// Cost of the data tree in headless viewer frames (the qrv-ui harness: real ViewerApp frames on a
// Dear ImGui context without a renderer), with its peers in the same run.
//
//   bench_tree_frames
//
// A workspace of 50 image series in 5 studies of 2 patients, 4 structure sets, 4 plans, 4 doses
// and two 10-phase 4D groups, every tree node open:
//   frame_tree_hidden_1ws / frame_tree_shown_1ws   median frame (ms), the tree hidden (F9) or shown
//   frame_tree_hidden_4ws / frame_tree_shown_4ws   the same with four such workspaces
//   tree_items_1ws, tree_items_4ws                 tree rows and nodes drawn in a shown frame
// Then, per call (µs), for 50, 500 and 5,000 series of the same shape:
//   tree_layout_N, tree_level_of_series_N, tree_level_of_study_N
//   peer_pass_N        one pass over the series putting each study UID into a hash set
// Every figure is printed as "name value".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/tree/layout.hpp"
#include "app/tree/levels.hpp"
#include "qrv-ui/harness.hpp"

namespace {

using namespace qrv;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// n series (a multiple of 10): 2 patients, n / 10 studies of 10 series each, two 10-phase 4D
// groups (the first study of each patient), 4 structure sets, plans and doses chained.
loader::LoadedStudy workspace(std::size_t n) {
    loader::LoadedStudy st;
    auto v = std::make_shared<volume::Volume>();
    v->dims = {16, 16, 8};
    v->spacing = {2.0, 2.0, 2.0};
    v->voxels.assign(16 * 16 * 8, 0);
    st.volume = v;
    const std::size_t studies = n / 10;
    for (std::size_t i = 0; i < n; ++i) {
        loader::SeriesInfo s;
        const std::size_t study = i / 10;
        const std::size_t patient = study < (studies + 1) / 2 ? 0 : 1;
        s.series_instance_uid = fmt::format("1.2.826.0.1.{}.{}", study, i);
        s.study_instance_uid = fmt::format("1.2.826.0.2.{}", study);
        s.patient_id = fmt::format("PID{}", patient);
        s.patient_name = fmt::format("DOE^PATIENT{}", patient);
        s.study_description = fmt::format("Study {}", study);
        s.study_date = "20240131";
        s.modality = i % 10 < 6 ? "CT" : (i % 10 < 8 ? "MR" : "PT");
        s.description = fmt::format("Series {}", i % 10 < 6 ? i % 3 : i);
        s.files.resize(100);
        st.series.push_back(std::move(s));
    }
    for (const std::size_t study : {std::size_t{0}, (studies + 1) / 2}) {
        fourd::FourDGroup g;
        g.name = fmt::format("4D {}", study);
        g.study_uid = st.series[study * 10].study_instance_uid;
        for (std::size_t k = 0; k < 10; ++k)
            g.members.push_back(fourd::Member{st.series[study * 10 + k].series_instance_uid, fmt::format("{}%", k * 10),
                                              float(k * 10), fourd::Role::Phase});
        st.fourd_groups.push_back(std::move(g));
    }
    for (std::size_t k = 0; k < 4; ++k) {
        rtstruct::StructureSet set;
        set.label = fmt::format("RS {}", k);
        set.sop_instance_uid = fmt::format("rs{}", k);
        set.study_instance_uid = st.series[(k + 1) * 10 % n].study_instance_uid;
        set.referenced_series_uid = st.series[(k + 1) * 10 % n].series_instance_uid;
        st.structure_sets.push_back(std::move(set));
        rtplan::PlanInfo plan;
        plan.label = fmt::format("Plan {}", k);
        plan.sop_instance_uid = fmt::format("pl{}", k);
        plan.study_instance_uid = st.structure_sets.back().study_instance_uid;
        plan.referenced_structure_set_uid = fmt::format("rs{}", k);
        st.plans.push_back(std::move(plan));
        rtdose::DoseGrid dose;
        dose.sop_instance_uid = fmt::format("rd{}", k);
        dose.study_instance_uid = st.plans.back().study_instance_uid;
        dose.referenced_plan_uid = fmt::format("pl{}", k);
        st.doses.push_back(std::move(dose));
    }
    st.active_series = 25;
    return st;
}

template <class F>
double per_call_us(F&& f) {
    int reps = 1;
    for (;;) {
        const auto t = Clock::now();
        for (int i = 0; i < reps; ++i) f();
        const double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
        if (us > 200000.0) return us / reps;
        reps *= 2;
    }
}

// Clicks a rectangle of the last frame with the primary button.
void click(ui::Harness& h, const std::array<float, 4>& r) {
    ImGui::GetIO().MousePos = ImVec2((r[0] + r[2]) / 2, (r[1] + r[3]) / 2);
    h.frame();
    ImGui::GetIO().MouseDown[0] = true;
    h.frame();
    ImGui::GetIO().MouseDown[0] = false;
    h.frame();
    ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
}

// Opens every modality and 4D node that is closed (its first row not drawn).
void open_every_node(ui::Harness& h, int ws) {
    const char letter = static_cast<char>('A' + ws);
    const auto& st = *h.app().model.slots[static_cast<std::size_t>(ws)].study;
    const auto tree = app::tree::tree_layout(st);
    h.frame();
    for (std::size_t p = 0; p < tree.size(); ++p)
        for (std::size_t s = 0; s < tree[p].studies.size(); ++s) {
            const auto& node = tree[p].studies[s];
            for (std::size_t g = 0; g < node.modalities.size(); ++g)
                if (!h.app().frame.item_rects.count(
                        fmt::format("tree {} series {}", letter, node.modalities[g].second[0])))
                    click(h, h.app().frame.item_rects.at(fmt::format("tree {} mod {} {} {}", letter, p, s, g)));
            for (const std::size_t g : node.fourd_groups)
                if (!h.app().frame.item_rects.count(fmt::format("tree {} member {} 0", letter, g)))
                    click(h, h.app().frame.item_rects.at(fmt::format("tree {} fourd {}", letter, g)));
        }
}

double frame_ms(ui::Harness& h, bool shown) {
    h.app().open.tree_panel_open = shown;
    for (int i = 0; i < 20; ++i) h.frame();  // the panel slides in or out
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) {
        const auto s = Clock::now();
        h.frame();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
    }
    return median(t);
}

// Tree rows and nodes drawn in the last frame.
std::size_t tree_items(const ui::Harness& h) {
    std::size_t n = 0;
    for (const auto& [name, r] : const_cast<ui::Harness&>(h).app().frame.item_rects) n += name.starts_with("tree ");
    return n;
}

}  // namespace

int main() {
    const auto home = std::filesystem::temp_directory_path() / fmt::format("bench_tree_{}", ::getpid());
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    {
        ui::Harness h;
        ImGui::GetIO().DisplaySize = ImVec2(1680.0f, 40000.0f);  // every row on screen, so all are drawn
        h.start();
        app::ViewerApp& a = h.app();
        a.on_study_loaded(0, workspace(50));
        h.frame();
        open_every_node(h, 0);
        std::printf("frame_tree_hidden_1ws %.3f\n", frame_ms(h, false));
        std::printf("frame_tree_shown_1ws %.3f\n", frame_ms(h, true));
        std::printf("tree_items_1ws %zu\n", tree_items(h));
        for (int ws = 1; ws < 4; ++ws) {
            a.model.open[static_cast<std::size_t>(ws)] = true;
            a.on_study_loaded(ws, workspace(50));
            h.frame();
            open_every_node(h, ws);
        }
        std::printf("frame_tree_hidden_4ws %.3f\n", frame_ms(h, false));
        std::printf("frame_tree_shown_4ws %.3f\n", frame_ms(h, true));
        std::printf("tree_items_4ws %zu\n", tree_items(h));
        std::printf("panes_drawn %zu\n", a.frame.pane_rects.size());
    }
    for (const std::size_t n : {std::size_t{50}, std::size_t{500}, std::size_t{5000}}) {
        const loader::LoadedStudy st = workspace(n);
        std::size_t sink = 0;
        std::printf("tree_layout_%zu %.3f\n", n, per_call_us([&] { sink += app::tree::tree_layout(st).size(); }));
        const app::rename::RenameTarget last = app::rename::Series{0, n - 1};
        std::printf("tree_level_of_series_%zu %.3f\n", n,
                    per_call_us([&] { sink += app::tree::tree_level_of(st, 0, last).size(); }));
        const app::rename::RenameTarget study = app::rename::Study{0, st.series.back().study_instance_uid};
        std::printf("tree_level_of_study_%zu %.3f\n", n,
                    per_call_us([&] { sink += app::tree::tree_level_of(st, 0, study).size(); }));
        std::printf("peer_pass_%zu %.3f\n", n, per_call_us([&] {
                        std::unordered_set<std::string_view> keys;
                        for (const auto& s : st.series) keys.insert(s.study_instance_uid);
                        sink += keys.size();
                    }));
        if (sink == 0) std::printf("(nothing)\n");
    }
    std::filesystem::remove_all(home);
    return 0;
}
