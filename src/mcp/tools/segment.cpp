// The organ segmentation and body outline tools.
#include "mcp/tools/segment.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>

#include <fmt/ranges.h>

#include "autoseg/autoseg.hpp"
#include "autoseg/weights.hpp"
#include "base/text.hpp"
#include "masks/segmentation.hpp"
#include "mcp/phi.hpp"
#include "mcp/tools/session_tools.hpp"
#include "store/models.hpp"

namespace qrv::mcp::tools::segment {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The order matters: part_flags turns a name's position here into the index of its flag in
// autoseg::PartFlags, so moving an entry would switch on a different part.
constexpr std::array<std::string_view, 5> kParts{"organs", "vertebrae", "cardiac", "muscles", "ribs"};

// The organ-model folder of the configuration.
fs::path weights_folder(const config::Config& c) { return c.models_folder() / "totalsegmentator"; }

// Auto leaves the switch through break and shares the final return, which also gives a result for
// a value that matches no case.
nn::device::DevicePref device_of(const config::Config& c) {
    switch (c.device_pref()) {
        case config::DevicePref::Gpu: return nn::device::DevicePref::Gpu;
        case config::DevicePref::Cpu: return nn::device::DevicePref::Cpu;
        case config::DevicePref::Auto: break;
    }
    return nn::device::DevicePref::Auto;
}

// Folds only A to Z, independent of the locale. Any other byte, including those of multi-byte
// UTF-8 letters, has to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Turns the requested names into one flag per part. An empty list means every part, a repeated
// name just sets its flag again, and a single unknown name refuses the whole request. For example,
// {"Ribs"} matches "ribs" at position 4, so only flags[4] is set.
Result<autoseg::PartFlags> part_flags(const std::vector<std::string>& parts) {
    autoseg::PartFlags flags{};
    if (parts.empty()) {
        flags.fill(true);
        return flags;
    }
    for (const auto& p : parts) {
        const auto it =
            std::find_if(kParts.begin(), kParts.end(), [&](std::string_view n) { return ascii_iequal(p, n); });
        if (it == kParts.end())
            return fail(ErrorKind::InvalidArgument, "unknown part '{}'; the parts are {}", p, fmt::join(kParts, ", "));
        flags[static_cast<std::size_t>(it - kParts.begin())] = true;
    }
    return flags;
}

// Rounds to one decimal, so 12.34 becomes 12.3. JSON has no NaN or infinity, so a non-finite
// result is returned as null.
json round1(double v) {
    const double r = std::round(v * 10.0) / 10.0;
    if (!std::isfinite(r)) return nullptr;
    return r;
}

}  // namespace

Status refuse_download(bool allowed, std::uint64_t missing_bytes, std::string_view label) {
    // With nothing missing the call passes even when downloads are off, so weights already on disk
    // stay usable under that setting.
    if (allowed || missing_bytes == 0) return {};
    return fail(ErrorKind::NotFound,
                "the {} weights are not present ({} to download) and allow_model_download is off; fetch them once "
                "through the viewer's model manager (Tools > Models), or allow downloads in mcp.toml",
                label, models::human_bytes(missing_bytes));
}

Result<json> segment_organs(mcp::session::Session& s, const OrgansArgs& args, progress::Progress& progress) {
    // Stays empty unless one of the three spellings matches. The match is case-sensitive, unlike
    // that of the part names.
    std::optional<autoseg::Variant> variant;
    if (args.variant == "fast") variant = autoseg::Variant::Fast;
    if (args.variant == "high") variant = autoseg::Variant::High;
    if (args.variant == "preview") variant = autoseg::Variant::Preview;
    if (!variant)
        return fail(ErrorKind::InvalidArgument, "variant must be fast, high or preview (got '{}')", args.variant);
    QRV_TRY(const autoseg::PartFlags flags, part_flags(args.parts));

    // The weights, before any dataset or image is touched.
    const config::Config& c = s.config();
    const fs::path folder = weights_folder(c);
    // Adds up only the models that this variant and these parts need and that are not in the
    // folder yet; the sum is the download size quoted in a refusal.
    std::uint64_t missing = 0;
    for (const auto& spec : autoseg::variant_specs(*variant, flags))
        if (!autoseg::weights::is_cached(spec, folder)) missing += spec.size_bytes;
    QRV_CHECK(refuse_download(c.allow_model_download, missing, "TotalSegmentator"));

    QRV_TRY(const mcp::session::Dataset* d, s.dataset(args.dataset));
    QRV_TRY(const std::size_t index, mcp::session::Session::series_index(*d, args.series));
    QRV_TRY(const auto volume, s.volume(args.dataset, index, progress));
    QRV_TRY(const autoseg::AutosegResult run, autoseg::run(*volume, *variant, device_of(c), flags, folder, progress));
    if (run.hits.empty()) return fail("no organs were found in this volume");

    // The wanted names are lowered once here and each hit's name is lowered when compared, so
    // letter case does not matter. An empty list keeps every organ found.
    std::vector<std::string> keep;
    keep.reserve(args.keep.size());
    for (const auto& k : args.keep) keep.push_back(text::lower(k));
    std::vector<segmentation::LabelClass> kept;
    for (const auto& h : run.hits) {
        if (!keep.empty() && std::find(keep.begin(), keep.end(), text::lower(h.name)) == keep.end()) continue;
        kept.push_back({h.label, h.name, {h.color.r, h.color.g, h.color.b}});
    }
    // Since run.hits is not empty here, this happens only when `keep` named organs and none
    // matched. If at least one matches, the names that did not are passed over without an error.
    if (kept.empty()) {
        std::vector<std::string_view> found;
        found.reserve(run.hits.size());
        for (const auto& h : run.hits) found.push_back(h.name);
        return fail(ErrorKind::NotFound, "none of the requested organs was found; found: {}", fmt::join(found, ", "));
    }

    // One pass splits the label map; each segment is filed and dropped in turn, so the organs are
    // held about once, not twice, on the way into the dataset.
    std::vector<segmentation::Segmentation> segments =
        segmentation::Segmentation::from_label_map_many(run.dims, run.labels, kept);
    // The loop below takes segments from the back, so reversing first files them in their original
    // order: A, B, C is stored as C, B, A and A comes off first. Removing from the back also frees
    // a mask without shifting the others.
    std::reverse(segments.begin(), segments.end());
    // The spacing is in millimetres and 1000 mm³ make 1 cm³. Voxels of 1 x 1 x 3 mm give 0.003, so
    // 50,000 of them report 150 cm³.
    const double voxel_cm3 = volume->spacing.x * volume->spacing.y * volume->spacing.z / 1000.0;
    json structures = json::array();
    std::string set;
    while (!segments.empty()) {
        // This reference points into the vector and is dangling after pop_back, so every use of
        // `seg` has to come before that call.
        const segmentation::Segmentation& seg = segments.back();
        structures.push_back(json{{"name", seg.name},
                                  {"volume_cm3", session::round2(static_cast<double>(seg.voxel_count()) * voxel_cm3)}});
        std::vector<mcp::session::LandMask> one;
        one.push_back({seg.name, seg.color, seg.mask()});
        QRV_TRY(set, s.land_masks(args.dataset, index, volume->grid(), one));
        segments.pop_back();
    }

    return json{{"dataset", args.dataset},
                {"device", run.device},
                {"elapsed_s", round1(run.seconds)},
                {"series", index + 1},
                {"set", phi::clean_text(set)},
                {"structures", std::move(structures)},
                {"variant", autoseg::variant_label(*variant)}};
}

