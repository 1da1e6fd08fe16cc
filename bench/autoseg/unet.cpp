// The organ U-Net's CPU forward pass against torch on the same network and tile at the same
// thread counts: the published 6-stage shape (features 32…320, 25 classes) on a 128³ tile, the
// 5-stage 3 mm model's shape on a 112³ tile, and a 4-stage network (features 8…64) on a 64³
// tile. torch makes the random weights and times itself (python3-torch) in the same run; the
// machine's load average is printed before and after each shape. Each line gives the median and
// then every run's time, ours and torch's.
// Usage: bench_unet [SHAPES [THREADS [RUNS [busy|half]]]], e.g. bench_unet big,small 1,4,16 3 half
// (busy: the whole run, ours and torch's, beside one busy loop per core; half: beside busy loops
// on half the cores; the loops end by themselves within 20 minutes). At every round each thread
// count runs a pass of ours (on at most that many workers, fewer when the machine's idle CPUs are
// fewer: "ran on") and then one of torch's; the medians of the rounds are printed, with both
// engines' CPU time; torch's threads wait parked like ours, and a torch pass whose CPU time shows
// threads spinning (peer_check::waits) fails, with no ratio;
// (shapes big, big5, small, and fixture: the committed test network, without torch; thread counts
// comma-separated, the first one the base each line's "x one thread's time" compares with; targets: ours <= torch at
// one thread,
// <= 0.5 x torch at 16 threads or more, max |diff| <= 1e-4).
// QRV_BENCH_UNET_COLUMNS=1 also times the column-matrix pass (the path of networks oneDNN cannot
// run) in the same sitting; QRV_BENCH_UNET_LAYERS=1 prints the implementation of every layer.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "autoseg/config.hpp"
#include "autoseg/cpu.hpp"
#include "autoseg/net.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "nn/gemm_floor.hpp"
#include "nn/peer_blas.hpp"
#include "support/busy_load.hpp"
#include "support/command.hpp"
#include "support/main_guard.hpp"
#include "support/peer_process.hpp"
#include "support/timing.hpp"
#include "support/torch_passes.hpp"
#include "support/wait_policy_peer.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& m) {
    std::fprintf(stderr, "bench_unet: %s\n", m.c_str());
    std::exit(1);
}

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i <= text.size()) {
        const std::size_t j = std::min(text.find(',', i), text.size());
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// The process's peak resident memory so far, in MiB (VmHWM).
long peak_mib() {
    auto text = qrv::fsio::read_all("/proc/self/status");
    if (!text) return -1;
    const std::string s(text->begin(), text->end());
    const std::size_t at = s.find("VmHWM:");
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + 6) / 1024;
}

