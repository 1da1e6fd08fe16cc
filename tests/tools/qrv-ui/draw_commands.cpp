/*
 * Turns the words of a script line into calls on the viewer's drawing tools, and writes
 * structures, segments and undo entries back as JSON lines. draw_command serves the headless
 * harness and draw_display_command the real window; both build their dumps with rois and segs.
 * False leaves the line to another handler, while a line that is recognised but malformed throws.
 * Tool settings live in the viewer's struct_tools, so they hold for the pointer events that
 * follow.
 */
#include "qrv-ui/draw_commands.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "app/frame/contexts.hpp"
#include "app/structure/tools/context.hpp"
#include "app/structure/tools/contour_edit.hpp"
#include "app/structure/tools/seg.hpp"
#include "app/structure/tools/struct_tools.hpp"
#include "app/structure/tools/tools.hpp"
#include "app/views/draw_tools.hpp"
#include "app/views/plane_geometry.hpp"

namespace qrv::ui {

namespace {

namespace ed = app::editor;

// The letter's distance from A is the slot index: A gives 0 and D gives 3. Lower case, longer
// words and an empty string throw, so the result stays within 0 to 3 and can index model.slots.
int workspace(const std::string& s) {
    if (s.size() == 1 && s[0] >= 'A' && s[0] <= 'D') return s[0] - 'A';
    throw std::runtime_error(fmt::format("not a workspace letter: {}", s));
}

// n counts the command word too, so need(w, 2) asks for one argument. Call it before indexing w,
// because operator[] does not check the range.
void need(const std::vector<std::string>& w, std::size_t n) {
    if (w.size() < n) throw std::runtime_error("missing argument");
}

app::views::ToolEvent::Kind kind_of(const std::string& s) {
    using K = app::views::ToolEvent::Kind;
    if (s == "press") return K::Press;
    if (s == "drag") return K::Drag;
    if (s == "release") return K::Release;
    if (s == "double") return K::DoubleClick;
    if (s == "right") return K::RightClick;
    throw std::runtime_error(fmt::format("unknown pointer event {}", s));
}

nlohmann::ordered_json rois(const app::ViewerApp& a, int ws) {
    nlohmann::ordered_json j;
    const auto& s = a.model.slots[static_cast<std::size_t>(ws)];
    j["set"] = s.set;
    // The largest size_t value means that no structure is being edited; it is written as null so
    // that a reader does not take it for an index.
    j["edit_roi"] = s.edit_roi == std::numeric_limits<std::size_t>::max() ? nlohmann::ordered_json()
                                                                          : nlohmann::ordered_json(s.edit_roi);
    j["sets"] = nlohmann::ordered_json::array();
    // An empty workspace still gives set, edit_roi and an empty sets array, so a reader finds the
    // same keys.
    if (!s.study) return j;
    for (const auto& set : s.study->structure_sets) {
        nlohmann::ordered_json js;
        js["label"] = set.label;
        js["locked"] = set.approved;
        js["sop_instance_uid"] = set.sop_instance_uid;
        js["rois"] = nlohmann::ordered_json::array();
        for (const auto& r : set.rois) {
            std::size_t points = 0;
            // Summed over the contours: two contours of 40 and 25 points give contours 2 and
            // points 65.
            for (const auto& c : r.contours) points += c.points.size();
            js["rois"].push_back({{"name", r.name},
                                  {"number", r.number},
                                  {"type", r.interpreted_type},
                                  {"colour", r.color},
                                  {"contours", r.contours.size()},
                                  {"points", points}});
        }
        j["sets"].push_back(std::move(js));
    }
    return j;
}

nlohmann::ordered_json segs(const app::ViewerApp& a, int ws) {
    nlohmann::ordered_json j;
    const auto& s = a.model.slots[static_cast<std::size_t>(ws)];
    j["seg_series"] = s.seg_series;
    j["segment"] = s.segment;
    j["series"] = nlohmann::ordered_json::array();
    if (!s.study) return j;
    for (const auto& series : s.study->seg_series) {
        nlohmann::ordered_json js;
        js["description"] = series.description;
        js["referenced_series_uid"] = series.referenced_series_uid;
        js["dims"] = series.grid.dims;
        js["segments"] = nlohmann::ordered_json::array();
        for (const auto& g : series.segments)
            js["segments"].push_back(
                {{"name", g.name}, {"colour", g.color}, {"voxels", g.voxel_count()}, {"undo", g.undo_stack().size()}});
        j["series"].push_back(std::move(js));
    }
    return j;
}

}  // namespace

// Arguments are converted with std::stoi, std::stof and the like, which throw when the text does
// not start with a number. The true at the end is reached only after a command has run, since the
// last else returns false.
bool draw_command(Harness& h, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty()) return false;
    app::ViewerApp& a = h.app();
    ed::StructTools& t = a.features.struct_tools;
    const std::string& c = w[0];
    if (c == "set-tool") {
        need(w, 2);
        ed::set_seg_tool(app::editor::editing(a), std::stoi(w[1]));
    } else if (c == "draw-mode") {
        need(w, 2);
        t.draw_mode = static_cast<std::uint8_t>(std::stoi(w[1]));
    } else if (c == "brush") {
        need(w, 2);
        a.features.struct_tools.brush_radius = std::stof(w[1]);
    } else if (c == "brush-edge") {
        need(w, 3);
        t.brush_edge = static_cast<std::uint8_t>(std::stoi(w[1]));
        t.brush_tolerance = std::stof(w[2]);
    } else if (c == "brush-3d") {
        need(w, 2);
        t.brush_3d = w[1] == "on";
    } else if (c == "pointer") {
        // In "pointer B 0 press 100 120 30.7 alt" the workspace, plane, event and three
        // coordinates are words 1 to 6, and flags start at word 7. Everything is parsed and
        // checked before tool_event runs, so a bad word leaves the editor untouched.
        need(w, 7);
        app::views::ToolEvent e;
        e.kind = kind_of(w[3]);
        e.voxel = {std::stod(w[4]), std::stod(w[5]), std::stod(w[6])};
        for (std::size_t i = 7; i < w.size(); ++i) {
            if (w[i] == "alt")
                e.alt = true;
            else if (w[i] == "ctrl")
                e.ctrl = true;
            else if (w[i].starts_with("y="))
                e.pointer_y = std::stof(w[i].substr(2));
            else
                throw std::runtime_error(fmt::format("unknown pointer flag {}", w[i]));
        }
        const int plane = std::stoi(w[2]);
        if (plane < 0 || plane > 2) throw std::runtime_error("plane is 0, 1 or 2");
        // The slice is the voxel's coordinate across the plane, cut to a whole number: 30.7 gives
        // 30. Negative levels become 0 first, because converting a double of -1 or less to an
        // unsigned type is undefined. The event itself keeps the position as given.
        const double level = e.voxel[ed::axis_of_plane(plane)];
        app::views::tool_event(a, workspace(w[1]), plane, static_cast<std::size_t>(std::max(0.0, level)), e);
    } else if (c == "new-roi") {
        need(w, 2);
        ed::new_roi(ed::drawing(ed::editing(a)), workspace(w[1]), w.size() > 2 ? std::optional(w[2]) : std::nullopt,
                    "ORGAN");
    } else if (c == "create-seg") {
        need(w, 2);
        ed::create_seg(app::editor::editing(a), workspace(w[1]));
    } else if (c == "mask-act") {
        need(w, 3);
        const int act = std::stoi(w[2]);
        // Checked before the cast, since static_cast would also turn a number outside the list
        // into a MaskAct.
        if (act < 0 || act > 6) throw std::runtime_error("mask action is 0 to 6");
        ed::apply_mask_act(app::editor::editing(a), workspace(w[1]), static_cast<ed::MaskAct>(act));
    } else if (c == "grow-limit") {
        need(w, 5);
        // The script gives KIND, CONTAINER, ITEM, but ItemRef takes the kind last: "grow-limit A 1
        // 0 4" becomes {0, 4, 1}.
        t.grow_limit = app::ItemRef{std::stoul(w[3]), std::stoul(w[4]), std::stoi(w[2])};
    } else if (c == "undo-roi") {
        need(w, 2);
        ed::undo_roi_edit(ed::drawing(ed::editing(a)), workspace(w[1]));
    } else if (c == "dump-rois") {
        need(w, 2);
        out << rois(a, workspace(w[1])).dump() << "\n";
    } else if (c == "dump-segs") {
        need(w, 2);
        out << segs(a, workspace(w[1])).dump() << "\n";
    } else if (c == "dump-undo") {
        nlohmann::ordered_json j = nlohmann::ordered_json::array();
        // One list serves all workspaces, so each entry names its own. It gives the positions of
        // the set and structure as well as their identifiers.
        for (const auto& s : a.features.struct_tools.roi_undo)
            j.push_back(
                {{"ws", s.ws}, {"set", s.set}, {"roi", s.roi}, {"set_uid", s.set_uid}, {"roi_number", s.roi_number}});
        out << j.dump() << "\n";
    } else {
        return false;
    }
    return true;
}

