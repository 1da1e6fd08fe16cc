// `qrv-dev segvol DIR --models DIR (--box … | --point … | --text NAME) [options]`: loads a folder,
// prepares its image series, and segments the prompted structure with SegVol. Prompts are voxel
// indices of the series (X column, Y row, Z slice). Prints the run's result, the SHA-256 of the
// mask on the series' voxels, its time and the process's peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/organ_args.hpp"
#include "bin/qrv-dev/segvol_args.hpp"
#include "segvol/bpe.hpp"
#include "segvol/clip.hpp"
#include "segvol/infer.hpp"
#include "segvol/preprocess.hpp"
#include "segvol/weights.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;
using segvol::preprocess::Prepared;

// The prepared-grid coordinate of volume index `v` (column, row, slice) along canonical axis k.
float to_prepared(const Prepared& p, std::size_t k, float v) {
    // The flip comes before the crop because crop_start is subtracted from a coordinate already on
    // the canonical axis. With canonical_dims 512, crop_start 100 and v = 10, a flipped axis gives
    // 512 - 1 - 10 = 501, then 401. Unflipped it gives 10 - 100 = -90, so the result may lie
    // outside the prepared grid.
    const float c = p.flips[k] ? static_cast<float>(p.canonical_dims[k]) - 1.0f - v : v;
    return c - static_cast<float>(p.crop_start[k]);
}

// A box of two volume-index corners on the prepared grid, clamped into it as the viewer clamps
// its box.
segvol::prompt::Box box_on(const Prepared& p, const std::vector<float>& corners) {
    segvol::prompt::Box b{};
    for (std::size_t k = 0; k < 3; ++k) {
        // axes[k] names the volume axis that feeds canonical axis k, and the second corner lies
        // three places further on. With axes {2, 1, 0}, k = 0 reads corners[2] and corners[5], the
        // two slice numbers.
        const float a = to_prepared(p, k, corners[p.axes[k]]), c = to_prepared(p, k, corners[3 + p.axes[k]]);
        const float top = static_cast<float>(p.dims[k]) - 1.0f;
        // Sorting has to follow the mapping, since a flipped axis swaps which corner is the lower
        // one; it also lets the corners be given in either order. With dims 100, mapped values 120
        // and -5 become 0 and 99. A box wholly beyond the end, say 120 to 130, collapses to 99 and
        // 99.
        b[k] = std::clamp(std::min(a, c), 0.0f, top);
        b[3 + k] = std::clamp(std::max(a, c), 0.0f, top);
    }
    return b;
}