std::string load_average() {
    auto text = qrv::fsio::read_all("/proc/loadavg");
    if (!text) return "?";
    std::string s(text->begin(), text->end());
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

void bench(const std::string& which, const std::string& threads_list, int runs, const fs::path& work,
           const qrv::bench::PeerBlas& blas) {
    // "fixture": the committed test network (4 stages on a 6 x 12 x 16 tile, no torch needed), the
    // smallest network a run meets; it has no peer in the run.
    const bool fixture = which == "fixture";
    const fs::path dir =
        fixture ? fs::path(QRV_BENCH_SOURCE_DIR) / "tests" / "data" / "autoseg" / "unet" : work / which;
    const fs::path script = fs::path(QRV_BENCH_SOURCE_DIR) / "bench" / "autoseg" / "unet_torch.py";
    std::printf("%s: load average %s before\n", which.c_str(), load_average().c_str());
    std::optional<qrv::bench::PeerProcess> peer;
    nlohmann::json peer_info;
    if (!fixture) {
        if (!blas.torch) {
            std::printf("%s: skipped (torch makes this network's weights and is not installed)\n", which.c_str());
            return;
        }
        // torch runs on its own copy of oneDNN: its verbose log would land in the figures it prints.
        peer.emplace(fmt::format("{}env -u ONEDNN_VERBOSE -u DNNL_VERBOSE /usr/bin/python3 '{}' '{}' {}",
                                 qrv::bench::park_and_peer_prefix(), script.string(), dir.string(), which));
        const auto said = peer->line();
        if (!said) die("torch failed on the " + which + " network");
        peer_info = nlohmann::json::parse(*said, nullptr, false);
        if (!peer_info.is_object()) die("torch said " + *said);
    }

    qrv::progress::Quiet quiet;
    const auto convert = qrv::nn::cache::organ_spec(which);
    fs::create_directories(work / which);
    auto weights = qrv::nn::cache::convert_checkpoint(dir / "checkpoint_final.pth", work / which / "model.safetensors",
                                                      convert, quiet);
    if (!weights) die(weights.error().chain());
    auto text = qrv::fsio::read_all(dir / "plans.json");
    if (!text) die(text.error().chain());
    auto config = qrv::autoseg::ModelConfig::from_plans_json(*text);
    if (!config) die(config.error().chain());
    const auto tile_size = config->patch_size;
    auto net = qrv::autoseg::UNet::build(std::move(*config), *weights);
    if (!net) die(net.error().chain());
    const auto& c = net->config();
    const std::string shape = fmt::format("{} stages, features {}..{}, {} classes, {}^3", c.stages(),
                                          c.features.front(), c.features.back(), net->classes(), tile_size[0]);
    auto tile = qrv::fsio::read_all(dir / (fixture ? "tiles.bin" : "tile.bin"));
    auto ref = qrv::fsio::read_all(dir / "logits.bin");
    if (!tile || !ref) die("tile or logits unreadable");
    if (fixture) {  // the first of its tiles, and its logits
        const std::size_t voxels = tile_size[0] * tile_size[1] * tile_size[2];
        tile->resize(std::min(tile->size(), voxels * 4));
        ref->resize(std::min(ref->size(), voxels * 4 * net->classes()));
    }
    qrv::nn::tensor::Act in;
    in.channels = 1;
    in.d = tile_size[0];
    in.h = tile_size[1];
    in.w = tile_size[2];
    in.data.resize(tile->size() / 4);
    std::memcpy(in.data.data(), tile->data(), in.data.size() * 4);

    const bool columns = std::getenv("QRV_BENCH_UNET_COLUMNS") != nullptr;
    const float* r = reinterpret_cast<const float*>(ref->data());
    auto worst_diff = [&](const qrv::nn::tensor::Act& out) {
        if (out.data.size() != ref->size() / 4) die("logits of a different size than torch's");
        double worst = 0.0;
        for (std::size_t i = 0; i < out.data.size(); ++i)
            worst = std::max(worst, static_cast<double>(std::fabs(out.data[i] - r[i])));
        return worst;
    };
    auto runs_text = [](const std::vector<double>& times) {
        std::string text;
        // At most the first ten: the fixture is timed hundreds of times.
        for (std::size_t i = 0; i < std::min<std::size_t>(times.size(), 10); ++i)
            text += fmt::format("{}{:.4f}", text.empty() ? "" : " ", times[i]);
        return times.size() > 10 ? text + " …" : text;
    };
    const double macs = qrv::autoseg::cpu::multiply_adds(*net, tile_size);
    const auto counts = split(threads_list);
    // Per thread count: our passes' wall and CPU seconds, the workers they ran on, torch's passes.
    struct Row {
        int threads = 1, workers = 0;
        std::vector<double> ours, ours_cpu, columns;
        qrv::bench::TorchPasses torch;
    };
    std::vector<Row> rows;
    for (const std::string& t : counts) {
        Row row;
        row.threads = std::atoi(t.c_str());
        row.torch.threads = row.threads;
        rows.push_back(std::move(row));
    }
    qrv::nn::tensor::Act out, col_out;
    // A pass of ours on at most `threads` workers; the first at a thread count builds the
    // primitives and is not timed.
    auto pass = [&](Row& row, bool timed, auto&& forward, qrv::nn::tensor::Act& dst, std::vector<double>* times) {
        qrv::par::with_workers(row.threads, [&] {
            row.workers = qrv::par::concurrency();
            const double c0 = qrv::bench::process_cpu_s();
            const double ms = qrv::bench::ms_of([&] { dst = forward(); });
            if (!timed) return;
            times->push_back(ms / 1000.0);
            if (times == &row.ours) row.ours_cpu.push_back(qrv::bench::process_cpu_s() - c0);
        });
    };
    auto ours_pass = [&] { return net->forward_cpu(in); };
    auto columns_pass = [&] { return qrv::autoseg::cpu::forward_columns(*net, in); };
    for (Row& row : rows) {
        pass(row, false, ours_pass, out, nullptr);
        if (columns) pass(row, false, columns_pass, col_out, nullptr);
    }
    // Interleaved: at every round, each thread count in turn, a pass of ours and then one of
    // torch's, so that a busy spell of the machine falls on both and on every count alike.
    for (int round = 0; round < runs; ++round)
        for (Row& row : rows) {
            pass(row, true, ours_pass, out, &row.ours);
            if (columns) pass(row, true, columns_pass, col_out, &row.columns);
            if (peer && !row.torch.ask(*peer)) die("torch gave no time on the " + which + " network");
        }
    const double one_thread = qrv::bench::median(rows.front().ours);
    for (const Row& row : rows) {
        const int threads = row.threads;
        const double ours = qrv::bench::median(row.ours);
        const double target = threads >= 16 ? 0.5 : 1.0;
        // More threads must never be slower than the first count.
        const std::string against_one = fmt::format("{:.2f} x the first count's time", ours / one_thread);
        std::string torch_text = "torch not run", ratio = "no peer (the committed fixture)";
        if (!fixture) {
            const double torch_s = row.torch.median_wall();
            const auto check = qrv::bench::waits(row.torch, rows.front().torch);
            torch_text =
                fmt::format("torch {:.4f} s, CPU {:.3f} s ({})", torch_s, row.torch.median_pass().cpu_s, check.line);
            ratio = !check.ok     ? std::string("no ratio (torch failed its check)")
                    : blas.fair() ? fmt::format("ratio {:.2f} (target <= {:.1f}){}", ours / torch_s, target,
                                                blas.reference ? " [reference BLAS]" : "")
                                  : std::string("no ratio (torch on the reference BLAS)");
        }
        const double rate = qrv::bench::gemm_rate(threads);
        const double floor = 2.0 * macs / rate;
        std::printf(
            "        floor %.3f ms: %.3g multiply-adds at our GEMM's %.0f GFLOP/s on a 1024^3 product on %d "
            "thread%s; ours / floor %.2f\n",
            floor * 1e3, macs, rate / 1e9, threads, threads == 1 ? "" : "s", floor > 0 ? ours / floor : 0.0);
        std::printf(
            "%-7s %-44s threads %2d (ran on %d)  ours %.4f s, CPU %.3f s (%s)  %s  %s  max |diff| %.2g"
            " (target <= 1e-4)\n       runs: ours %s, torch %s s; load %s; our peak resident memory so far %ld "
            "MiB\n",
            which.c_str(), shape.c_str(), threads, row.workers, ours, qrv::bench::median(row.ours_cpu),
            against_one.c_str(), torch_text.c_str(), ratio.c_str(), worst_diff(out), runs_text(row.ours).c_str(),
            runs_text(row.torch.wall).c_str(), load_average().c_str(), peak_mib());
        if (columns) {
            const double col = qrv::bench::median(row.columns);
            std::printf("       column-matrix pass %.3f s (runs %s), ratio to torch %.2f, max |diff| %.2g\n", col,
                        runs_text(row.columns).c_str(), fixture ? 0.0 : col / row.torch.median_wall(),
                        worst_diff(col_out));
        }
    }
    std::printf("%s: load average %s after (torch %s)\n", which.c_str(), load_average().c_str(),
                fixture ? "not run" : peer_info.dump().c_str());
    if (std::getenv("QRV_BENCH_UNET_LAYERS") != nullptr)
        for (const auto& line : qrv::autoseg::cpu::primitive_kinds(*net, tile_size))
            std::printf("  %s\n", line.c_str());
}

int run(int argc, char** argv) {
    qrv::bench::park_and_peer_prefix();  // as the programs do, before any thread starts
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
    const std::string shapes = argc > 1 ? argv[1] : "small,big";
    const std::string threads = argc > 2 ? argv[2] : "1,16";
    const int runs = argc > 3 ? std::atoi(argv[3]) : 3;
    const bool busy = argc > 4 && std::strcmp(argv[4], "busy") == 0;
    const bool half = argc > 4 && std::strcmp(argv[4], "half") == 0;
    if (argc > 4 && !busy && !half) {
        std::fprintf(stderr, "bench_unet: unknown load '%s' (busy, half or nothing)\n", argv[4]);
        return 2;
    }
    const fs::path work = fs::temp_directory_path() / "qrv-bench-unet";
    const auto blas = qrv::bench::peer_blas();
    std::printf("%s\n", blas.line().c_str());
    qrv::bench::Load load;
    if (busy) {
        qrv::bench::busy_loops(load);
        std::printf("beside one busy loop per core (%ld)\n", ::sysconf(_SC_NPROCESSORS_ONLN));
    } else if (half) {
        std::printf("beside busy loops on half the cores (%ld)\n", qrv::bench::busy_half(load, 1200));
    }
    for (const std::string& which : split(shapes)) bench(which, threads, runs, work, blas);
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return qrv::bench::guarded_main("bench_unet", [&] { return run(argc, argv); });
}
