// Cost of the structure-set and segmentation sections of the data tree in headless viewer frames
// (the qrv-ui harness), with their peers in the same run.
//
//   bench_tree_sets_frames [NX NY NZ]
//
// A workspace of 50 image series in 5 studies of 2 patients with two 10-phase 4D groups, plus 50
// structure sets of 20 structures and one segmentation series of 20 segments on the displayed
// lattice (512 × 512 × 300 unless given), every node open, the first set and the series active:
//   frame_sets_hidden / frame_sets_shown   median frame (ms), the tree hidden (F9) or shown
//   tree_added                             shown − hidden (ms)
//   tree_items                             tree rows and nodes drawn in a shown frame
//   segment_count_one                      counting one segment's voxels once (ms), for comparison
//                                          with the rows, which read each segment's kept count
// Every figure is printed as "name value".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <imgui.h>

#include "app/panels/layout.hpp"
#include "app/tree/layout.hpp"
#include "qrv-ui/harness.hpp"
#include "support/timing.hpp"

namespace {

using namespace qrv;

loader::LoadedStudy workspace(std::array<std::size_t, 3> dims) {
    loader::LoadedStudy st;
    auto v = std::make_shared<volume::Volume>();
    v->dims = dims;
    v->spacing = {1.0, 1.0, 2.0};
    v->frame_of_reference_uid = "1.2.826.0.9";
    v->voxels.assign(dims[0] * dims[1] * dims[2], 0);
    st.volume = v;
    constexpr std::size_t n = 50;
    for (std::size_t i = 0; i < n; ++i) {
        loader::SeriesInfo s;
        const std::size_t study = i / 10;
        const std::size_t patient = study < 3 ? 0 : 1;
        s.series_instance_uid = fmt::format("1.2.826.0.1.{}.{}", study, i);
        s.study_instance_uid = fmt::format("1.2.826.0.2.{}", study);
        s.patient_id = fmt::format("PID{}", patient);
        s.patient_name = fmt::format("DOE^PATIENT{}", patient);
        s.study_description = fmt::format("Study {}", study);
        s.modality = i % 10 < 6 ? "CT" : "MR";
        s.description = fmt::format("Series {}", i);
        s.files.resize(100);
        st.series.push_back(std::move(s));
    }
    for (const std::size_t study : {std::size_t{0}, std::size_t{3}}) {
        fourd::FourDGroup g;
        g.name = fmt::format("4D {}", study);
        g.study_uid = st.series[study * 10].study_instance_uid;
        for (std::size_t k = 0; k < 10; ++k)
            g.members.push_back(fourd::Member{st.series[study * 10 + k].series_instance_uid, fmt::format("{}%", k * 10),
                                              float(k * 10), fourd::Role::Phase});
        st.fourd_groups.push_back(std::move(g));
    }
    st.active_series = 25;
    const auto& shown = st.series[st.active_series];
    for (std::size_t k = 0; k < 50; ++k) {
        rtstruct::StructureSet set;
        set.label = fmt::format("RS {}", k);
        set.sop_instance_uid = fmt::format("rs{}", k);
        set.study_instance_uid = shown.study_instance_uid;
        set.referenced_series_uid = shown.series_instance_uid;
        for (int r = 0; r < 20; ++r) {
            rtstruct::Roi roi;
            roi.name = fmt::format("Structure {}", r);
            roi.number = r + 1;
            roi.interpreted_type = r % 2 ? "ORGAN" : "PTV";
            rtstruct::Contour c;
            const double x = 10.0 + r;
            c.points = {{x, x, 0.0}, {x + 20, x, 0.0}, {x + 20, x + 20, 0.0}, {x, x + 20, 0.0}};
            roi.contours.push_back(std::move(c));
            set.rois.push_back(std::move(roi));
        }
        st.structure_sets.push_back(std::move(set));
    }
    auto seg = dicomseg::SegSeries::make("Segments", v->grid(), shown.series_instance_uid, shown.study_instance_uid);
    for (int g = 0; g < 20; ++g) {
        std::vector<std::uint8_t> mask(dims[0] * dims[1] * dims[2], 0);
        const std::size_t z = static_cast<std::size_t>(g) % dims[2];
        std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>(z * dims[0] * dims[1]), dims[0] * dims[1] / 4, 1);
        seg.segments.push_back(
            segmentation::Segmentation::from_mask(fmt::format("Segment {}", g), {10, 200, 10}, dims, std::move(mask)));
    }
    st.seg_series.push_back(std::move(seg));
    return st;
}

double frame_ms(ui::Harness& h, bool shown) {
    h.app().open.tree_panel_open = shown;
    for (int i = 0; i < 20; ++i) h.frame();  // the panel slides in or out
    return bench::median_ms(200, [&] { h.frame(); });
}

}  // namespace

int main(int argc, char** argv) {
    std::array<std::size_t, 3> dims{512, 512, 300};
    if (argc == 4)
        for (int i = 0; i < 3; ++i) dims[static_cast<std::size_t>(i)] = std::strtoul(argv[i + 1], nullptr, 10);
    if (dims[0] * dims[1] * dims[2] == 0) return 2;
    const auto home = std::filesystem::temp_directory_path() / fmt::format("bench_tree_sets_{}", ::getpid());
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", (home / "cfg").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    {
        ui::Harness h;
        ImGui::GetIO().DisplaySize = ImVec2(1680.0f, 40000.0f);  // every row on screen, so all are drawn
        h.start();
        app::ViewerApp& a = h.app();
        a.on_study_loaded(0, workspace(dims));
        a.model.slots[0].set = 0;
        a.model.slots[0].seg_series = 0;
        a.features.panel_sides["side"].width = 900.0f;
        for (int i = 0; i < 5; ++i) h.frame();
        const double hidden = frame_ms(h, false);
        const double shown = frame_ms(h, true);
        bench::figure("frame_sets_hidden", hidden);
        bench::figure("frame_sets_shown", shown);
        bench::figure("tree_added", shown - hidden);
        std::size_t items = 0, segment_rows = 0, roi_rows = 0;
        for (const auto& [name, r] : a.frame.item_rects) {
            items += name.starts_with("tree ");
            segment_rows += name.starts_with("tree A") && name.find(" seg name ") != std::string::npos;
            roi_rows += name.starts_with("tree A") && name.find(" roi name ") != std::string::npos;
        }
        std::printf("tree_items %zu\n", items);
        std::printf("segment_rows %zu\n", segment_rows);
        std::printf("structure_rows %zu\n", roi_rows);
        const auto& seg = a.model.slots[0].study->seg_series[0].segments[0];
        std::size_t count = 0;
        bench::figure("segment_count_one", bench::ms_of([&] {
                          const auto& m = seg.mask();
                          count = static_cast<std::size_t>(std::count(m.begin(), m.end(), std::uint8_t{1}));
                      }));
        if (count != seg.voxel_count()) std::printf("count mismatch %zu %zu\n", count, seg.voxel_count());
    }
    std::filesystem::remove_all(home);
    return 0;
}
