// `qrv-dev series DIR`: reconstructs the first image series of a folder and describes the volume,
// with a SHA-256 of its voxel values so that two reconstructions can be compared from the shell,
// and the value scale (real value = voxel × value_scale).
#include <algorithm>
#include <bit>
#include <limits>
#include <map>
#include <optional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "base/dirwalk.hpp"
#include "base/par.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

bool image_modality(const std::string& m) {
    static const char* const list[] = {"CT", "MR", "PT", "NM", "US", "OT",     "DX",
                                       "CR", "MG", "XA", "RF", "PX", "RTIMAGE"};
    return m.empty() || std::find(std::begin(list), std::end(list), m) != std::end(list);
}

// A positioned image file's series record, or nothing for anything else.
std::optional<loader::SeriesInfo> scan(const fs::path& p) {
    auto file = dicomfile::open(p, DCM_PixelData);
    if (!file) return std::nullopt;
    DcmDataset& ds = *(*file)->getDataset();
    if (!ds.tagExists(DCM_ImagePositionPatient) || !ds.tagExists(DCM_Rows)) return std::nullopt;
    loader::SeriesInfo s = loader::series_info_of(ds, p);
    if (!image_modality(s.modality)) return std::nullopt;
    return s;
}

int run_series(const Args& args) {
    if (args.size() != 1) return usage_error("series");
    auto files = dirwalk::files(args[0]);
    if (!files) return fail_with(fmt::format("{:#}", files.error()));
    std::stable_sort(files->begin(), files->end());

    // Group positioned image files by Series Instance UID; the first file in path order describes
    // the series. The series with the most files comes first, then the lowest Series Number.
    std::vector<loader::SeriesInfo> series;
    std::map<std::string, std::size_t> index;
    for (auto& s : par::filter_map(*files, scan)) {
        auto [it, fresh] = index.emplace(s.series_instance_uid, series.size());
        if (fresh)
            series.push_back(std::move(s));
        else
            series[it->second].files.push_back(s.files.front());
    }
    if (series.empty()) return fail_with(fmt::format("no image series with slice positions in {}", args[0]));
    std::stable_sort(series.begin(), series.end(), [](const loader::SeriesInfo& a, const loader::SeriesInfo& b) {
        constexpr auto none = std::numeric_limits<std::int64_t>::max();
        if (a.files.size() != b.files.size()) return a.files.size() > b.files.size();
        if (a.series_number.value_or(none) != b.series_number.value_or(none))
            return a.series_number.value_or(none) < b.series_number.value_or(none);
        return a.series_instance_uid < b.series_instance_uid;
    });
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
    for (const auto& w : loaded->warnings) warnings.push_back(text::lossy_utf8(std::string_view(w)));
    j["warnings"] = std::move(warnings);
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
