/*
 * Parses the committed plans and converts the checkpoint into weights; a step that returns an
 * error adds a test failure with its error chain and leaves that member default-constructed.
 */
#include "autoseg/autoseg_testing.hpp"

#include <gtest/gtest.h>

namespace qrv::testing {

FixtureNet fixture_net(const std::filesystem::path& cache) {
    FixtureNet f;
    const std::string text = read_file(autoseg_data() / "unet" / "plans.json");
    auto config = autoseg::ModelConfig::from_plans_json(text);
    // ADD_FAILURE is non-fatal, so bad plans do not stop the conversion below.
    if (config)
        f.config = std::move(*config);
    else
        ADD_FAILURE() << config.error().chain();
    progress::Quiet quiet;
    const nn::cache::ConvertSpec spec = nn::cache::organ_spec("fixture");
    auto weights = nn::cache::convert_checkpoint(autoseg_data() / "unet" / "checkpoint_final.pth", cache, spec, quiet);
    if (weights)
        f.weights = std::move(*weights);
    else
        ADD_FAILURE() << weights.error().chain();
    return f;
}

}  // namespace qrv::testing
