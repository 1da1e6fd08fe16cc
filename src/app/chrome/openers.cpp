// What the Tools menu's openers start from: the reference workspace of Structure details, the
// destination of Transfer by relationship and its reference structure.
#include <string>

#include "app/chrome/chrome.hpp"
#include "app/structure/tools/items.hpp"
#include "base/text.hpp"

namespace qrv::app::chrome {

std::optional<int> details_reference(const Model& model, int w) {
    std::optional<int> r;
    for (int step = 1; step <= 3 && !r; ++step) {
        const int c = (w + step) % kWorkspaces;
        if (c == 0 || model.open[static_cast<std::size_t>(c)]) r = c;
    }
    if (!r || *r == w || !model.slots[static_cast<std::size_t>(*r)].study) return std::nullopt;
    return r;
}

int transfer_destination(const Model& model) {
    for (int ws = 1; ws < kWorkspaces; ++ws)
        if (model.open[static_cast<std::size_t>(ws)]) return ws;
    return 0;
}

std::optional<std::size_t> heart_reference(const Model& model, int ws) {
    const auto items = editor::combine_candidates(model.slots, ws);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string name = text::lower(items[i].second);
        if (name.find("heart") != std::string::npos || name.find("herz") != std::string::npos) return i;
    }
    return std::nullopt;
}

}  // namespace qrv::app::chrome
