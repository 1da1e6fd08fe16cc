/*
 * Scales pictures and encodes them as JPEG, and writes encoded snapshots to disk. Scaling computes
 * the filter weights of each axis once, then runs a vertical pass from bytes to floats and a
 * horizontal pass from floats back to bytes, both split into row ranges. JPEG encoding drops alpha
 * into a packed RGB buffer and hands it to a plain function that libjpeg may leave by longjmp,
 * while the caller owns the buffers and the message. The two writers encode fully in memory before
 * they touch the path, and add the path to an encoding error.
 */
#include "render/picture.hpp"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <vector>

#include <jpeglib.h>

#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"

namespace qrv::picture {

namespace fs = std::filesystem;

namespace {

double lanczos3(double x) {
    // The limit at the centre, where the formula would divide zero by zero.
    if (x == 0.0) return 1.0;
    if (std::abs(x) >= 3.0) return 0.0;
    const double px = std::numbers::pi * x;
    return (std::sin(px) / px) * (std::sin(px / 3.0) / (px / 3.0));
}

// The taps of every output sample along one axis: first source index and normalised weights.
struct Taps {
    // Output sample o reads source samples first[o] to first[o] + count[o] - 1, with weights
    // starting at weight[offset[o]]. The weights of all samples lie in one flat array because
    // their counts differ near the borders.
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weight;
};

// Both sizes must be at least 1; resample() sees to that by its early return and through
// resampled_size().
Taps make_taps(std::uint32_t src, std::uint32_t dst) {
    Taps t;
    t.first.resize(dst);
    t.count.resize(dst);
    t.offset.resize(dst);
    const double ratio = static_cast<double>(src) / dst;
    // When shrinking, the filter is stretched by the ratio so that every source pixel contributes;
    // when enlarging it keeps its own width of three source pixels to each side.
    const double s = std::max(ratio, 1.0);
    std::vector<double> w;
    for (std::uint32_t o = 0; o < dst; ++o) {
        // The centre of output sample o in source coordinates, where pixel i covers i to i + 1.
        // Going from 100 to 50 samples, sample 10 has its centre at 21 and reads source pixels 15
        // to 26.
        const double c = (o + 0.5) * ratio;
        const auto lo = static_cast<std::int64_t>(std::clamp(std::floor(c - 3.0 * s), 0.0, double(src - 1)));
        // Since lo is at most src - 1, the lower limit lo + 1 never exceeds src, as std::clamp
        // requires, and at least one source pixel is read.
        const auto hi = static_cast<std::int64_t>(std::clamp(std::ceil(c + 3.0 * s), double(lo + 1), double(src)));
        w.clear();
        double sum = 0.0;
        for (std::int64_t i = lo; i < hi; ++i) {
            const double k = lanczos3((double(i) - (c - 0.5)) / s);
            w.push_back(k);
            sum += k;
        }
        t.first[o] = static_cast<std::uint32_t>(lo);
        t.count[o] = static_cast<std::uint32_t>(hi - lo);
        t.offset[o] = t.weight.size();
        // Dividing by the sum makes the weights add up to 1, also where the border cuts the window
        // short, so a flat area keeps its value.
        for (double k : w) t.weight.push_back(static_cast<float>(sum != 0.0 ? k / sum : 0.0));
    }
    return t;
}

}  // namespace

std::uint32_t resampled_size(std::uint32_t size, float factor) {
    const double v = std::round(static_cast<double>(size) * static_cast<double>(factor));
    // NaN would pass through std::clamp and make the integer conversion undefined, so it counts as
    // 0. The result is never below 1: size 3 at factor 0.125 rounds to 0 and gives 1.
    const double n = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 4294967295.0);
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(n), 1);
}

Picture resample(const Picture& pic, float factor) {
    if (pic.width <= 0 || pic.height <= 0 || !rgba(pic)) return pic;
    const auto w = static_cast<std::uint32_t>(pic.width);
    const auto h = static_cast<std::uint32_t>(pic.height);
    const std::uint32_t nw = resampled_size(w, factor);
    const std::uint32_t nh = resampled_size(h, factor);
    if (nw == w && nh == h) return pic;
    // Picture stores its sizes as int, so a larger side is reported like a result that does not
    // fit in memory.
    if (nw > 0x7fffffffu || nh > 0x7fffffffu) throw std::bad_alloc();
    const Taps ty = make_taps(h, nh);
    const Taps tx = make_taps(w, nw);
    // Vertical pass: nh rows of w pixels, f32.
    std::vector<float> mid(std::size_t(nh) * w * 4);
    const std::uint8_t* src = pic.rgba.data();
    // A range writes only its own rows of `mid`, and the source and weights are only read, so the
    // rows can be computed independently. The second pass reads `mid` and must start after this
    // one is complete.
    par::for_each_range(nh, 4, [&](std::size_t b, std::size_t e) {
        for (std::size_t o = b; o < e; ++o) {
            float* out = mid.data() + o * w * 4;
            std::fill(out, out + std::size_t(w) * 4, 0.0f);
            const float* wt = ty.weight.data() + ty.offset[o];
            for (std::uint32_t k = 0; k < ty.count[o]; ++k) {
                const std::uint8_t* in = src + (std::size_t(ty.first[o]) + k) * w * 4;
                const float c = wt[k];
                for (std::size_t x = 0; x < std::size_t(w) * 4; ++x) out[x] += c * float(in[x]);
            }
        }
    });
    Picture res;
    res.width = static_cast<int>(nw);
    res.height = static_cast<int>(nh);
    res.rgba.resize(std::size_t(nw) * nh * 4);
    par::for_each_range(nh, 4, [&](std::size_t b, std::size_t e) {
        for (std::size_t y = b; y < e; ++y) {
            const float* in = mid.data() + y * w * 4;
            std::uint8_t* out = res.rgba.data() + y * nw * 4;
            for (std::uint32_t o = 0; o < nw; ++o) {
                const float* wt = tx.weight.data() + tx.offset[o];
                float acc[4] = {0, 0, 0, 0};
                for (std::uint32_t k = 0; k < tx.count[o]; ++k) {
                    const float* p = in + (std::size_t(tx.first[o]) + k) * 4;
                    for (int c = 0; c < 4; ++c) acc[c] += wt[k] * p[c];
                }
                std::uint8_t v[4];
                // The filter has negative lobes, so a sum near a sharp edge can fall below 0 or
                // rise above 255; it is clamped before the conversion to a byte.
                for (int c = 0; c < 4; ++c)
                    v[c] = static_cast<std::uint8_t>(std::clamp(std::round(acc[c]), 0.0f, 255.0f));
                std::uint8_t* q = out + std::size_t(o) * 4;
                // The result is read as straight alpha and stored premultiplied again.
                if (v[3] == 0) {
                    q[0] = q[1] = q[2] = q[3] = 0;
                } else if (v[3] == 255) {
                    std::memcpy(q, v, 4);
                } else {
                    // Adding 127 rounds the integer division to the nearest: 200 at alpha 128
                    // gives 25727 / 255 = 100.
                    for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>((v[c] * v[3] + 127) / 255);
                    q[3] = v[3];
                }
            }
        }
    });
    return res;
}

