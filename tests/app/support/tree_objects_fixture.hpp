// What the object-section tests share: clicks and hover reads on named tree items, the texts the
// sections drew, a second phantom moved by (12, −9, 0) mm, and the small RT objects written with
// pydicom by tree_objects_fixture.py.
#pragma once

#include <map>
#include <string>

#include <fmt/format.h>
#include <imgui.h>

#include "app/support/harness_input.hpp"
#include "app/support/viewer_fixture.hpp"
#include "app/tree/object_rows.hpp"
#include "app/widgets/widgets.hpp"
#include "support/paths.hpp"

namespace qrv::app::testing {

inline std::array<float, 4> rect(qrv::ui::Harness& h, const std::string& name) {
    const auto it = h.app().frame.item_rects.find(name);
    if (it == h.app().frame.item_rects.end()) throw std::runtime_error("no item " + name);
    return it->second;
}
inline bool drawn(const std::string& name) { return tree::object_texts().count(name) > 0; }
inline tree::DrawnText drawn_text(const std::string& name) {
    const auto all = tree::object_texts();
    const auto it = all.find(name);
    if (it == all.end()) throw std::runtime_error("not drawn: " + name);
    return it->second;
}
inline std::string text_of(const std::string& name) { return drawn_text(name).text; }
// A click, then one more frame, so what a release did (menu entries, check boxes) is drawn.
inline void click(qrv::ui::Harness& h, const std::string& name) {
    click_item(h, name);
    h.frame();
}
inline void right_click(qrv::ui::Harness& h, const std::string& name) {
    rest_on(h, rect(h, name));
    ImGui::GetIO().MouseDown[1] = true;
    h.frame();
    ImGui::GetIO().MouseDown[1] = false;
    h.frame();
}
inline std::string tip_of(qrv::ui::Harness& h, const std::string& name) {
    rest_on(h, rect(h, name));
    h.frame();
    const std::string t = widgets::shown_tip();
    ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
    h.frame();
    return t;
}

// The phantom with all its content moved by (12, −9, 0) mm (its CT grid stays).
inline const fs::path& shifted_phantom_dir() {
    static qrv::testing::TempDir dir;
    static const fs::path p = [] {
        auto out = dir / "shifted";
        gen_test_data::GenParams params;
        params.phantom_shift_x = 12.0;
        params.phantom_shift_y = -9.0;
        if (!gen_test_data::generate(out, params, [](std::string_view) {})) throw std::runtime_error("phantom");
        return out;
    }();
    return p;
}

// RP_ion.dcm, RP_photon.dcm and RT_rec.dcm written by pydicom (see tree_objects_fixture.py).
inline fs::path pydicom_objects(const fs::path& out) {
    const auto r = qrv::testing::run_command(fmt::format(
        "/usr/bin/python3 {} {}",
        qrv::testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/app/support/tree_objects_fixture.py"),
        qrv::testing::quoted(out)));
    if (r.status != 0 || r.output != "ok\n") throw std::runtime_error("fixture script: " + r.output);
    return out;
}

}  // namespace qrv::app::testing