double peak_memory_mb() {
    rusage u{};
    // Linux reports ru_maxrss in KiB, hence the single division: 2097152 gives 2048. The zeroed
    // struct makes a failed call read as 0.
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

int run_segvol(const Args& args) {
    // The folder must come first, so an option in its place is refused before anything is loaded.
    if (args.empty() || args[0].starts_with("--")) return usage_error("segvol");
    std::filesystem::path models_dir;
    std::vector<std::vector<float>> boxes, points;
    std::vector<std::string> names;
    segvol::infer::SegmentOptions options;
    nn::device::DevicePref pref = nn::device::DevicePref::Cpu;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The two switches take no value, so they are handled before the check below that a value
        // follows.
        if (a == "--no-refine") {
            options.refine = false;
            continue;
        }
        if (a == "--skip-search") {
            options.skip_search = true;
            continue;
        }
        if (i + 1 >= args.size()) return usage_error("segvol");
        const std::string& v = args[++i];
        std::optional<std::vector<float>> n;
        // Each numeric option parses its value inside the condition. A value that numbers() turns
        // down makes that condition false, and the chain runs on to the usage error at its end,
        // just as an unknown option does.
        if (a == "--models") {
            models_dir = v;
        } else if (a == "--box" && (n = segvol_args::numbers(v, 6, 6))) {
            boxes.push_back(*n);
        } else if (a == "--point" && (n = segvol_args::numbers(v, 3, 3))) {
            points.push_back(*n);
        } else if (a == "--text" && !v.empty()) {
            names.push_back(v);
        } else if (a == "--threshold" && (n = segvol_args::numbers(v, 1, 1))) {
            options.threshold = (*n)[0];
        } else if (a == "--overlap" && (n = segvol_args::numbers(v, 1, 1))) {
            options.overlap = (*n)[0];
        } else if (a == "--device" && parse_device(v)) {
            pref = *parse_device(v);
        } else {
            return usage_error("segvol");
        }
    }
    // Boxes and points may be repeated, but one text at most is taken; the names are collected in
    // a list so that a second one can be refused here.
    if (names.size() > 1) return usage_error("segvol");
    // A folder given with --models is used as it stands. Only without one is the root taken from
    // the settings, and then the SegVol folder name is appended to it.
    if (models_dir.empty()) {
        const auto s = settings::load();
        models_dir = models::root_from_setting(s.models_dir ? s.models_dir->string() : std::string()) /
                     models::folder_of(models::Engine::SegVol);
    }

    // The clock starts before the folder is read, so the printed seconds cover loading,
    // preparation, weights, inference and mapping the mask back, but not the hash.
    const auto t0 = std::chrono::steady_clock::now();
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    if (study->series.empty()) return fail_with("the folder holds no image series");
    const volume::Volume& vol = *study->volume;
    auto prepared = segvol::preprocess::prepare(vol);
    if (!prepared) return fail_with(fmt::format("{:#}", prepared.error()));

    auto map = segvol::weights::load(models_dir, progress);
    if (!map) return fail_with(fmt::format("{:#}", map.error()));
    // The 12 is passed as the number of ViT heads, the same value segvol-pass starts from when
    // --vit-heads is absent.
    const auto sizes = segvol_args::sizes_of(*map, 12);
    auto net = segvol::net::SegVolNet::build(nn::params::Params(*map), sizes);
    if (!net) return fail_with(fmt::format("{:#}", net.error()));
    // The list is shared with attach_gpu and read only after the segmentation, so entries added at
    // any time up to then are reported.
    auto warnings = std::make_shared<std::vector<std::string>>();
    const auto on_gpu = segvol_args::attach_gpu(*net, *map, sizes, pref, warnings);
    if (!on_gpu) return fail_with(fmt::format("{:#}", on_gpu.error()));
    std::optional<std::vector<float>> text;
    // The tokenizer and text encoder are built only for a text prompt, and this block needs the
    // weight map still filled. The encoder is gone at its end; only the embedding stays.
    if (!names.empty()) {
        const auto tokenizer = segvol::bpe::Bpe::from_dir(models_dir);
        if (!tokenizer) return fail_with(fmt::format("{:#}", tokenizer.error()));
        const auto encoder =
            segvol::clip::TextEncoder::build(nn::params::Params(*map), segvol_args::clip_sizes_of(*map));
        if (!encoder) return fail_with(fmt::format("{:#}", encoder.error()));
        text = encoder->encode_structure(*tokenizer, names[0]);
    }
    // Code that reads weights from the map must stand above this line: the network, the GPU
    // attachment and the text encoder are all built from it.
    map->clear();

    std::vector<segvol::prompt::Box> bs;
    bs.reserve(boxes.size());
    for (const auto& b : boxes) bs.push_back(box_on(*prepared, b));
    std::vector<segvol::prompt::Point> ps;
    for (const auto& p : points) {
        segvol::prompt::Point q;
        // The same axis reordering as for boxes: the coordinate for canonical axis k is picked
        // from the typed X, Y, Z through axes[k].
        for (std::size_t k = 0; k < 3; ++k) q.coords[k] = to_prepared(*prepared, k, p[prepared->axes[k]]);
        q.label = 1;
        ps.push_back(q);
    }
    // The span only points into the text vector, which must therefore outlive this call. An empty
    // optional tells the run that no text was given.
    const auto out = segvol::infer::segment(
        *net, *prepared, ps, bs, text ? std::optional<std::span<const float>>(*text) : std::nullopt, options, progress);
    // Printed before the error check, so the warnings are shown even when the segmentation failed.
    for (const auto& w : *warnings) std::fprintf(stderr, "%s\n", w.c_str());
    if (!out) return fail_with(fmt::format("{:#}", out.error()));
    const auto mask = prepared->mask_to_volume_grid(out->mask, vol);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    J j;
    // The first dereference unwraps the result and the value inside picks the label, so this tells
    // what attach_gpu reported, not what --device asked for.
    j["device"] = *on_gpu ? nn::device::gpu_label() : nn::device::cpu_label();
    j["dims"] = vol.dims;
    j["prepared_dims"] = prepared->dims;
    // Counted on the mask mapped back to the volume's own grid, whereas prepared_voxels is the
    // figure the run itself returned.
    j["voxels"] = static_cast<std::size_t>(std::count(mask.begin(), mask.end(), std::uint8_t{1}));
    j["prepared_voxels"] = out->voxels;
    j["windows"] = out->windows;
    j["coarse_pass"] = out->coarse_pass;
    j["mask_sha256"] = hash::sha256(std::span<const std::uint8_t>(mask));
    J warn = J::array();
    for (const auto& w : *warnings) warn.push_back(w);
    j["warnings"] = std::move(warn);
    j["seconds"] = text::plain(seconds);
    j["peak_memory_mb"] = text::plain(peak_memory_mb());
    print_json(j);
    return 0;
}

// The option list in this text is kept by hand, so a new option needs a change both here and in
// the parsing loop.
Register reg("segvol",
             {"segvol DIR --models DIR (--box X0,Y0,Z0,X1,Y1,Z1 | --point X,Y,Z | --text NAME) [--no-refine] "
              "[--skip-search] [--threshold T] [--overlap O] [--device auto|cpu|gpu]",
              "SegVol prompted segmentation of the folder's image series: result, mask SHA-256, seconds, peak memory",
              run_segvol});

}  // namespace
}  // namespace qrv::dev
