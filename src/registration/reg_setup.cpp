#include "registration/reg_setup.hpp"

#include <algorithm>

#include "registration/plastimatch.hpp"

namespace qrv::registration {

Error cancelled_error() { return Error("registration cancelled", ErrorKind::Cancelled); }

double full_similarity(const RegSetup& setup, const Transform3& transform) {
    if (setup.params.metric == Metric::MutualInformation) return plastimatch::mi_value(setup, transform);
    if (setup.fixed_levels.empty() || setup.moving_levels.size() < setup.fixed_levels.size()) return 0.0;
    const std::size_t last = setup.fixed_levels.size() - 1;
    return msd_value(setup.fixed_levels[last], setup.moving_levels[last], transform,
                     std::max<std::size_t>(setup.params.samples, 2000));
}

}  // namespace qrv::registration
