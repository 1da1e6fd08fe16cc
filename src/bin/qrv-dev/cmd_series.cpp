// `qrv-dev series DIR`: reconstructs the first image series of a folder (grouped, split and
// ordered as the folder load does) and describes the volume, with a SHA-256 of its voxel values
// so that two reconstructions can be compared from the shell, and the value scale (real value =
// voxel × value_scale).
#include <algorithm>
#include <optional>

#include <fmt/ranges.h>

#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

// What one file of the folder is: its header, or a file left out (not DICOM, damaged, …).
struct Scan {
    std::optional<loader::detail::HeaderRecord> head;
    std::optional<loader::Skipped> skipped;
};

// The header through the fast walker where it takes the file, as the folder load reads it, else
// through the toolkit.
Scan scan(const fs::path& p) {
    auto head = loader::detail::scan_header_fast(p);
    if (!head) head = loader::detail::scan_header_toolkit(p);
    if (!head) return {std::nullopt, loader::unread_file(p)};
    return {std::move(head), std::nullopt};
}

int run_series(const Args& args) {
    if (args.size() != 1) return usage_error("series");
    const fs::path root = args[0];
    auto entries = dirwalk::walk(root);
    if (!entries) return fail_with(fmt::format("{:#}", entries.error()));
    // What the walk met and no read takes, then the files that are not DICOM, are named.
    std::vector<loader::Skipped> skipped = loader::walk_skips(*entries, root);
    std::vector<fs::path> files;
    for (auto& e : *entries)
        if (e.type == dirwalk::FileType::Regular) files.push_back(std::move(e.path));
    std::stable_sort(files.begin(), files.end());

    // The series as the folder load groups and splits them, in its order.
    std::vector<loader::detail::HeaderRecord> heads;
    for (auto& [head, left_out] : par::map(files, scan)) {
        if (left_out) skipped.push_back(std::move(*left_out));
        if (head) heads.push_back(std::move(*head));
    }
    std::vector<std::string> grouping;
    std::vector<loader::SeriesInfo> series = loader::image_series(std::move(heads), grouping);
    std::stable_sort(skipped.begin(), skipped.end(),
                     [](const loader::Skipped& a, const loader::Skipped& b) { return a.path < b.path; });
    const std::vector<std::string> skip_notes = loader::skip_warnings(skipped, root);
    if (series.empty()) {
        if (skip_notes.empty()) return fail_with(fmt::format("no image series with slice positions in {}", args[0]));
        return fail_with(
            fmt::format("no image series with slice positions in {}: {}", args[0], fmt::join(skip_notes, "; ")));
    }
    const loader::SeriesInfo& first = series.front();

    progress::Progress progress;
    auto loaded = loader::load_series_volume(first, progress);
    if (!loaded) return fail_with(fmt::format("{:#}", loaded.error()));
    const volume::Volume& v = loaded->volume;

    nlohmann::ordered_json j;
    j["series_instance_uid"] = text::lossy_utf8(std::string_view(first.series_instance_uid));
    j["modality"] = text::lossy_utf8(std::string_view(first.modality));
    j["description"] = text::lossy_utf8(std::string_view(first.description));
    j["files"] = first.files.size();
    j["series_count"] = series.size();
    j["progress"] = progress.get();
    const auto vj = volume_json(v);
    for (const char* key :
         {"dims", "spacing", "origin", "row_dir", "col_dir", "normal", "frame_of_reference_uid", "value_range"})
        j[key] = vj[key];
    // Real values are voxel × value_scale; the value range and the window are in voxel units.
    j["value_scale"] = text::plain(v.value_scale);
    j["window"] = {{"centre", text::plain(loaded->window.first)}, {"width", text::plain(loaded->window.second)}};
    j["suv_factor"] =
        first.suv_factor ? nlohmann::ordered_json(text::plain(*first.suv_factor)) : nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    for (const auto& w : skip_notes) warnings.push_back(text::lossy_utf8(std::string_view(w)));
    for (const auto& w : grouping) warnings.push_back(text::lossy_utf8(std::string_view(w)));
    for (const auto& w : loaded->warnings) warnings.push_back(text::lossy_utf8(std::string_view(w)));
    j["warnings"] = std::move(warnings);
    j["skipped"] = skipped_json(skipped);
    j["voxels_sha256"] = vj["voxels_sha256"];
    print_json(j);
    return 0;
}

Register reg("series",
             {"series DIR",
              "reconstruct the folder's first image series and describe the volume (with a SHA-256 of its voxels)",
              run_series});

}  // namespace
}  // namespace qrv::dev
