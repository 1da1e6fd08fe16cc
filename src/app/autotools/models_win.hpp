// The downloaded-models window and its fetch job: every asset the tools can download, what of it
// is on disk, and the fetch, update, remove and free actions. An update fetches into a private
// folder beside the models and swaps the files in only once the fetch succeeded, so a failed or
// cancelled update keeps the old model.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/autotools/context_fwd.hpp"
#include "base/error.hpp"
#include "base/progress.hpp"
#include "store/models.hpp"

namespace qrv::app::models_win {

struct ModelAction {
    enum class Kind { Fetch, Refetch, Remove, FreeSpare, FetchMissing, UpdateAll, FreeAll };
    Kind kind = Kind::Fetch;
    std::size_t row = 0;
};

using Rows = std::vector<std::pair<models::ModelAsset, models::AssetStatus>>;

// The weight loaders of the engines built into this program.
models::Loaders loaders();
Rows model_scan(const std::filesystem::path& root);
// One asset fetched again: into a private folder under `root`, then its files renamed over the
// old ones; the old model is untouched when the fetch fails.
Status refetch_asset(const models::ModelAsset& asset, const std::filesystem::path& root, progress::ProgressSink& sink,
                     const models::Loaders& loaders);
// The job body: the assets one after the other; the outcome line, or the first failure.
Result<std::string> fetch_models(const std::vector<models::ModelAsset>& assets, const std::filesystem::path& root,
                                 bool replace, progress::Progress& progress, const models::Loaders& loaders);
void start_model_fetch(const auto_tools::Tooling& ctx, std::vector<models::ModelAsset> assets, bool replace);
void on_model_fetch_done(const auto_tools::Tooling& ctx, Result<std::string> result);
void apply_model_action(const auto_tools::Tooling& ctx, const ModelAction& action, const Rows& rows);
// The dispatcher's turn while the window is open.
void models_window(const auto_tools::Tooling& ctx);
void poll_model_fetch(const auto_tools::Tooling& ctx);

}  // namespace qrv::app::models_win
