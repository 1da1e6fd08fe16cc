// `qrv-dev drr DIR OUT.png|OUT.dcm --gantry G [--couch C] [--projector siddon|raycast]`: one DRR of
// a folder's CT, written as an 8-bit PNG (bright is high attenuation) or as an RT Image.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <png.h>

#include "base/fsio.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "render/drr.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

// errno is cleared first because strtod sets it on a range error but does not reset it on success,
// and a stale value would refuse good input. out is overwritten even when the result is false, so
// callers must stop then, as run_drr does.
bool number(const std::string& s, double& out) {
    errno = 0;
    char* end = nullptr;
    out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size() && errno == 0 && std::isfinite(out);
}

// An 8-bit grey PNG of the image, min → black and max → white, through a temporary sibling.
Status write_png(const std::filesystem::path& path, const drr::DrrImage& img) {
    const float lo = img.min;
    // A flat image would divide by zero; a span of 1 turns each of its pixels to 0, black,
    // instead.
    const float span = img.max > img.min ? img.max - img.min : 1.0f;
    std::vector<png_byte> grey(img.pixels.size());
    for (std::size_t i = 0; i < grey.size(); ++i) {
        // With min 0.5 and max 2.5 a pixel of 1.5 becomes 1.0 / 2.0 * 255 = 127.5, which rounds to
        // 128. A NaN pixel passes through clamp unchanged, so the next line must test for it
        // before lround, whose result for NaN is unspecified.
        const float g = std::clamp((img.pixels[i] - lo) / span * 255.0f, 0.0f, 255.0f);
        grey[i] = static_cast<png_byte>(std::isnan(g) ? 0 : std::lround(g));
    }
    // The braces zero the whole structure, which libpng requires of its opaque pointer before the
    // first call.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(img.cols);
    image.height = static_cast<png_uint_32>(img.rows);
    image.format = PNG_FORMAT_GRAY;
    png_alloc_size_t size = 0;
    // With no buffer this call only reports the size needed; the second call fills a string of
    // that size. The row stride of 0 tells libpng that rows are packed without padding, as grey
    // is.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, grey.data(), 0, nullptr))
        return fail("encode PNG: {}", image.message);
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, grey.data(), 0, nullptr))
        return fail("encode PNG: {}", image.message);
    // libpng sets size to the bytes really written, so the string is cut to that length before
    // saving.
    bytes.resize(size);
    return fsio::write_atomic(path, bytes);
}

int run_drr(const Args& args) {
    if (args.size() < 2) return usage_error("drr");
    const std::filesystem::path dir = args[0], out = args[1];
    // NaN stands for "no gantry given". It cannot clash with input, since number refuses NaN, and
    // the check after the loop uses it to make --gantry mandatory while the couch defaults to 0.
    double gantry = NAN, couch = 0.0;
    drr::Engine engine = drr::Engine::Siddon;
    for (std::size_t i = 2; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return usage_error("drr");
        const std::string& key = args[i];
        const std::string& value = args[i + 1];
        if (key == "--gantry") {
            if (!number(value, gantry)) return usage_error("drr");
        } else if (key == "--couch") {
            if (!number(value, couch)) return usage_error("drr");
        } else if (key == "--projector") {
            if (value == "siddon")
                engine = drr::Engine::Siddon;
            else if (value == "raycast")
                engine = drr::Engine::RayCast;
            else
                return usage_error("drr");
        } else {
            return usage_error("drr");
        }
    }
    const std::string ext = text::lower(out.extension().string());
    // Tested before loading, so a missing angle or a wrong extension costs no folder read.
    if (std::isnan(gantry) || (ext != ".png" && ext != ".dcm")) return usage_error("drr");

    progress::Progress progress;
    auto study = loader::load_directory(dir, progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    const auto& vol = *study->volume;
    if (vol.voxels.empty()) return fail_with(fmt::format("no image volume in {}", utf8(dir.string())));
    // The volume supplies the starting parameters, among them the isocentre printed later. The
    // user's angles and projector must be set after this call, which would otherwise replace them.
    auto params = drr::DrrParams::for_volume(vol);
    params.gantry_deg = gantry;
    params.couch_deg = couch;
    params.engine = engine;
    auto img = drr::render(vol, params, progress);
    if (!img) return fail_with(fmt::format("{:#}", img.error()));

    Status written;
    if (ext == ".png") {
        written = write_png(out, *img);
    } else {
        drr::RtImageMeta meta;
        meta.patient_name = study->meta.patient_name;
        meta.patient_id = study->meta.patient_id;
        // front() needs at least one series; without any, the field keeps its default. With
        // several, the first one supplies the study's UID.
        if (!study->series.empty()) meta.study_instance_uid = study->series.front().study_instance_uid;
        meta.frame_of_reference_uid = vol.frame_of_reference_uid;
        written = drr::write_rt_image(out, *img, params, meta);
    }
    // One check serves both output formats, so no JSON is printed unless the file was written.
    if (!written) return fail_with(fmt::format("{:#}", written.error()));

    nlohmann::ordered_json j;
    j["output"] = utf8(out.string());
    // Read from the image rather than from params, so it names the engine recorded with the
    // result.
    j["projector"] = std::string(drr::label(img->engine));
    j["gantry"] = text::plain(params.gantry_deg);
    j["couch"] = text::plain(params.couch_deg);
    j["isocentre"] = vec_json(params.isocentre);
    j["cols"] = img->cols;
    j["rows"] = img->rows;
    j["pixel_mm"] = {text::plain(img->pixel_mm[0]), text::plain(img->pixel_mm[1])};
    j["min"] = text::plain(img->min);
    j["max"] = text::plain(img->max);
    j["seconds"] = fmt::format("{:.3f}", img->seconds);
    print_json(j);
    return 0;
}

// --gantry stands without brackets because it is required; the projector defaults to siddon.
Register reg("drr", {"drr DIR OUT.png|OUT.dcm --gantry G [--couch C] [--projector siddon|raycast]",
                     "a DRR of the folder's CT (512 × 512, 400 mm panel) as a PNG or an RT Image", run_drr});

}  // namespace
}  // namespace qrv::dev
