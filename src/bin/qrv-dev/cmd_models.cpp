// `qrv-dev models [ROOT] [--ensure ID] [--hub URL]`: the model-weights inventory with what of each
// asset lies under ROOT (else the models folder of the settings); --ensure fetches one asset
// first (only those this program can fetch itself), from the model host at --hub.
#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "store/models.hpp"
#include "store/settings.hpp"

namespace qrv::dev {
namespace {

namespace fs = std::filesystem;

// The engine's folder name doubles as its name in the printed list.
std::string_view engine_name(models::Engine e) { return models::folder_of(e); }

int run_models(const Args& args) {
    std::string root_text, ensure_id;
    bool have_root = false;
    models::Loaders loaders;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--ensure" && i + 1 < args.size())
            ensure_id = args[++i];
        else if (args[i] == "--hub" && i + 1 < args.size())
            loaders.hub = args[++i];
        else if (!have_root && !args[i].starts_with("--")) {
            // Only the first plain argument is the root; a second one falls through to the usage
            // error. The flag is kept apart from the text so that an empty ROOT still counts as
            // given and the settings are not consulted.
            root_text = args[i];
            have_root = true;
        } else
            return usage_error("models");
    }
    if (!have_root) {
        const auto s = settings::load();
        // With no folder in the settings an empty text is passed on, and root_from_setting decides
        // what it means, just as for an empty ROOT.
        root_text = s.models_dir ? s.models_dir->string() : std::string();
    }
    const fs::path root = models::root_from_setting(root_text);
    const auto assets = models::inventory();
    nlohmann::ordered_json j;
    j["root"] = text::lossy_utf8(root);
    if (!ensure_id.empty()) {
        // The id must match an inventory entry exactly; an unknown one ends the command before
        // anything is fetched or listed.
        auto it = std::find_if(assets.begin(), assets.end(), [&](const auto& a) { return a.id == ensure_id; });
        if (it == assets.end()) return fail_with(fmt::format("no asset {}", ensure_id));
        progress::Progress progress;
        // The fetch comes before the statuses are read, so the list below already shows the new
        // files. If it fails, the command stops and prints no list.
        if (auto r = models::ensure(*it, root, progress, loaders); !r) return fail_with(fmt::format("{:#}", r.error()));
        j["ensured"] = ensure_id;
    }
    auto list = nlohmann::ordered_json::array();
    for (const auto& a : assets) {
        // The status is worked out for each asset under the chosen root, while the id, the label
        // and the size come from the inventory and are the same for every root.
        const auto st = models::status(a, root);
        nlohmann::ordered_json aj;
        aj["id"] = a.id;
        aj["label"] = a.label;
        aj["engine"] = std::string(engine_name(a.engine));
        aj["folder"] = text::lossy_utf8(a.folder(root));
        aj["files"] = a.files;
        aj["intermediate_files"] = a.intermediate_files;
        aj["size"] = a.size;
        aj["size_text"] = models::human_bytes(a.size);
        aj["complete"] = st.complete;
        aj["partial"] = st.partial;
        aj["bytes"] = st.bytes;
        aj["spare_bytes"] = st.spare_bytes;
        aj["description"] = a.description;
        list.push_back(std::move(aj));
    }
    j["assets"] = std::move(list);
    print_json(j);
    return 0;
}

Register reg("models",
             {"models [ROOT] [--ensure ID] [--hub URL]",
              "list the model-weights assets and what of each lies under ROOT; --ensure fetches one", run_models});

}  // namespace
}  // namespace qrv::dev
