// `qrv-dev organs DIR [--variant fast|high|preview] [--parts …] [--device …] [--models DIR]`: the
// organ run on a folder's image series: the classes found, the device, the seconds and the
// labels' SHA-256.
#include <fmt/format.h>

#include "autoseg/autoseg.hpp"
#include "base/hash.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "bin/qrv-dev/organ_args.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

using J = nlohmann::ordered_json;

// The position of a name is the index of its flag in autoseg::PartFlags, so the order here must
// match the flags: "vertebrae" is found at 1 and sets parts[1]. The count of 5 is repeated in the
// search below.
constexpr std::string_view kParts[] = {"organs", "vertebrae", "cardiac", "muscles", "ribs"};

int run_organs(const Args& args) {
    if (args.empty() || args[0].starts_with("--")) return usage_error("organs");
    autoseg::Variant variant = autoseg::Variant::Fast;
    // Without --parts all five parts are run.
    autoseg::PartFlags parts{true, true, true, true, true};
    nn::device::DevicePref device = nn::device::DevicePref::Auto;
    std::filesystem::path models_dir;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // Every option of this command takes a value, so the pair is checked once, up front; a
        // trailing "--device" is a usage error and args[++i] cannot run past the end.
        if (i + 1 >= args.size()) return usage_error("organs");
        const std::string& a = args[i];
        const std::string& v = args[++i];
        if (a == "--variant") {
            if (v == "fast")
                variant = autoseg::Variant::Fast;
            else if (v == "high")
                variant = autoseg::Variant::High;
            else if (v == "preview")
                variant = autoseg::Variant::Preview;
            else
                return usage_error("organs");
        } else if (a == "--parts") {
            // Starts afresh, so that the all-on default does not remain beneath the named parts. A
            // second --parts likewise replaces the first.
            parts = {};
            for (const auto& p : comma_list(v)) {
                std::size_t k = 0;
                while (k < 5 && kParts[k] != p) ++k;
                // The search ran through all names without a match, so 5 is not a valid index and
                // must be refused before parts[k] is written.
                if (k == 5) return usage_error("organs");
                parts[k] = true;
            }
        } else if (a == "--device") {
            const auto d = parse_device(v);
            if (!d) return usage_error("organs");
            device = *d;
        } else if (a == "--models") {
            models_dir = v;
        } else {
            return usage_error("organs");
        }
    }
    // The default folder is looked up once the options are read, and just when --models gave none.
    if (models_dir.empty()) models_dir = default_organ_models();

    progress::Progress progress;
    auto study = loader::load_directory(args[0], progress);
    if (!study) return fail_with(fmt::format("{:#}", study.error()));
    // Tested before the volume is dereferenced for the run, so that a folder without images ends
    // with a clear message.
    if (study->series.empty()) return fail_with("the folder holds no image series");
    auto r = autoseg::run(*study->volume, variant, device, parts, models_dir, progress);
    if (!r) return fail_with(fmt::format("{:#}", r.error()));

    J hits = J::array();
    for (const auto& h : r->hits) {
        hits.push_back({{"label", h.label},
                        {"name", h.name},
                        {"voxels", h.voxels},
                        {"volume_ml", text::plain(h.volume_ml)},
                        {"color", {h.color.r, h.color.g, h.color.b}}});
    }
    J j;
    // Variant and device are taken from the result, not from the options, so with "auto" the
    // output shows the device the run reports.
    j["variant"] = std::string(autoseg::variant_label(r->variant));
    j["device"] = r->device;
    j["dims"] = r->dims;
    j["seconds"] = text::plain(r->seconds);
    j["hits"] = std::move(hits);
    j["frame_of_reference"] = utf8(r->frame_of_reference_uid);
    // The label volume is too large to print; its hash lets two runs be compared for identical
    // labels.
    j["labels_sha256"] = hash::sha256(r->labels);
    print_json(j);
    return 0;
}

// Ties the command word to run_organs. The part names in the help text repeat kParts and have to
// change with it.
Register reg("organs",
             {"organs DIR [--variant fast|high|preview] [--parts organs,vertebrae,cardiac,muscles,ribs] "
              "[--device auto|cpu|gpu] [--models DIR]",
              "the organ auto-segmentation of a folder's image series: classes found, device, seconds, the labels' "
              "SHA-256",
              run_organs});

}  // namespace
}  // namespace qrv::dev
