#pragma once
// How the OpenMP threads of the network library wait between parallel regions.

namespace qrv::wait_policy {

// GNU OpenMP reads its wait policy once, when it is loaded with the network library. By default a
// thread that ends a parallel region spins for some hundred thousand rounds before it sleeps: on a
// small layer that is longer than the layer, and on a busy machine the spinning threads take the
// cores the working ones need. Sets OMP_WAIT_POLICY=passive, so that waiting threads park, unless
// the user chose a policy (OMP_WAIT_POLICY or GOMP_SPINCOUNT is set). The environment is changed
// here and nowhere else: each program calls this first in `main`, before any thread starts and
// can read the environment. The programs it starts inherit the setting. True when it was set.
bool park_at_start();

}  // namespace qrv::wait_policy
