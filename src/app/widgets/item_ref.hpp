// The key of a pickable structure or segment of one workspace (the workspace travels beside it).
#pragma once

#include <cstddef>

namespace qrv::app {

struct ItemRef {
    std::size_t container = 0;  // a structure set or a segmentation series of the workspace
    std::size_t item = 0;       // a structure of the set or a segment of the series
    int kind = 0;               // 0 a structure of a structure set, 1 a segment of a segmentation series
    bool operator==(const ItemRef&) const = default;
};

}  // namespace qrv::app
