// Speed of the structure editor on a 512×512×300 CT (0.98 × 0.98 × 2.5 mm; a water disc with a
// bone ring and a spine on every slice): Insert's Create of 200–4000 HU with "keep the largest
// piece" and "fill cavities" against a numpy/scipy peer in the same run (threshold,
// `ndimage.label`, largest piece, hole filling per slice; python3 with Debian's python3-scipy,
// reported as skipped when missing), then Move, Scale and in-plane Rotate of the resulting
// 300-slice structure, each one undo step. Prints its figures; run it from build/release as
// bench_structedit_create.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <unistd.h>

#include "app/frame/contexts.hpp"
#include "app/structure/section/actions.hpp"
#include "app/structure/section/insert.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/viewer/viewer_app.hpp"
#include "base/par.hpp"
#include "qrv-ui/harness.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t kNx = 512, kNy = 512, kNz = 300;

std::shared_ptr<qrv::volume::Volume> make_ct() {
    auto v = std::make_shared<qrv::volume::Volume>();
    v->dims = {kNx, kNy, kNz};
    v->spacing = {0.9765625, 0.9765625, 2.5};
    v->frame_of_reference_uid = "1.2.826.0.1.3680043.8.498.1";
    v->voxels.resize(kNx * kNy * kNz);
    qrv::par::for_each_index(kNz, [&](std::size_t z) {
        for (std::size_t y = 0; y < kNy; ++y)
            for (std::size_t x = 0; x < kNx; ++x) {
                const double dx = double(x) - 256.0, dy = double(y) - 256.0;
                const double r = std::hypot(dx, dy);
                std::int16_t hu = r < 200.0 ? 20 : -1000;
                if (r > 150.0 && r < 165.0) hu = 900;                                      // a bone ring
                if (std::hypot(dx, dy - 100.0) < 18.0 + 4.0 * std::sin(double(z) * 0.1)) hu = 700;  // a spine
                if (std::hypot(dx - 60.0, dy + 40.0) < 6.0) hu = 1200;                  // a separate speck
                v->voxels[x + kNx * (y + kNy * z)] = static_cast<std::int16_t>(hu + int((x * 7 + y * 3 + z) % 11) - 5);
            }
    });
    v->update_range();
    return v;
}

void scipy_peer(const fs::path& raw, double ours_ms) {
    if (std::system("/usr/bin/python3 -c 'import scipy.ndimage' >/dev/null 2>&1") != 0) {
        fmt::print("numpy/scipy: skipped, /usr/bin/python3 has no scipy (Debian package python3-scipy)\n");
        return;
    }
    const std::string script = fmt::format(
        "import time, numpy as np, scipy.ndimage as nd\n"
        "v = np.fromfile('{}', dtype='<i2').reshape({}, {}, {})\n"
        "t = time.perf_counter()\n"
        "m = (v >= 200) & (v <= 4000)\n"
        "lab, n = nd.label(m)\n"
        "sizes = np.bincount(lab.ravel()); sizes[0] = 0\n"
        "m = lab == sizes.argmax()\n"
        "for k in range(m.shape[0]): m[k] = nd.binary_fill_holes(m[k])\n"
        "print(time.perf_counter() - t, int(m.sum()))\n",
        raw.string(), kNz, kNy, kNx);
    FILE* p = popen(fmt::format("/usr/bin/python3 -c \"{}\"", script).c_str(), "r");
    double s = -1;
    long long voxels = -1;
    if (p != nullptr) {
        if (std::fscanf(p, "%lf %lld", &s, &voxels) != 2) s = -1;
        pclose(p);
    }
    if (s < 0) {
        fmt::print("numpy/scipy: failed\n");
        return;
    }
    fmt::print("  numpy/scipy threshold, label, largest, fill {:9.1f} ms, {} voxels; ours is {:.2f}x its time\n",
               s * 1000.0, voxels, ours_ms / (s * 1000.0));
}

}  // namespace

int main() {
    const auto ct = make_ct();
    qrv::ui::Harness h;
    h.start();
    auto& app = h.app();
    app.model.slots[0].study.emplace();
    app.model.slots[0].study->volume = ct;
    app.model.slots[0].cursor = {256.0, 256.0, 150.0};
    auto& f = app.features.struct_tools.new_roi;
    f.keep_largest = true;
    f.fill_cavities = true;
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
        // Each run makes a new structure; the first set holds them all.
        t.push_back(
            qrv::bench::ms_of([&] { qrv::app::structedit::create_from_form(qrv::app::editor::editing(app), 0); }));
    }
    const double create = qrv::bench::median(t);
    fmt::print("Create 200-4000 HU, keep largest, fill cavities (512x512x300): {:.1f} ms\n  {}\n", create,
               f.message.value_or(app.model.status.value_or("?")));

    char tmpl[] = "/tmp/qrv-bench-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
        const fs::path raw = fs::path(tmpl) / "ct.raw";
        if (std::FILE* out = std::fopen(raw.c_str(), "wb")) {
            std::fwrite(ct->voxels.data(), sizeof(std::int16_t), ct->voxels.size(), out);
            std::fclose(out);
            scipy_peer(raw, create);
        }
        std::error_code ec;
        fs::remove_all(tmpl, ec);
    }

    using K = qrv::app::structedit::ContourAct;
    auto& tools = app.features.struct_tools;
    tools.shift_mm = {3.0f, -2.0f, 0.0f};
    tools.scale_pct = 101.0f;
    tools.rotate_deg = {0.0f, 0.0f, 5.0f};
    for (auto [name, kind] :
         {std::pair{"Move", K::Move}, std::pair{"Scale", K::Scale}, std::pair{"Rotate (in plane)", K::Rotate}}) {
        const double ms = qrv::bench::median_ms(
            5, [&] { qrv::app::structedit::apply_contour_act(qrv::app::editor::editing(app), 0, K{kind, false, {}}); });
        fmt::print("{} of the 300-slice structure: {:.1f} ms (target <= 50 ms)\n", name, ms);
    }
    return 0;
}
