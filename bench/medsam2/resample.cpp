// Speed of the byte resampler that brings slices to the model's 512×512 input (bicubic with
// antialiasing), from 96² and from 700², against Pillow's resize of the same images in the same
// run (Debian's python3-pil; reported as skipped when missing). Prints its figures.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "medsam2/resample.hpp"
#include "support/timing.hpp"

int main() {
    using namespace qrv::medsam2::resample;
    const bool pil = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
    for (const std::size_t n : {96, 700}) {
        std::mt19937 rng(1);
        std::vector<std::uint8_t> src(n * n);
        for (auto& b : src) b = static_cast<std::uint8_t>(rng() & 255);
        std::vector<double> t;
        for (int i = 0; i < 21; ++i)
            t.push_back(
                qrv::bench::ms_of([&] { (void)resize_u8(src, {n, n}, {512, 512}, Filter::Cubic, -0.5, true); }));
        const double ours = qrv::bench::median(t);
        fmt::print("resize_u8 {}x{} to 512x512: ours {:.3f} ms (median of 21)", n, n, ours);
        if (!pil) {
            fmt::print("; Pillow skipped (Debian package python3-pil is not installed)\n");
            continue;
        }
        const std::string script = fmt::format(
            "import time, numpy as np\nfrom PIL import Image\n"
            "im = Image.fromarray(np.random.default_rng(1).integers(0, 256, ({0}, {0}), dtype=np.uint8), 'L')\n"
            "t = []\nfor i in range(21):\n"
            "    s = time.perf_counter(); im.resize((512, 512), Image.BICUBIC, reducing_gap=None); "
            "t.append(time.perf_counter() - s)\nprint(sorted(t)[10] * 1000)\n",
            n);
        FILE* p = popen(fmt::format("/usr/bin/python3 -c \"{}\"", script).c_str(), "r");
        double theirs = -1;
        if (p != nullptr) {
            if (std::fscanf(p, "%lf", &theirs) != 1) theirs = -1;
            pclose(p);
        }
        if (theirs <= 0)
            fmt::print("; Pillow failed\n");
        else
            fmt::print("; Pillow {:.3f} ms; ours is {:.2f}x its time\n", theirs, ours / theirs);
    }
    return 0;
}
