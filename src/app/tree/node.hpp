// The data tree's collapsible node, shared by the study body and the object sections.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/tree/rows.hpp"

namespace qrv::app::tree {

// The tree's collapsible node: a toggle arrow, then the wrapping title, which toggles the node on
// a primary click; the body indented below while open. The open state is kept under `key` (a
// position, not the node's identity); `default_open` counts until one is stored. The title records
// itself (widgets/rects.hpp) under `name` when one is given.
RowResponse wrapped_node(const std::string& key, bool default_open, const std::string& title,
                         const std::function<void()>& body, std::string_view name = {});

}  // namespace qrv::app::tree