// Starts from the modality's defaults and overrides only the name and the method. The device is
// not set here; segment_body fills it in from the configuration.
bodymask::BodyOptions body_options(std::string_view modality, bool model_assisted) {
    bodymask::BodyOptions o = bodymask::default_options(modality);
    o.name = "BODY";
    o.method = model_assisted ? bodymask::Method::ModelAssisted : bodymask::Method::Classical;
    return o;
}

Result<json> segment_body(mcp::session::Session& s, const BodyArgs& args, progress::Progress& progress) {
    QRV_TRY(const mcp::session::Dataset* d, s.dataset(args.dataset));
    QRV_TRY(const std::size_t index, mcp::session::Session::series_index(*d, args.series));
    const std::string& modality = d->study.series[index].modality;
    // Checked before the volume is requested, so a misspelt method costs no image load. Past this
    // point, anything that is not model_assisted is classical.
    if (args.method != "classical" && args.method != "model_assisted")
        return fail(ErrorKind::InvalidArgument, "method must be classical or model_assisted (got '{}')", args.method);
    const bool model_assisted = args.method == "model_assisted";
    const config::Config& c = s.config();
    bodymask::BodyOptions options = body_options(modality, model_assisted);
    options.device = device_of(c);
    const fs::path folder = weights_folder(c);

    // Only the model-assisted method needs weights, so the classical one runs whatever the
    // download setting is.
    if (model_assisted) {
        const std::string_view id = bodymask::is_mr(modality) ? "body_mr" : "body_6mm";
        std::uint64_t missing = 0;
        // One model is wanted, picked by its id, so its size is assigned rather than summed.
        // `missing` stays 0 when that model is already cached, and the check below then passes.
        for (const auto& spec : autoseg::weights::all_specs())
            if (spec.id == id && !autoseg::weights::is_cached(spec, folder)) missing = spec.size_bytes;
        QRV_CHECK(refuse_download(c.allow_model_download, missing, "body-outline"));
    }

    QRV_TRY(const auto volume, s.volume(args.dataset, index, progress));
    QRV_TRY(const bodymask::BodyResult body,
            model_assisted ? bodymask::contour_body_with_models(*volume, options, folder, progress)
                           : bodymask::contour_body(*volume, options, {}, progress));
    std::vector<mcp::session::LandMask> masks;
    // The structure is filed under the caller's name, not the "BODY" set in the options. The mask
    // was computed on this volume, which is why the volume's own grid is filed with it.
    masks.push_back({args.name, {0, 200, 0}, body.mask});
    QRV_TRY(const std::string set, s.land_masks(args.dataset, index, volume->grid(), masks));

    // Each piece is rounded on its own, so the listed values need not add up to the rounded total:
    // two pieces of 10.004 show as 10.0 each, while 20.008 shows as 20.01.
    json pieces = json::array();
    for (const auto& p : body.pieces) pieces.push_back(session::round2(p.volume_cm3));
    // `index` counts from zero inside the code, and the answer adds one to give the series number
    // that describe also shows.
    return json{{"dataset", args.dataset},
                {"pieces", std::move(pieces)},
                {"removed_voxels", body.left_out_voxels},
                {"series", index + 1},
                {"set", phi::clean_text(set)},
                {"structure", args.name},
                {"volume_cm3", session::round2(body.volume_cm3)}};
}

}  // namespace qrv::mcp::tools::segment
