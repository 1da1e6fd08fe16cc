// CPU tensor kit speed against torch (CPU) in the same run, at 1 and 16 threads: the U-Net's
// up-sampling transposed convolution (64→32 channels, stride 2, 56³→112³), a transformer linear
// layer (2048×768 → 2304), attention over 4096 tokens of width 768 with 12 heads (16 threads
// only), and layer_norm, gelu and softmax on 4096×768.
//
// Torch runs in a child process (bench/nn/torch_peer.py, Debian's python3-torch) limited with
// torch.set_num_threads, OMP_NUM_THREADS and OPENBLAS_NUM_THREADS; our side runs on a pool of the
// same size. Without torch the peer column reads "-". Install python3-torch and
// libopenblas0-pthread (without an optimised BLAS torch falls back to the reference one).
//
// usage: bench_tensor_kit [REPEATS]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/par.hpp"
#include "nn/attention.hpp"
#include "nn/gemm.hpp"
#include "nn/linalg.hpp"
#include "nn/tensor.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"
#include "support/wait_policy_peer.hpp"

using namespace qrv;
using nn::tensor::Act;
using nn::tensor::Floats;
using nn::tensor::Mat;

namespace {

Floats random_values(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    Floats v(n);
    for (auto& x : v) x = u(rng);
    return v;
}

// `prepare` runs before every timed call of `f`, outside the timing.
double median_ms(int repeats, const std::function<void()>& f, const std::function<void()>& prepare = [] {}) {
    prepare();
    f();
    std::vector<double> t;
    for (int i = 0; i < repeats; ++i) {
        prepare();
        t.push_back(bench::ms_of(f));
    }
    return bench::median(t);
}

nlohmann::json torch_peer(int threads, int repeats) {
    const auto script = std::filesystem::path(__FILE__).parent_path() / "torch_peer.py";
    const std::string cmd =
        fmt::format("{3}OMP_NUM_THREADS={0} OPENBLAS_NUM_THREADS={0} /usr/bin/python3 '{1}' {0} {2} 2>/dev/null",
                    threads, script.string(), repeats, qrv::bench::park_and_peer_prefix());
    const std::string out = qrv::bench::run_command(cmd);
    if (out.empty()) return nullptr;
    return nlohmann::json::parse(out, nullptr, false);
}

}  // namespace

int main(int argc, char** argv) {
    qrv::bench::park_and_peer_prefix();  // as the programs do, before any thread starts
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 5;

    Act up;
    up.channels = 64;
    up.d = up.h = up.w = 56;
    up.data = random_values(64 * 56 * 56 * 56, 1);
    const Floats up_w = random_values(64 * 32 * 8, 2), up_b = random_values(32, 3);
    const Mat lin_x = Mat::from_vec(2048, 768, random_values(2048 * 768, 4));
    const Floats lin_w = random_values(2304 * 768, 5), lin_b = random_values(2304, 6);
    const Mat q = Mat::from_vec(4096, 768, random_values(4096 * 768, 7));
    const Mat k = Mat::from_vec(4096, 768, random_values(4096 * 768, 8));
    const Mat v = Mat::from_vec(4096, 768, random_values(4096 * 768, 9));
    const Floats ln_w = random_values(768, 10), ln_b = random_values(768, 11);

    fmt::print("CPU tensor kit: {} ({}), median of {} runs, page cache warm\n", nn::gemm::library_name(),
               nn::gemm::instruction_set(), repeats);
    fmt::print("{:<34} {:>7} {:>12} {:>12} {:>8}\n", "workload", "threads", "ours ms", "torch ms", "ratio");
    for (int threads : {1, 16}) {
        const nlohmann::json peer = torch_peer(threads, repeats);
        auto row = [&](const char* name, const char* key, double ours) {
            const bool has = peer.is_object() && peer.contains(key);
            const double theirs = has ? peer[key].get<double>() : 0.0;
            fmt::print("{:<34} {:>7} {:>12.2f} {:>12} {:>8}\n", name, threads, ours,
                       has ? fmt::format("{:.2f}", theirs) : "-", has ? fmt::format("{:.2f}", ours / theirs) : "-");
        };
        par::with_threads(threads, [&] {
            row("conv_transpose3d 64->32 56^3 s2", "conv_transpose3d", median_ms(repeats, [&] {
                    const Act y = nn::tensor::conv_transpose3d_stride(up, up_w, up_b, 32, {2, 2, 2});
                    if (y.data.size() != 32u * 112 * 112 * 112) std::abort();
                }));
            row("linear 2048x768 -> 2304", "linear", median_ms(repeats, [&] {
                    const Mat y = nn::linalg::linear(lin_x, lin_w, 2304, lin_b);
                    if (y.rows != 2048) std::abort();
                }));
            if (threads > 1)
                row("attention 4096 tok, 768, 12 heads", "attention", median_ms(std::max(1, repeats / 3), [&] {
                        const Mat y = nn::attention::attention(q, k, v, 12, false);
                        if (y.rows != 4096) std::abort();
                    }));
            Mat x = lin_x;
            const Mat src = Mat::from_vec(4096, 768, random_values(4096 * 768, 12));
            row("layer_norm 4096x768", "layer_norm",
                median_ms(
                    repeats * 5, [&] { nn::linalg::layer_norm(x.data, 768, ln_w, ln_b, 1e-5f); }, [&] { x = src; }));
            row("gelu 4096x768", "gelu", median_ms(repeats * 5, [&] { nn::linalg::gelu(x.data); }, [&] { x = src; }));
            row("softmax 4096x768", "softmax",
                median_ms(repeats * 5, [&] { nn::linalg::softmax_rows(x.data, 768); }, [&] { x = src; }));
        });
    }
    return 0;
}
