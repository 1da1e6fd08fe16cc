#include "app/widgets/rects.hpp"

namespace qrv::app::widgets {

ItemRects*& rect_sink() {
    static ItemRects* sink = nullptr;
    return sink;
}

void note(ItemRects& rects, const std::string& name, ImVec2 min, ImVec2 max) {
    rects[name] = {min.x, min.y, max.x, max.y};
}

void note(ItemRects& rects, const std::string& name) {
    note(rects, name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

void note(const std::string& name) {
    if (ItemRects* sink = rect_sink()) note(*sink, name);
}

}  // namespace qrv::app::widgets
