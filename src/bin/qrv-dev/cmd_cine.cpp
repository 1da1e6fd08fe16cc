// `qrv-dev cine DIR OUT.gif|OUTDIR --plane P --fps F`: every slice of one plane of the study's image
// as a grey picture (window 40 / 400), written as the viewer writes a recording: an animated GIF,
// or numbered PNG frames in a folder.
// `qrv-dev picture DIR OUT.png|OUT.jpg --slice K --dpi D [--quality Q]`: one axial slice scaled and
// written as the viewer writes a snapshot (window pixels at a pixels-per-point ratio of 1).
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "render/picture.hpp"
#include "render/render.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

// The image of one plane of the volume as an opaque grey picture under the window C 40 / W 400 in the
// volume's unit, mapped as the viewer maps its panes.
picture::Picture grey_slice(const volume::Volume& v, int plane, std::size_t index, std::vector<int16_t>& values,
                            std::vector<render::Rgba>& grey) {
    // The volume API takes the plane as a byte; callers pass only 0, 1 or 2, so the narrowing
    // loses nothing.
    const auto p = static_cast<std::uint8_t>(plane);
    render::grey_plane(v, p, index, render::GreyWindow{40.0, 400.0}, values, grey);
    // The size comes from the same volume and plane that filled grey, so width times height has to
    // match the number of pixels copied below.
    const auto [w, h] = render::plane_size(v, p);
    // Four bytes are reserved per pixel: a 512 × 512 slice has 262144 pixels and needs 1048576
    // bytes. The copy that follows depends on render::Rgba being exactly four bytes in the order
    // picture::Picture expects, so a change to either layout breaks it.
    picture::Picture pic{static_cast<int>(w), static_cast<int>(h), std::vector<std::uint8_t>(grey.size() * 4)};
    std::memcpy(pic.rgba.data(), grey.data(), pic.rgba.size());
    return pic;
}

