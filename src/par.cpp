/*
 * Asks TBB how many threads the calling task arena may use.
 */
#include "par.hpp"

#include <tbb/info.h>

namespace qrv::par {

int concurrency() { return tbb::this_task_arena::max_concurrency(); }

}  // namespace qrv::par
