// The record of named item rectangles (min x, min y, max x, max y in screen points) that scripted
// clicks and the window checks aim at. The project's own controls (widgets.hpp) record the item
// they draw into the installed record: under the name they are given, or, while an `ItemNames`
// scope is alive, under their label without its "##" part; either way after the scope's prefix.
// Drawing code that draws a toolkit item directly notes it under a name, either into a record it
// is handed or into the one a `RectScope` has installed for the code it calls.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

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

// Names the items the project's controls draw while it is alive: `prefix` before each name, and a
// control given no name of its own records under its label without the "##" part. The earlier
// scope comes back at the end. Without one, a control records only when it is given a name.
class ItemNames {
public:
    explicit ItemNames(std::string prefix);
    ~ItemNames();
    ItemNames(const ItemNames&) = delete;
    ItemNames& operator=(const ItemNames&) = delete;

private:
    std::string saved_prefix_;
    bool saved_on_;
};

// `label` as a name: the part before "##" (the label's hidden id), all of it when there is none.
std::string_view label_name(std::string_view label);

// Records the last item into the installed record, if there is one: under the scope's prefix and
// `name`, or, with `name` empty and an `ItemNames` scope alive, under `label`'s name; otherwise
// not at all. This is what the project's controls call after drawing.
void record_item(std::string_view label, std::string_view name);

}  // namespace qrv::app::widgets
