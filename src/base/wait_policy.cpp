/*
 * Puts a passive OpenMP wait policy into the process environment unless either policy variable
 * exists, even empty.
 */
#include "base/wait_policy.hpp"

#include <cstdlib>

namespace qrv::wait_policy {

bool park_at_start() {
    if (std::getenv("OMP_WAIT_POLICY") != nullptr || std::getenv("GOMP_SPINCOUNT") != nullptr) return false;
    return ::setenv("OMP_WAIT_POLICY", "passive", 0) == 0;
}

}  // namespace qrv::wait_policy
