// The registration module's choices, made from what the workspaces hold: the series pickers, the
// sampling regions and start choices of a workspace, the repair of stale picks, the region and
// start of a run and the settings handed to the registration core. GUI thread only; every stale
// pick ends in a stated error text or a skipped entry.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/reg_service.hpp"
#include "app/model/model.hpp"
#include "app/model/workspace.hpp"
#include "app/reg/state.hpp"
#include "base/error.hpp"
#include "registration/reg_params.hpp"

namespace qrv::app {
class ViewerApp;
}  // namespace qrv::app

namespace qrv::app::reg {

struct RegCtx;

// What the choices read: the workspaces and the module's picks and settings. Made from the
// viewer or from the modules' context where a choice is asked for.
struct RegSource {
    RegSource(const Model& model, const RegModule& module) : model(model), module(module) {}
    RegSource(const ViewerApp& app);
    RegSource(const RegCtx& ctx);

    const Model& model;
    const RegModule& module;
};

// The first `n` characters (Unicode scalar values) of a text; never splits a character.
std::string first_chars(std::string_view text, std::size_t n);

// One entry per image series of every open workspace that holds a study, A first.
std::vector<RegChoice> reg_choices(RegSource src);
// "Whole image", then "▣ {ROI}" for every ROI of the active set with a contour of three or more
// points, then "✏ {segment}" for every non-empty segment of the selected segmentation series
// when it lies on the displayed volume's lattice.
std::vector<std::pair<RegRoi, std::string>> region_choices_for(RegSource src, int ws);
// The label of the module's region among the workspace's choices; nothing when it is not one.
std::optional<std::string> region_label(RegSource src, int ws);
// "Automatic", "Identity", "Centres of gravity", then "Centroids of {region label}" per region
// choice but the whole image.
std::vector<std::pair<RegInit, std::string>> init_choices_for(RegSource src, int ws);
// Repairs the fixed and the moving pick (see the module's rules): a valid fixed pick stays, a
// valid moving pick that differs from it stays.
void settle_reg_picks(const Model& model, RegModule& module);
// The sampling region of a run; nothing for the whole image. Errors: "workspace {} is not
// loaded", "the selected structure is gone", "'{}' has no planar contour inside the displayed
// volume", "the selected segmentation is gone", "'{}' is empty on this volume".
Result<std::shared_ptr<const registration::RegionMask>> region_for(RegSource src, int ws, const RegRoi& roi,
                                                                   double margin_mm);
// The workspace's loaded volume when `series` is the one it displays.
std::shared_ptr<const volume::Volume> pick_displayed_volume(RegSource src, int ws, std::size_t series);
// The metric a run of `method` optimises: the module's choice for the dense B-spline method, the
// one method whose rows offer a metric; mean squares for every other method, so that a choice made
// for the dense method never steers a run whose rows do not show it.
registration::Metric run_metric(registration::RegMethod method, registration::Metric chosen);
// The module's settings as the core's parameters for a run of the module's method, automatic
// start; the active registration's transform as the start transform when `refine` is set and its
// fixed workspace is the fixed pick's.
registration::RegParams current_reg_params(RegSource src, std::shared_ptr<const registration::RegionMask> region,
                                           bool refine);
// The same for a run of `method` (a propagation runs the dense method where the module's own
// method registers no deformation): its metric and the bending weight that follows it are the
// ones that method takes.
registration::RegParams reg_params_for(RegSource src, registration::RegMethod method,
                                       std::shared_ptr<const registration::RegionMask> region, bool refine);
// The module's settings as the library's registration request for a run of `method`, without its
// images and start (the job fills the images in): the metric that method takes, the module's
// numbers and landmarks, the region, and the active registration to refine as `reg_params_for`
// picks it.
reg_service::Request reg_request(RegSource src, registration::RegMethod method,
                                 std::shared_ptr<const registration::RegionMask> region, bool refine);
// The answer as the module keeps a run: its result with the answer's warnings, notes and verdict.
void take_answer(RegOutcome& out, reg_service::Answer answer);
// Turns the module's start choice into the core's start (the centroid start finds the structure's
// namesake on the moving series and both centroids).
Result<registration::RegInit> build_init(RegSource src);

}  // namespace qrv::app::reg
