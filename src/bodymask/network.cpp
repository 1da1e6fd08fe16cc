// The model-assisted body outline's network: a body model of the catalogue run through the organ
// run's engine.
#include <algorithm>

#include "autoseg/autoseg.hpp"
#include "autoseg/weights.hpp"
#include "bodymask/bodymask.hpp"

namespace qrv::bodymask {

// The directory and device are captured by value, so the returned function may outlive the
// arguments it was made from. Nothing is looked up or run until it is called.
NetworkRun model_network(const std::filesystem::path& models_dir, nn::device::DevicePref device) {
    return [models_dir, device](const volume::Volume& volume, std::uint8_t model, float start, float span,
                                progress::Progress& progress) -> Result<NetworkAnswer> {
        // 0 picks the 6 mm model and 1 the 1.5 mm one; any other number falls to the MR model.
        const char* id = model == 0 ? "body_6mm" : model == 1 ? "body_1_5mm" : "body_mr";
        const auto specs = autoseg::weights::all_specs();
        const auto it = std::find_if(specs.begin(), specs.end(), [id](const auto& s) { return s.id == id; });
        if (it == specs.end()) return fail(ErrorKind::NotFound, "the body network {} is not in the catalogue", id);
        // The span covers just the found entry and points into the local `specs`, which has to
        // stay alive until the run returns.
        QRV_TRY(auto run, autoseg::run_specs(volume, std::span(&*it, 1), "body outline", start, span, device,
                                             models_dir, progress));
        return NetworkAnswer{std::move(run.labels), std::move(run.device)};
    };
}

Result<BodyResult> contour_body_with_models(const volume::Volume& volume, const BodyOptions& options,
                                            const std::filesystem::path& models_dir, progress::Progress& progress) {
    return contour_body(volume, options, model_network(models_dir, options.device), progress);
}

}  // namespace qrv::bodymask
