// The dose-volume histograms of a folder as one request, from its load to the printed answer:
// what qrv-dev's dvh command runs and prints. The folder is loaded for this request alone, so the
// image's voxels, which no histogram reads (the contours are filled on the image's lattice), are
// let go as soon as the lattice is known, before the structures and the dose are read.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "study/loader.hpp"

namespace qrv::dvh::service {

struct FolderRequest {
    std::filesystem::path dir{};
    std::vector<std::string> names{};         // the structures; all of them when none is named
    std::vector<std::string> metric_texts{};  // as typed; the catalogue's default set when none
    std::optional<std::string> protocol{};    // a constraint protocol's text, its verdicts given
    std::optional<double> bin_width{};        // the dose grid's maximum / 2000 when none
    bool relative = false;                    // the curves in percent of each structure's volume
    // Whether the study keeps the image's voxels (see loader::LoadOptions): the answer is the
    // same either way.
    bool keep_voxels = false;
};

// Called once the folder is loaded, before any histogram is computed.
using Loaded = std::function<void(const loader::LoadedStudy&)>;

// The answer on the folder's first RT Dose as the command prints it: the dose (label, units,
// maximum), the request's notes, each structure's volumes, metric values and notes, the structures
// skipped and why, the metric and curve tables and the protocol's verdicts. Fails with the load's
// error, "the folder holds no RT Dose", or the service's refusal in its words.
Result<nlohmann::ordered_json> answer_folder(const FolderRequest& request, progress::Progress& progress,
                                             const Loaded& loaded = {});

}  // namespace qrv::dvh::service
