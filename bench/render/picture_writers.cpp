// The recording and snapshot writers against their peers, in one run:
//   1. a GIF of FRAMES frames of a 560 × 880 pane with more than 256 colours a frame: the frames
//      quantised in parallel on the pool and encoded, against Debian's pngnq (NeuQuant, -s 1) on
//      the same frames one after another; both with their mean squared error per channel.
//   2. the whole 1680 × 940 central area at 300 DPI (5250 × 2938): resample + PNG against Pillow's
//      resize(LANCZOS) + save(compress_level=6), timed inside Python.
//
//   bench_picture_writers [FRAMES=100] [PNGNQ_FRAMES=FRAMES]
//
// With PNGNQ_FRAMES below FRAMES pngnq's total is extrapolated from the frames it did (said so).
// Prints one figure per line as "name value".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <png.h>

#include "base/fsio.hpp"
#include "base/par.hpp"
#include "render/picture.hpp"

namespace {

using namespace qrv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using picture::Picture;

// Uses the steady clock, so an adjustment of the system time during a run cannot distort the
// interval.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A slice-like grey field with a coloured dose wash and contour lines; moves with `k`.
Picture pane(int w, int h, int k) {
    // Everything starts at 255 and the loop writes only three channels, so alpha stays opaque.
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    // Seeding with the frame number makes pane(w, h, k) give the same pixels in each run, so
    // figures from different runs describe the same pictures.
    std::mt19937 rng(static_cast<unsigned>(k));
    std::uniform_int_distribution<int> noise(-6, 6);
    // The centre sways between 0.40 and 0.50 of the width, which is 224 to 280 pixels for a
    // 560-pixel pane.
    const double cx = w * (0.45 + 0.05 * std::sin(k * 0.2)), cy = h * 0.5;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* q = &p.rgba[(std::size_t(y) * w + x) * 4];
            // An elliptical radius that is 1 on the outline; for 560 × 880 the half axes are 224
            // and 308 pixels.
            const double r = std::hypot((x - cx) / (w * 0.4), (y - cy) / (h * 0.35));
            // Inside the outline the grey runs from 30 to 150, outside it is a flat 10; the noise
            // then shifts either by up to 6.
            double g = r < 1.0 ? 90 + 60 * std::cos(r * 6.0 + k * 0.1) : 10;
            // One draw per pixel in row order, outside the ellipse too. Splitting the loop over
            // threads or skipping pixels would change the picture.
            g += noise(rng);
            // Falls linearly from 1 at its centre to 0 at 0.3 of the width, 168 pixels here. The
            // centre lies a little above the ellipse's, at row 396 instead of 440.
            double dose = std::max(0.0, 1.0 - std::hypot(x - cx, y - cy * 0.9) / (w * 0.3));
            // The wash replaces up to half of the grey. With g = 100 and dose = 0.5 the pixel
            // becomes about 138, 106, 75; at full dose green gets no share of the wash, so the
            // middle turns red.
            const double cr = g * (1 - 0.5 * dose) + 255 * 0.5 * dose;
            const double cg = g * (1 - 0.5 * dose) + 255 * 0.5 * dose * (1 - dose);
            const double cb = g * (1 - 0.5 * dose);
            q[0] = static_cast<std::uint8_t>(std::clamp(cr, 0.0, 255.0));
            q[1] = static_cast<std::uint8_t>(std::clamp(cg, 0.0, 255.0));
            q[2] = static_cast<std::uint8_t>(std::clamp(cb, 0.0, 255.0));
            // Drawn after the blend so that it overrides the wash: a yellow ring at 0.8 of the
            // outline, under two pixels wide.
            if (std::abs(r - 0.8) < 0.004) q[0] = 255, q[1] = 255, q[2] = 0;
        }
    return p;
}

// Returns the plain sum over red, green and blue, leaving alpha out. Callers add up frames first
// and divide by pixels * 3 * frames once, which gives the mean per channel.
double squared_error(const std::uint8_t* a, const std::uint8_t* b, std::size_t pixels) {
    double se = 0;
    for (std::size_t i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(a[4 * i + c]) - double(b[4 * i + c]);
            se += d * d;
        }
    return se;
}

