/*
 * Keeps the installed rectangle record and the current naming scope as process-wide state, and
 * writes item rectangles through them. Each note reads ImGui's last item, so it has to follow the
 * drawing call directly.
 */
#include "app/widgets/rects.hpp"

#include <utility>

namespace qrv::app::widgets {

ItemRects*& rect_sink() {
    static ItemRects* sink = nullptr;
    return sink;
}

void note(ItemRects& rects, const std::string& name, ImVec2 min, ImVec2 max) {
    // A repeated name overwrites the earlier rectangle.
    rects[name] = {min.x, min.y, max.x, max.y};
}

void note(ItemRects& rects, const std::string& name) {
    note(rects, name, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

namespace {

struct Naming {
    std::string prefix;
    bool on = false;
};

Naming& naming() {
    static Naming n;
    return n;
}

}  // namespace

// A nested scope's prefix replaces the outer one and is not joined to it. The old state is moved
// into the object first, so scopes must end in reverse order.
ItemNames::ItemNames(std::string prefix) : saved_prefix_(std::move(naming().prefix)), saved_on_(naming().on) {
    naming().prefix = std::move(prefix);
    naming().on = true;
}

ItemNames::~ItemNames() {
    naming().prefix = std::move(saved_prefix_);
    naming().on = saved_on_;
}

std::string_view label_name(std::string_view label) { return label.substr(0, label.find("##")); }

void record_item(std::string_view label, std::string_view name) {
    ItemRects* sink = rect_sink();
    if (sink == nullptr) return;
    const Naming& n = naming();
    if (name.empty()) {
        if (!n.on) return;
        name = label_name(label);
        // A label such as "##list" has no visible part and leaves no record.
        if (name.empty()) return;
    }
    std::string key;
    key.reserve(n.prefix.size() + name.size());
    key += n.prefix;
    key += name;
    note(*sink, key);
}

void note(const std::string& name) {
    if (ItemRects* sink = rect_sink()) note(*sink, name);
}

}  // namespace qrv::app::widgets
