// `qrv-dev body DIR [options]`: loads a folder and contours the patient outline of its image
// series; prints the result without its mask, plus the mask's SHA-256.
#include <charconv>
#include <string_view>

#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/organ_args.hpp"
#include "bodymask/bodymask.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

bool parse_number(const std::string& s, double& out) {
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The folder must be the first word. It is loaded before the options are read because their
// defaults depend on the modality of the active series, so a mistyped option is reported only
// after the load.
int run_body(const Args& args) {
    if (args.empty()) return usage_error("body");
    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    // Must come before the next line, which indexes `series` by active_series.
    if (study->series.empty()) return fail_with("the folder holds no image series");
    bodymask::BodyOptions o = bodymask::default_options(study->series[study->active_series].modality);
    std::filesystem::path models_dir;

    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--keep-equipment") {
            o.remove_equipment = false;
            continue;
        }
        if (a == "--no-thin") {
            o.keep_thin = false;
            continue;
        }
        if (a == "--hollow") {
            o.solid = false;
            continue;
        }
        // The flags without a value have been dealt with above, so any other word needs one after
        // it, and `++i` steps over that value.
        if (i + 1 >= args.size()) return usage_error("body");
        const std::string& v = args[++i];
        double x = 0;
        // Each condition tests name and value together, so a bad value matches no branch:
        // `--method other` falls through to the usage error just as an unknown option does.
        if (a == "--method" && (v == "classical" || v == "model")) {
            o.method = v == "model" ? bodymask::Method::ModelAssisted : bodymask::Method::Classical;
        } else if (a == "--model" && (v == "0" || v == "1" || v == "2")) {
            // The condition admits only the three digits, so the subtraction gives 0 to 2: "2"
            // becomes '2' - '0' = 2.
            o.model = static_cast<std::uint8_t>(v[0] - '0');
        } else if (a == "--device" && parse_device(v)) {
            o.device = *parse_device(v);
        } else if (a == "--models") {
            models_dir = v;
        } else if (a == "--threshold" && parse_number(v, x)) {
            // Replaces the whole default rule, whatever it was for this modality, with a fixed
            // threshold narrowed to float.
            o.rule = bodymask::Fixed{static_cast<float>(x)};
        } else if (a == "--detail-mm" && parse_number(v, x)) {
            o.detail_mm = x;
        } else if (a == "--smooth-mm" && parse_number(v, x)) {
            o.smooth_mm = x;
        } else if (a == "--min-part-cm3" && parse_number(v, x)) {
            o.min_part_cm3 = x;
        } else {
            return usage_error("body");
        }
    }

    // Filled in after the loop, so the default folder is looked up only when --models gave none.
    if (models_dir.empty()) models_dir = default_organ_models();
    auto r = bodymask::contour_body_with_models(*study->volume, o, models_dir, progress);
    if (!r) return fail_with(fmt::format("{:#}", r.error()));
    J pieces = J::array();
    // The braced key and value pairs become one JSON object per piece.
    for (const auto& p : r->pieces) pieces.push_back({{"voxels", p.voxels}, {"volume_cm3", text::plain(p.volume_cm3)}});
    J j;
    j["name"] = r->name;
    j["method"] = r->method == bodymask::Method::Classical ? "classical" : "model";
    j["device"] = r->device_label;
    j["dims"] = r->dims;
    j["voxels"] = r->voxels;
    j["volume_cm3"] = text::plain(r->volume_cm3);
    j["left_out_voxels"] = r->left_out_voxels;
    j["thin_kept_voxels"] = r->thin_kept_voxels;
    j["warnings"] = r->warnings;
    j["pieces"] = std::move(pieces);
    j["frame_of_reference"] = utf8(r->frame_of_reference);
    // Lets two runs be compared without printing the mask. The digest is taken over the mask
    // alone, so compare `dims` with it.
    j["mask_sha256"] = hash::sha256(r->mask);
    print_json(j);
    return 0;
}

// Hands the command word, its texts and run_body to Register during static initialisation; a new
// option needs a branch in run_body and a mention here.
Register reg("body", {"body DIR [--method classical|model] [--model 0|1|2] [--device auto|cpu|gpu] [--models DIR] "
                      "[--threshold HU] [--detail-mm MM] "
                      "[--smooth-mm MM] [--min-part-cm3 CM3] [--keep-equipment] [--no-thin] [--hollow]",
                      "the patient outline of a folder's image series: volume, pieces, what was left out, the mask's "
                      "SHA-256",
                      run_body});

}  // namespace
}  // namespace qrv::dev