namespace {

struct JpegError {
    // Must stay the first member: jpeg_fail() gets a pointer to it from libjpeg and casts that to
    // the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's default handler, which prints the message and ends the process. The
// text is formatted before the jump, while the state of the error is still at hand.
void jpeg_fail(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

void jpeg_quiet(j_common_ptr, int) {}

// 0 on success; holds no object with a destructor, since libjpeg leaves it by longjmp.
int jpeg_run(JpegError& err, const std::uint8_t* rgb, std::uint32_t w, std::uint32_t h, int quality,
             std::uint16_t density, unsigned char** buf, unsigned long* len) {
    jpeg_compress_struct cinfo;
    cinfo.err = jpeg_std_error(&err.mgr);
    // Set after jpeg_std_error(), which fills in all the default handlers and would overwrite
    // these.
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    // Armed before jpeg_create_compress(), as that call can already report an error through
    // jpeg_fail().
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return 1;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, buf, len);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Needs the input colour space set above, and resets quality and density, so those are set
    // after it.
    jpeg_set_defaults(&cinfo);
    // TRUE keeps the quantisation tables within the 8-bit range of baseline JPEG, even at very low
    // quality.
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.write_JFIF_header = TRUE;
    // Unit 1 means dots per inch.
    cinfo.density_unit = 1;
    cinfo.X_density = density;
    cinfo.Y_density = density;
    jpeg_start_compress(&cinfo, TRUE);
    // libjpeg advances next_scanline itself as it accepts rows.
    while (cinfo.next_scanline < h) {
        JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t(cinfo.next_scanline) * w * 3);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return 0;
}

}  // namespace

Result<std::string> encode_jpeg(const Picture& pic, std::uint32_t dpi, std::uint8_t quality) {
    const auto bytes = rgba(pic);
    if (!bytes) return fail("frame to image");
    if (pic.width <= 0 || pic.height <= 0) return fail("the picture is empty ({} × {})", pic.width, pic.height);
    const std::size_t n = std::size_t(pic.width) * std::size_t(pic.height);
    std::vector<std::uint8_t> rgb;
    try {
        rgb.resize(n * 3);
    } catch (const std::bad_alloc&) {
        return fail("the picture of {} × {} pixels does not fit in memory", pic.width, pic.height);
    }
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&rgb[3 * i], &(*bytes)[4 * i], 3);
    JpegError err{};
    unsigned char* buf = nullptr;
    unsigned long len = 0;
    const int q = std::clamp<int>(quality, 1, 100);
    // The JFIF density fields have 16 bits, so 70000 dpi is stored as 65535, and 0 becomes 1.
    const auto density = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(dpi, 1, 65535));
    const int rc =
        jpeg_run(err, rgb.data(), std::uint32_t(pic.width), std::uint32_t(pic.height), q, density, &buf, &len);
    struct Free {
        unsigned char* p;
        ~Free() { std::free(p); }
    } free_buf{buf};
    if (rc != 0) return fail("{}", err.message);
    try {
        // The string is built before free_buf is destroyed, so the bytes are copied while the
        // buffer still exists.
        return std::string(reinterpret_cast<const char*>(buf), len);
    } catch (const std::bad_alloc&) {
        return fail("the JPEG does not fit in memory");
    }
}

Status write_png(const fs::path& path, const Picture& pic, std::uint32_t dpi) {
    auto bytes = encode_png(pic, dpi);
    // A failed encoding returns here, before the file system is touched.
    if (!bytes) return fail(std::move(bytes.error()).context("write {}", text::lossy_utf8(path)));
    return fsio::write_atomic(path, *bytes);
}

Status write_jpeg(const fs::path& path, const Picture& pic, std::uint32_t dpi, std::uint8_t quality) {
    auto bytes = encode_jpeg(pic, dpi, quality);
    if (!bytes) return fail(std::move(bytes.error()).context("write {}", text::lossy_utf8(path)));
    return fsio::write_atomic(path, *bytes);
}

}  // namespace qrv::picture
