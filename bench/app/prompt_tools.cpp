// Speed of the two prompt tools on the phantom with the committed stand-in networks (the published
// weights cannot be fetched here): the slice propagation preview of a box, then of the box moved on
// the same, already encoded slice (the target: at most 20 % of the first), and the prompt
// segmentation's box prompt with the refinement pass on and off and with the search pass skipped,
// next to the torch transcription of the same network on the same prepared volume at the same
// thread count (python3-torch; reported as absent when it cannot run). CPU figures; median of
// QRV_BENCH_RUNS runs (default 3).
// Usage: bench_prompt_tools [THREADS] (default: the pool's)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/autotools/medsam2_tool.hpp"
#include "app/autotools/segvol_tool.hpp"
#include "app/state/windows/state.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "medsam2/config.hpp"
#include "medsam2/engine.hpp"
#include "nn/cache.hpp"
#include "rt/gen_test_data.hpp"
#include "segvol/preprocess.hpp"
#include "study/loader.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using namespace qrv;

namespace {

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_prompt_tools: %s\n", m.c_str());
    std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().chain()));
    return std::move(*r);
}

}  // namespace

int run(int runs, int threads);

int main(int argc, char** argv) {
    const char* runs_env = std::getenv("QRV_BENCH_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 3;
    const int threads = argc > 1 ? std::max(1, std::atoi(argv[1])) : par::concurrency();
    return par::with_threads(threads, [&] { return run(runs, threads); });
}

int run(int runs, int threads) {
    const fs::path src(QRV_BENCH_SOURCE_DIR);
    const fs::path work = fs::temp_directory_path() / fmt::format("qrv-bench-prompt-{}", ::getpid());
    fs::remove_all(work);
    fs::create_directories(work / "models");
    if (!gen_test_data::generate(work / "phantom", {}, [](std::string_view) {})) die("phantom");
    progress::Quiet quiet;
    progress::Progress progress;
    auto loaded = must(loader::load_directory(work / "phantom", progress), "load the phantom");
    const std::shared_ptr<const volume::Volume> vol = loaded.volume;
    std::printf("phantom %zu x %zu x %zu, %d thread(s), median of %d\n", vol->dims[0], vol->dims[1], vol->dims[2],
                threads, runs);

    // ---- slice propagation: the first preview, then the moved box on the encoded slice ----
    const auto weights =
        must(nn::cache::convert_checkpoint(src / "tests/data/medsam2/standin.pt", work / "medsam2.safetensors",
                                           nn::cache::medsam2_spec(), quiet),
             "convert the MedSAM2 stand-in");
    const auto cfg = medsam2::config::scaled(4, 32);
    auto engine = must(medsam2::engine::Engine::load(weights, nn::device::DevicePref::Cpu, cfg), "load the engine");
    const auto stack = std::make_shared<const medsam2::preprocess::Prepared>(
        must(medsam2::preprocess::Prepared::prepare(*vol, -160.0f, 240.0f), "prepare the stack"));
    app::box_seg::Medsam2State m;
    const std::size_t slice = vol->dims[2] / 2;
    const float cx = static_cast<float>(vol->dims[0]) / 2.0f, cy = static_cast<float>(vol->dims[1]) / 2.0f;
    app::box_seg::BoxPrompt box;
    box.slice = slice;
    box.a = {cx - 15.0f, cy - 15.0f};
    box.b = {cx + 15.0f, cy + 15.0f};
    m.prompt = box;
    medsam2::infer::PropagateOptions options;
    std::vector<double> first, moved;
    for (int r = 0; r < runs; ++r) {
        engine->clear_cache();
        m.prompt = box;
        const auto p0 = app::box_seg::engine_prompt(m, *vol);
        first.push_back(bench::ms_of([&] {
            (void)must(engine->preview(*stack, p0->slice, medsam2::engine::PointsPrompt{p0->points}, options),
                       "preview");
        }));
        m.prompt->a[0] += 3.0f;
        m.prompt->b[1] -= 2.0f;
        const auto p1 = app::box_seg::engine_prompt(m, *vol);
        moved.push_back(bench::ms_of([&] {
            (void)must(engine->preview(*stack, p1->slice, medsam2::engine::PointsPrompt{p1->points}, options),
                       "preview");
        }));
    }
    const double f = bench::median(first), g = bench::median(moved);
    std::printf(
        "slice propagation preview (stand-in, %s): first %.1f ms, box moved on the encoded slice %.1f ms "
        "(%.0f %% of the first; target <= 20 %%)\n",
        engine->label().c_str(), f, g, 100.0 * g / f);

    // ---- prompt segmentation: a box over the whole foreground crop ----
    fs::create_directories(work / "models" / "segvol");
    fs::copy_file(src / "tests/data/segvol/net.safetensors", work / "models" / "segvol" / "segvol.safetensors");
    const auto prepared = must(segvol::preprocess::prepare(*vol), "prepare the SegVol volume");
    app::prompt_seg::SegVolRequest req;
    req.engine_dir = (work / "models" / "segvol").string();
    req.name = "bench";
    req.kind = app::prompt_seg::PromptKind::Box;
    req.half_extent_mm = 1000.0f;
    req.device = nn::device::DevicePref::Cpu;
    req.hub = "http://127.0.0.1:1";
    req.sizes.width = 48;
    req.sizes.vit_depth = 2;
    req.sizes.vit_heads = 12;
    req.sizes.vit_mlp = 192;
    req.sizes.decoder_heads = 8;
    req.sizes.decoder_mlp = 64;
    req.sizes.iou_hidden = 16;
    for (std::size_t k = 0; k < 3; ++k) {
        double c = static_cast<double>(prepared.crop_start[k] + prepared.dims[k] / 2);
        if (prepared.flips[k]) c = static_cast<double>(prepared.canonical_dims[k]) - 1.0 - c;
        req.crosshair_voxel[prepared.axes[k]] = c;
    }
    struct Case {
        const char* name;
        bool refine;
        bool skip;
    };
    nlohmann::json ours;
    for (const Case& c : {Case{"refinement on", true, false}, Case{"refinement off", false, false},
                          Case{"search pass skipped", true, true}}) {
        auto r = req;
        r.refine = c.refine;
        r.skip_search = c.skip;
        std::vector<double> t;
        std::size_t windows = 0;
        for (int i = 0; i < runs; ++i) {
            progress::Progress p;
            t.push_back(
                bench::ms_of([&] { windows = must(app::prompt_seg::run_segvol(vol, r, p), "SegVol run").windows; }));
        }
        std::printf(
            "prompt segmentation, box (stand-in), %s: %.1f ms (%zu refinement window(s), weights read and "
            "network built each run)\n",
            c.name, bench::median(t), windows);
    }
    const std::string peer =
        bench::run_command(fmt::format("OMP_NUM_THREADS={} /usr/bin/python3 {} {} {} 2>/dev/null", threads,
                                       (src / "bench/app/prompt_tools_torch.py").string(), threads, runs));
    if (peer.empty()) {
        std::printf("torch peer: not available (python3-torch did not run)\n");
    } else {
        const auto j = nlohmann::json::parse(peer, nullptr, false);
        if (j.is_discarded() || !j.contains("box_search_ms")) {
            std::printf("torch peer: unreadable answer\n");
        } else {
            std::printf(
                "torch peer (same stand-in, same prepared volume, refinement on): search pass %.1f ms, "
                "search pass skipped %.1f ms\n",
                j["box_search_ms"].get<double>(), j["box_skip_ms"].get<double>());
        }
    }
    fs::remove_all(work);
    return 0;
}
