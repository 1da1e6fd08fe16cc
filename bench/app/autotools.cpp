// Speed of the structure auto tools' per-frame and filing work, on the viewer's own state without
// a window: the models window's rescan of an empty models folder, the organ form's per-frame cache
// checks (the three variants' state texts), and the filing of 117 organs as segments and
// structures ("both") from one label map on a 512×512 lattice (NZ slices, default 24; the masks
// are one byte per voxel each, so the slice count is kept small on a shared machine). The peer of
// the same run is the bare `mask_to_roi` of the same masks one after another. Prints one line per
// figure (median milliseconds).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/autotools/autotools.hpp"
#include "app/autotools/models_win.hpp"
#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/filing.hpp"
#include "app/viewer/viewer_app.hpp"
#include "support/timing.hpp"

namespace {

using namespace qrv;

std::shared_ptr<volume::Volume> ct(std::size_t nz) {
    auto v = std::make_shared<volume::Volume>();
    v->dims = {512, 512, nz};
    v->spacing = {0.8, 0.8, 2.0};
    v->frame_of_reference_uid = "1.2.3";
    v->voxels.assign(v->dims[0] * v->dims[1] * v->dims[2], 0);
    return v;
}

// 117 blobs side by side, each a disc stack in its own cell of a 11 × 11 layout.
std::vector<std::uint8_t> label_map(const volume::Volume& v) {
    std::vector<std::uint8_t> l(v.voxels.size(), 0);
    const std::size_t nx = v.dims[0], ny = v.dims[1], cell = nx / 11;
    for (std::size_t z = 0; z < v.dims[2]; ++z)
        for (std::size_t y = 0; y < ny; ++y)
            for (std::size_t x = 0; x < nx; ++x) {
                const std::size_t cx = x / cell, cy = y / cell, label = cy * 11 + cx + 1;
                if (cx >= 11 || cy >= 11 || label > 117) continue;
                const double dx = static_cast<double>(x % cell) - cell / 2.0,
                             dy = static_cast<double>(y % cell) - cell / 2.0;
                if (dx * dx + dy * dy < (cell / 2.5) * (cell / 2.5))
                    l[(z * ny + y) * nx + x] = static_cast<std::uint8_t>(label);
            }
    return l;
}

}  // namespace

int main() {
    const char* nz_env = std::getenv("NZ");
    const std::size_t nz = nz_env ? std::strtoul(nz_env, nullptr, 10) : 24;
    const auto tmp = std::filesystem::temp_directory_path() / "qrv_bench_autotools_models";
    std::filesystem::create_directories(tmp);
    bench::figure("models_rescan_ms", bench::median_ms(50, [&] { (void)app::models_win::model_scan(tmp); }));
    const autoseg::PartFlags parts{true, true, true, true, true};
    bench::figure("organ_form_cache_checks_ms", bench::median_ms(200, [&] {
                      for (auto v : {autoseg::Variant::Fast, autoseg::Variant::High, autoseg::Variant::Preview})
                          (void)app::auto_tools::variant_state(v, parts, tmp / "totalsegmentator");
                  }));

    const auto vol = ct(nz);
    const auto labels = label_map(*vol);
    std::vector<segmentation::LabelClass> classes;
    for (int i = 1; i <= 117; ++i)
        classes.push_back({static_cast<std::uint8_t>(i), "organ " + std::to_string(i), {200, 100, 50}});
    double peer = 0.0;
    {
        auto segs = segmentation::Segmentation::from_label_map_many(vol->dims, labels, classes);
        const auto grid = vol->grid();
        peer = bench::ms_of([&] {
            for (std::size_t i = 0; i < segs.size(); ++i) (void)segmentation::mask_to_roi(segs[i], grid, 1);
        });
    }
    std::vector<double> filing;
    for (int run = 0; run < 3; ++run) {
        app::ViewerApp a;
        auto& slot = a.model.slots[0];
        slot.study.emplace();
        slot.study->volume = vol;
        loader::SeriesInfo info;
        info.series_instance_uid = "1.1";
        slot.study->series.push_back(info);
        auto segs = segmentation::Segmentation::from_label_map_many(vol->dims, labels, classes);
        app::seg_engines::ToolOutput out;
        out.output = app::seg_engines::kBoth;
        filing.push_back(bench::ms_of([&] {
            (void)app::editor::land_masks(app::editor::editing(a), 0, out, "ORGAN", "Auto-segmentation",
                                          std::move(segs));
        }));
    }
    std::printf("lattice 512x512x%zu, 117 organs\n", nz);
    bench::figure("filing_117_organs_both_ms", bench::median(filing));
    bench::figure("peer_mask_to_roi_serial_ms", peer);
    std::filesystem::remove_all(tmp);
}