// Accepts the text only when strtod consumes all of it: "12.5" gives 12.5, while "12x" stops at
// the x and gives nothing. The empty test is needed because strtod then leaves end at the start,
// which is also the end of an empty string. An overflow such as "1e999" becomes infinite and is
// refused with "inf" and "nan".
std::optional<double> number(const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Returns shared ownership of the volume alone, so the rest of the study is released on return
// while the voxels stay alive for the caller. A missing volume and one without voxels are both
// errors, so callers may dereference a successful result without testing it.
Result<std::shared_ptr<const volume::Volume>> load_volume(const fs::path& dir) {
    progress::Progress progress;
    auto study = loader::load_directory(dir, progress);
    if (!study) return fail(std::move(study.error()));
    if (!study->volume || study->volume->voxels.empty()) return fail("no image volume in {}", text::lossy_utf8(dir));
    return std::shared_ptr<const volume::Volume>(study->volume);
}

int run_cine(const Args& a) {
    if (a.size() < 2) return usage_error("cine");
    const fs::path dir = a[0], out = a[1];
    int plane = 0;
    double fps = 10.0;
    // The condition amounts to i < a.size(), so an option left without its value still enters the
    // loop and is refused by the check inside. With four arguments i takes only the value 2; with
    // three it is 2 as well, and i + 1 is then out of range.
    for (std::size_t i = 2; i + 1 < a.size() + 1; i += 2) {
        if (i + 1 >= a.size()) return usage_error("cine");
        if (a[i] == "--plane") {
            const std::string p = text::lower(a[i + 1]);
            if (p == "axial" || p == "0")
                plane = 0;
            else if (p == "sagittal" || p == "1")
                plane = 1;
            else if (p == "coronal" || p == "2")
                plane = 2;
            else
                return usage_error("cine");
        } else if (a[i] == "--fps") {
            const auto v = number(a[i + 1]);
            if (!v) return usage_error("cine");
            fps = *v;
        } else {
            return usage_error("cine");
        }
    }
    auto vol = load_volume(dir);
    if (!vol) return fail_with(vol.error().chain());
    const volume::Volume& v = **vol;
    // The frame count is the dimension perpendicular to the plane: a 512 × 400 × 100 volume gives
    // 100 axial, 512 sagittal or 400 coronal frames.
    const std::size_t n = plane == 0 ? v.dims[2] : plane == 1 ? v.dims[0] : v.dims[1];
    std::vector<picture::Picture> frames;
    frames.reserve(n);
    // Both buffers are handed to each grey_slice call so their storage can be reused from slice to
    // slice; the pictures hold their own copies, so overwriting the buffers does not touch earlier
    // frames.
    std::vector<int16_t> values;
    std::vector<render::Rgba> grey;
    for (std::size_t k = 0; k < n; ++k) frames.push_back(grey_slice(v, plane, k, values, grey));
    nlohmann::ordered_json j;
    // Only a .gif extension, in any letter case, selects the animation. Any other name is taken as
    // a folder, where --fps has no effect.
    if (text::lower(out.extension().string()) == ".gif") {
        if (auto w = picture::write_gif(out, frames, static_cast<float>(fps)); !w) return fail_with(w.error().chain());
        j["gif"] = utf8(out.string());
        j["frames"] = frames.size();
        // Computed from the same float rate that write_gif received, so the printed delay and the
        // written one start from one value.
        j["delay_cs"] = picture::gif_delay(static_cast<float>(fps));
    } else {
        auto w = picture::write_pngs(out, frames);
        if (!w) return fail_with(w.error().chain());
        j["folder"] = utf8(out.string());
        // Here the count is the one the writer returned, not the size of the list.
        j["frames"] = *w;
    }
    // front() on an empty vector is undefined, hence the zeros when there are no frames.
    j["width"] = frames.empty() ? 0 : frames.front().width;
    j["height"] = frames.empty() ? 0 : frames.front().height;
    print_json(j);
    return 0;
}

int run_picture(const Args& a) {
    if (a.size() < 2) return usage_error("picture");
    const fs::path dir = a[0], out = a[1];
    std::size_t slice = 0;
    std::uint32_t dpi = 300;
    std::uint8_t quality = 92;
    for (std::size_t i = 2; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) return usage_error("picture");
        const auto v = number(a[i + 1]);
        // Negative values are refused here, before the casts below, because converting a negative
        // double to an unsigned type is undefined. Fractions are cut off, so --slice 12.9 selects
        // slice 12; too large a dpi or quality is capped at its type's maximum.
        if (!v || *v < 0) return usage_error("picture");
        if (a[i] == "--slice")
            slice = static_cast<std::size_t>(*v);
        else if (a[i] == "--dpi")
            dpi = static_cast<std::uint32_t>(std::min(*v, 4294967295.0));
        else if (a[i] == "--quality")
            quality = static_cast<std::uint8_t>(std::min(*v, 255.0));
        else
            return usage_error("picture");
    }
    const std::string ext = text::lower(out.extension().string());
    // Checked before the folder is loaded, so an unsupported name fails without reading the study.
    if (ext != ".png" && ext != ".jpg" && ext != ".jpeg") return usage_error("picture");
    auto vol = load_volume(dir);
    if (!vol) return fail_with(vol.error().chain());
    const volume::Volume& v = **vol;
    // Slices count from zero: with 100 of them the last valid index is 99.
    if (slice >= v.dims[2]) return fail_with(fmt::format("slice {} is outside 0..{}", slice, v.dims[2] - 1));
    std::vector<int16_t> values;
    std::vector<render::Rgba> grey;
    const auto pic = grey_slice(v, 0, slice, values, grey);
    const float f = picture::scale_factor(dpi, 1.0f);
    picture::Picture scaled;
    // The memory needed grows with the square of the factor, so a high dpi can exhaust it. The
    // failure is turned into an ordinary error message instead of ending the program, and scaled
    // is declared outside the block because it is used after it.
    try {
        scaled = picture::resample(pic, f);
    } catch (const std::bad_alloc&) {
        return fail_with(
            fmt::format("Could not write the image: write {}: the picture does not fit in memory", utf8(out.string())));
    }
    // The dpi goes to the writer too, not just into the scaling; quality matters for JPEG alone.
    const Status w =
        ext == ".png" ? picture::write_png(out, scaled, dpi) : picture::write_jpeg(out, scaled, dpi, quality);
    if (!w) return fail_with(w.error().chain());
    nlohmann::ordered_json j;
    j["file"] = utf8(out.string());
    j["width"] = scaled.width;
    j["height"] = scaled.height;
    j["factor"] = f;
    print_json(j);
    return 0;
}

// Without options the plane is axial and the rate 10 frames per second.
Register reg_cine("cine", {"cine DIR OUT.gif|OUTDIR [--plane axial|sagittal|coronal] [--fps F]",
                           "every slice of one plane as an animated GIF or numbered PNG frames", run_cine});
// Left out, the options mean slice 0, 300 dpi and quality 92. --quality is also accepted for a
// PNG, where it changes nothing.
Register reg_picture("picture", {"picture DIR OUT.png|OUT.jpg [--slice K] [--dpi D] [--quality Q]",
                                 "one axial slice scaled to a print resolution as a PNG or JPEG", run_picture});

}  // namespace
}  // namespace qrv::dev
