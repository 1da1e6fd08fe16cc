#include "registration/reg_params.hpp"

#include <fmt/format.h>

namespace qrv::registration {

std::string_view method_label(RegMethod m) {
    switch (m) {
        case RegMethod::ElastixRigid: return "Rigid - Euler 6-DOF (elastix, ASGD)";
        case RegMethod::ElastixBSpline: return "Deformable - rigid + B-spline FFD (elastix, ASGD)";
        case RegMethod::PlastimatchBSpline: return "Deformable - B-spline (plastimatch, L-BFGS)";
        case RegMethod::Landmarks: return "Deformable - landmark warp (plastimatch, RBF)";
        case RegMethod::Given: return "Given - a transform matrix, not a recovered one";
    }
    return "";
}

std::string_view engine_name(RegMethod m) {
    switch (m) {
        case RegMethod::ElastixRigid: return "Quorvia rigid Euler 6-DOF (ASGD)";
        case RegMethod::ElastixBSpline: return "Quorvia rigid + B-spline FFD (ASGD)";
        case RegMethod::PlastimatchBSpline: return "Quorvia dense B-spline (L-BFGS)";
        case RegMethod::Landmarks: return "Quorvia landmark warp (RBF)";
        case RegMethod::Given: return "Quorvia given matrix";
    }
    return "Quorvia";
}

std::string_view metric_label(Metric m) { return m == Metric::MutualInformation ? "\u2212MI" : "MSD"; }

std::string RegistrationResult::metric_line() const {
    return fmt::format("{} {:.1f} \u25B6 {:.1f}  ({} iters, {:.1f} s)", metric_label(metric), initial_metric,
                       final_metric, iterations, elapsed_s);
}

}  // namespace qrv::registration