bool read_rgba(const fs::path& file, std::vector<std::uint8_t>& out, int w, int h) {
    png_image img{};
    // libpng's simplified reader refuses an image whose version field is not set before the begin
    // call.
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, file.c_str())) return false;
    // Set after the begin call, which fills in the file's own format. Asking for RGBA here makes
    // libpng expand a palette image to four bytes per pixel, the layout squared_error expects.
    img.format = PNG_FORMAT_RGBA;
    // The size must match before anything is compared, since squared_error takes one pixel count
    // for both buffers.
    if (int(img.width) != w || int(img.height) != h) return false;
    out.resize(PNG_IMAGE_SIZE(img));
    return png_image_finish_read(&img, nullptr, out.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames_n = argc > 1 ? std::atoi(argv[1]) : 100;
    // Never more than the frames that exist, so the pngnq loop can index them directly: 100 and 20
    // give 20.
    const int nq_n = std::min(frames_n, argc > 2 ? std::atoi(argv[2]) : frames_n);
    const int w = 560, h = 880;
    const std::size_t pixels = std::size_t(w) * h;
    // The process id keeps runs at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / fmt::format("qrv-bench-pictures-{}", ::getpid());
    fs::create_directories(dir);

    std::vector<Picture> frames;
    // All frames are drawn before the first clock starts, so generating them is in no figure.
    for (int k = 0; k < frames_n; ++k) frames.push_back(pane(w, h, k));

    // Ours: the whole GIF, quantisation on the pool.
    auto t = Clock::now();
    auto gif = picture::encode_gif(frames, 10.0f);
    const double ours = seconds_since(t);
    if (!gif) {
        std::fprintf(stderr, "GIF failed: %s\n", gif.error().chain().c_str());
        return 1;
    }
    // encode_gif hands back only the file's bytes, so the frames are quantised again, untimed, to
    // get the palettes and indices for the error. The vector is sized first because each task
    // writes its own slot.
    std::vector<picture::Indexed> idx(frames.size());
    par::for_each_index(frames.size(), [&](std::size_t i) { idx[i] = picture::quantise(frames[i].rgba, pixels); });
    double se_ours = 0;
    std::size_t palettes_full = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // The comparison adds 1 for a frame whose palette uses all 256 entries.
        palettes_full += idx[i].palette.size() == 256;
        std::vector<std::uint8_t> back(pixels * 4, 255);
        // Looks each pixel's index up in the palette to rebuild the picture in the four-byte
        // layout of the source frame.
        for (std::size_t p = 0; p < pixels; ++p)
            for (int c = 0; c < 3; ++c) back[4 * p + c] = idx[i].palette[idx[i].index[p]][c];
        se_ours += squared_error(frames[i].rgba.data(), back.data(), pixels);
    }
    fmt::print("gif_frames {}\n", frames_n);
    fmt::print("gif_frames_over_256_colours {}\n", palettes_full);
    fmt::print("gif_bytes {}\n", gif->size());
    fmt::print("gif_ours_s {:.3f}\n", ours);
    // One frame has 560 * 880 = 492,800 pixels, so the sum is divided by 1,478,400 per frame.
    fmt::print("gif_ours_mse {:.3f}\n", se_ours / (double(pixels) * 3 * frames_n));

    // pngnq, one frame after another (the frame files are written beforehand, untimed).
    double nq_time = 0, se_nq = 0;
    int nq_done = 0;
    for (int i = 0; i < nq_n; ++i) {
        const fs::path in = dir / fmt::format("f{:04}.png", i);
        auto bytes = picture::encode_png(frames[std::size_t(i)], std::nullopt);
        if (!bytes || !fsio::write_atomic(in, *bytes)) return 1;
        // Started after the input file is written. The interval covers the whole pngnq process,
        // with its start and its reading and writing of PNG files, but not our read-back.
        t = Clock::now();
        const int rc = std::system(fmt::format("pngnq -f -s 1 -e -nq8.png '{}'", in.string()).c_str());
        nq_time += seconds_since(t);
        std::vector<std::uint8_t> back;
        // The -e suffix makes pngnq turn f0003.png into f0003-nq8.png, so this name has to follow
        // the command above.
        if (rc != 0 || !read_rgba(dir / fmt::format("f{:04}-nq8.png", i), back, w, h)) {
            fmt::print("pngnq absent_or_failed (status {})\n", rc);
            // One failure discards the frames already done: with zero here the whole pngnq report
            // is skipped, and the run goes on to the snapshot.
            nq_done = 0;
            break;
        }
        se_nq += squared_error(frames[std::size_t(i)].rgba.data(), back.data(), pixels);
        ++nq_done;
    }
    if (nq_done > 0) {
        // Scales the measured time to all frames: 20 frames in 30 s out of 100 gives 150 s.
        const double total = nq_time * frames_n / nq_done;
        fmt::print("pngnq_frames_run {}\n", nq_done);
        fmt::print("pngnq_s_per_frame {:.3f}\n", nq_time / nq_done);
        fmt::print("pngnq_total_s{} {:.3f}\n", nq_done < frames_n ? "_extrapolated" : "", total);
        fmt::print("pngnq_mse {:.3f}\n", se_nq / (double(pixels) * 3 * nq_done));
        fmt::print("gif_ours_over_pngnq_time {:.4f}\n", ours / total);
        // Our error is summed again over just the frames pngnq did, so the ratio compares the same
        // pictures. Both sums would have the same divisor, so they are divided directly.
        double se_ours_same = 0;
        for (int i = 0; i < nq_done; ++i) {
            std::vector<std::uint8_t> back(pixels * 4, 255);
            for (std::size_t p = 0; p < pixels; ++p)
                for (int c = 0; c < 3; ++c)
                    back[4 * p + c] = idx[std::size_t(i)].palette[idx[std::size_t(i)].index[p]][c];
            se_ours_same += squared_error(frames[std::size_t(i)].rgba.data(), back.data(), pixels);
        }
        fmt::print("gif_ours_over_pngnq_mse {:.4f}\n", se_ours_same / se_nq);
    }

    // The central area at 300 DPI.
    Picture area{1680, 940, std::vector<std::uint8_t>(1680u * 940u * 4, 255)};
    // Three 560-pixel panes fill the 1680-pixel width. They cover rows 30 to 909, leaving a white
    // band of 30 rows above and below.
    for (int k = 0; k < 3; ++k) {
        const Picture p = pane(560, 880, k);
        // Copied row by row because the strides differ: 2,240 bytes in a pane, 6,720 in the area.
        for (int y = 0; y < 880; ++y)
            std::memcpy(&area.rgba[(std::size_t(y + 30) * 1680 + std::size_t(k) * 560) * 4],
                        &p.rgba[std::size_t(y) * 560 * 4], 560 * 4);
    }
    const fs::path raw = dir / "area.rgba";
    if (!fsio::write_atomic(raw, std::string_view(reinterpret_cast<const char*>(area.rgba.data()), area.rgba.size())))
        return 1;
    t = Clock::now();
    // The factor is 3.125, so 1680 becomes 5250 and 940 becomes 2937.5, which the Pillow command
    // below asks for as 2938.
    const Picture big = picture::resample(area, 300.0f / 96.0f);
    const double t_resample = seconds_since(t);
    t = Clock::now();
    // Includes writing the file, as Pillow's save does.
    if (!picture::write_png(dir / "area.png", big, 300)) return 1;
    const double t_png = seconds_since(t);
    fmt::print("snapshot_size {}x{}\n", big.width, big.height);
    fmt::print("snapshot_resample_s {:.3f}\n", t_resample);
    fmt::print("snapshot_png_s {:.3f}\n", t_png);
    // The script reads the raw pixels before taking its first time, so interpreter start, import
    // and loading are not counted. The raw file has no header, so the size in the script must
    // match the area above.
    const std::string py = fmt::format(
        "/usr/bin/python3 -c \"import time; from PIL import Image; "
        "im = Image.frombytes('RGBA', (1680, 940), open('{0}', 'rb').read()); t = time.perf_counter(); "
        "b = im.resize((5250, 2938), Image.LANCZOS); t1 = time.perf_counter(); b.save('{1}', compress_level=6); "
        "t2 = time.perf_counter(); print('pillow_resize_s %.3f' % (t1 - t)); print('pillow_save_s %.3f' % (t2 - t1)); "
        "print('pillow_total_s %.3f' % (t2 - t))\"",
        raw.string(), (dir / "pillow.png").string());
    // Our lines may still sit in the buffer; flushing puts them ahead of what the child prints to
    // the same output.
    std::fflush(stdout);
    const int rc = std::system(py.c_str());
    if (rc != 0) fmt::print("pillow absent_or_failed (status {})\n", rc);
    fmt::print("snapshot_ours_total_s {:.3f}\n", t_resample + t_png);
    // With an error code a failed cleanup does not throw, and the result of the run stands.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