bool draw_display_command(app::ViewerApp& a, const std::vector<std::string>& w, std::ostream& out) {
    if (w.empty()) return false;
    const std::string& c = w[0];
    if (c == "view") {
        need(w, 3);
        const int ws = workspace(w[1]);
        const int plane = std::stoi(w[2]);
        const auto& slot = a.model.slots[static_cast<std::size_t>(ws)];
        // Both checks guard what follows: plane indexes slot.views, and the layout dereferences
        // the study's volume.
        if (plane < 0 || plane > 2 || !slot.has_volume()) throw std::runtime_error("no such view");
        const auto& vs = slot.views[static_cast<std::size_t>(plane)];
        for (const auto& p : a.frame.pane_rects) {
            if (p.ws != ws || static_cast<int>(p.kind) != plane) continue;
            // Works out where the image lies from the pane's rectangle in the last drawn frame and
            // the view's present slice, zoom and pan, so a driver can turn voxels into window
            // positions.
            const auto g = app::views::layout(*slot.study->volume, plane, vs.slice, vs.zoom, vs.pan,
                                              ImVec2(p.min.x, p.min.y), ImVec2(p.max.x, p.max.y));
            nlohmann::ordered_json j;
            j["view"] = {{"image", {g.image_min.x, g.image_min.y, g.image_max.x, g.image_max.y}},
                         {"size", g.size},
                         {"mm", g.mm},
                         {"brush_mm", a.features.struct_tools.brush_radius},
                         {"slice", vs.slice},
                         {"cursor", slot.cursor},
                         {"dims", slot.study->volume->dims}};
            // std::endl flushes, so a program reading this output through a pipe gets the line at
            // once.
            out << j.dump() << std::endl;
            return true;
        }
        throw std::runtime_error("that pane was not drawn");
    }
    if (c == "draw-dump") {
        need(w, 2);
        const int ws = workspace(w[1]);
        nlohmann::ordered_json j;
        j["rois"] = rois(a, ws);
        j["segs"] = segs(a, ws);
        out << j.dump() << std::endl;
        return true;
    }
    return false;
}

}  // namespace qrv::ui
