// The record of named item rectangles (min x, min y, max x, max y in screen points) that scripted
// clicks and the window checks aim at. Drawing code notes the last item under a name, either into
// a record it is handed or into the one a `RectScope` has installed for the code it calls.
#pragma once

#include <array>
#include <map>
#include <string>

#include <imgui.h>

namespace qrv::app::widgets {

using ItemRects = std::map<std::string, std::array<float, 4>>;

// The installed record; nothing while no `RectScope` is alive.
ItemRects*& rect_sink();

// Notes the last item's rectangle under `name` in the installed record, if there is one.
void note(const std::string& name);
// Notes the last item's rectangle under `name` in `rects`.
void note(ItemRects& rects, const std::string& name);
// Notes the rectangle `min`..`max` under `name` in `rects`.
void note(ItemRects& rects, const std::string& name, ImVec2 min, ImVec2 max);

// Installs `rects` as the record for the lifetime of this object (the earlier one comes back).
class RectScope {
public:
    explicit RectScope(ItemRects& rects) : saved_(rect_sink()) { rect_sink() = &rects; }
    ~RectScope() { rect_sink() = saved_; }
    RectScope(const RectScope&) = delete;
    RectScope& operator=(const RectScope&) = delete;

private:
    ItemRects* saved_;
};

}  // namespace qrv::app::widgets
