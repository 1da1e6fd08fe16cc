// The context menus of structure sets, segmentation series and their rows: the entries, their
// order and what each records; and, through the data tree, the lock, the templates, the point
// actions and the export of ticked segments.
#include <algorithm>

#include "app/support/editing_fixture.hpp"
#include "app/tree/set_menus.hpp"

namespace qrv::app::testing {
namespace {

using tree::Menu;
using tree::MenuEntry;

std::vector<std::string> labels(const Menu& m) {
    std::vector<std::string> out;
    for (const auto& e : m) out.push_back(e.kind == MenuEntry::Kind::Separator ? "---" : e.label);
    return out;
}
const MenuEntry& entry(const Menu& m, const std::string& label) {
    const auto it = std::find_if(m.begin(), m.end(), [&](const MenuEntry& e) { return e.label == label; });
    EXPECT_NE(it, m.end()) << label;
    return *it;
}
std::size_t separators(const Menu& m) {
    return static_cast<std::size_t>(
        std::count_if(m.begin(), m.end(), [](const MenuEntry& e) { return e.kind == MenuEntry::Kind::Separator; }));
}

using SetMenusTest = ViewerTest;

TEST_F(SetMenusTest, SetMenuEntriesConnectMarksAndTransfers) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.series.push_back(series_info("1.2"));
    st.series[1].description.clear();
    st.series[1].files = {"a.dcm", "b.dcm"};
    st.structure_sets.push_back(structure_set("S", "1.2", "7.1"));
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs", ""));  // tied to no image series

    // Only A: no transfer entries; the segmentation series' menu has the export entry.
    const Menu seg = tree::set_menu(a, SetRef{0, 0, true});
    EXPECT_EQ(labels(seg), (std::vector<std::string>{"✏ Rename", "---", "🔗 Connect to image series", "---", "---",
                                                     "💾 Export as DICOM SEG", "---", "🗑 Remove"}));
    EXPECT_EQ(labels(entry(seg, "🔗 Connect to image series").children),
              (std::vector<std::string>{"   CT 1.1 CT (0 sl.)", "   series CT (2 sl.)", "---",
                                        "● (no image series: any image of this frame)"}));
    EXPECT_EQ(
        entry(entry(seg, "🔗 Connect to image series").children, "● (no image series: any image of this frame)").tip,
        tree::kUnboundTip);
    const auto& exp =
        std::get<SetAction::ExportSeg>(std::get<SetAction>(*entry(seg, "💾 Export as DICOM SEG").record).v);
    EXPECT_EQ(exp.set, (SetRef{0, 0, true}));
    EXPECT_TRUE(exp.chosen.empty());

    // A structure set: Template and Lock first; its reference marked; no "no image series" entry.
    const Menu set = tree::set_header_menu(a, SetRef{0, 0, false}, {});
    EXPECT_EQ(labels(set), (std::vector<std::string>{"🏷 Template", "🔒 Lock", "---", "✏ Rename", "---",
                                                     "🔗 Connect to image series", "---", "---", "🗑 Remove"}));
    EXPECT_EQ(labels(entry(set, "🏷 Template").children),
              (std::vector<std::string>{"Save this set as a template", "no templates saved yet"}));
    const Menu& connect = entry(set, "🔗 Connect to image series").children;
    EXPECT_EQ(labels(connect), (std::vector<std::string>{"   CT 1.1 CT (0 sl.)", "● series CT (2 sl.)"}));
    const auto& c = std::get<SetAction::Connect>(std::get<SetAction>(*connect[0].record).v);
    EXPECT_EQ(c.series_uid, "1.1");
    st.structure_sets[0].approved = true;
    const Menu locked = tree::set_header_menu(a, SetRef{0, 0, false}, {"Pelvis", "Head"});
    EXPECT_EQ(entry(locked, "🔓 Unlock").tip, tree::kUnlockTip);
    EXPECT_EQ(labels(entry(locked, "🏷 Template").children),
              (std::vector<std::string>{"Save this set as a template", "Apply 'Pelvis'", "Apply 'Head'"}));
    EXPECT_EQ(std::get<tree::RowRequest>(*entry(entry(locked, "🏷 Template").children, "Apply 'Head'").record).name,
              "Head");

    // The transfer entries: A with only B loaded gives two buttons.
    a.model.open[1] = true;
    a.model.slots[1].study = one_series_study("2.1");
    {
        const Menu m = tree::set_menu(a, SetRef{0, 0, true});
        const auto& copy =
            std::get<SetAction::Transfer>(std::get<SetAction>(*entry(m, "Copy series to workspace B").record).v);
        EXPECT_EQ(copy.keep, 1);
        EXPECT_EQ(copy.to, 1);
        EXPECT_EQ(copy.from, (SetRef{0, 0, true}));
        const auto& move =
            std::get<SetAction::Transfer>(std::get<SetAction>(*entry(m, "Move series to workspace B").record).v);
        EXPECT_EQ(move.keep, 0);
    }
    // A set in B with A and C loaded and D open but empty: two submenus of "A" and "C".
    a.model.open[2] = a.model.open[3] = true;
    a.model.slots[2].study = one_series_study("3.1");
    a.model.slots[1].study->structure_sets.push_back(structure_set("B set", "2.1", "8.1"));
    {
        const Menu m = tree::set_menu(a, SetRef{1, 0, false});
        EXPECT_EQ(labels(entry(m, "Copy series to workspace").children), (std::vector<std::string>{"A", "C"}));
        const Menu& move = entry(m, "Move series to workspace").children;
        EXPECT_EQ(labels(move), (std::vector<std::string>{"A", "C"}));
        EXPECT_EQ(std::get<SetAction::Transfer>(std::get<SetAction>(*move[1].record).v).to, 2);
    }
}

TEST_F(SetMenusTest, ItemMenuSubjectsSeparatorsAndDestinations) {
    h.start();
    ViewerApp& a = h.app();
    a.model.slots[0].study = one_series_study("1.1");
    auto& st = *a.model.slots[0].study;
    st.structure_sets.push_back(structure_set("S", "1.1", "7.1"));
    st.seg_series.push_back(seg_series_on(*st.volume, "Segs"));
    const SetRef rts{0, 0, false};
    const SetRef segs{0, 0, true};

    // Right-clicked row among three ticked: every label counts them, every action but Rename carries all.
    const Menu three = tree::item_menu(a, rts, 3, "Bladder", {1, 3, 5});
    EXPECT_EQ(labels(three),
              (std::vector<std::string>{"✏ Rename", "---", "Copy the 3 ticked structures to",
                                        "Move the 3 ticked structures to", "---", "∪ Combine the 3 ticked structures",
                                        "📊 Plot the 3 ticked structures on a DVH",
                                        "⇄ Map the 3 ticked structures to the other workspace", "---", "🗑 Remove"}));
    EXPECT_EQ(separators(three), 3u);
    const auto& rename = std::get<ItemAction::Rename>(std::get<ItemAction>(*three[0].record).v);
    EXPECT_EQ(rename.item, 3u);
    EXPECT_FALSE(rename.seg);
    EXPECT_EQ(
        std::get<ItemAction::Combine>(std::get<ItemAction>(*entry(three, "∪ Combine the 3 ticked structures").record).v)
            .items,
        (std::vector<std::size_t>{1, 3, 5}));
    EXPECT_EQ(std::get<ItemAction::Remove>(std::get<ItemAction>(*entry(three, "🗑 Remove").record).v).items,
              (std::vector<std::size_t>{1, 3, 5}));
    EXPECT_EQ(entry(three, "⇄ Map the 3 ticked structures to the other workspace").tip, tree::kMapTip);

    // An unticked row, or the one ticked row itself: that row alone, named in quotes.
    for (const std::vector<std::size_t>& ticked : {std::vector<std::size_t>{1, 3}, std::vector<std::size_t>{2}}) {
        const Menu one = tree::item_menu(a, segs, 2, "Liver", ticked);
        EXPECT_EQ(separators(one), 4u);
        const auto& e = std::get<ItemAction::ExportSeg>(
            std::get<ItemAction>(*entry(one, "💾 Export 'Liver' as DICOM SEG").record).v);
        EXPECT_EQ(e.items, std::vector<std::size_t>{2});
        EXPECT_EQ(e.set, segs);
        EXPECT_EQ(entry(one, "📊 Plot 'Liver' on a DVH").tip, tree::kDvhTip);
    }

    // The Copy and Move submenus hold the destination menu and differ only in the copy flag.
    const Menu& copy = entry(three, "Copy the 3 ticked structures to").children;
    const Menu& move = entry(three, "Move the 3 ticked structures to").children;
    EXPECT_EQ(labels(copy),
              (std::vector<std::string>{"Workspace A", "✏ Segs (0 segments)", "▣ ➕ a new RT structure set",
                                        "✏ ➕ a new segmentation series", "---"}));
    EXPECT_EQ(copy[0].kind, MenuEntry::Kind::Heading);
    const auto& c = std::get<ItemAction::Transfer>(std::get<ItemAction>(*copy[1].record).v);
    const auto& m = std::get<ItemAction::Transfer>(std::get<ItemAction>(*move[1].record).v);
    EXPECT_EQ(c.items, (std::vector<std::size_t>{1, 3, 5}));
    EXPECT_EQ(c.to_index, 0u);
    EXPECT_TRUE(c.to_seg);
    EXPECT_EQ(c.keep, 1);
    EXPECT_EQ(m.keep, 0);
    EXPECT_EQ(m.items, c.items);
    EXPECT_EQ(m.from, c.from);

    // A structure row's own entries: by point or not, and the localization point's menu.
    rtstruct::Roi organ = square_roi("Liver", 0, 0, 4, 4, {0});
    EXPECT_EQ(labels(tree::roi_row_menu(a, rts, 0, organ, {})).front(), "📝 Edit in the Structure editor");
    const auto first = [&](const rtstruct::Roi& r) {
        auto l = labels(tree::roi_row_menu(a, rts, 0, r, {}));
        return std::vector<std::string>(l.begin() + 1, std::find(l.begin(), l.end(), "---"));
    };
    EXPECT_EQ(first(organ), (std::vector<std::string>{"⌖ Localize", "+ POI at its centre"}));
    rtstruct::Roi marker;
    marker.name = "M";
    marker.interpreted_type = "MARKER";
    rtstruct::Contour one_point;  // a single point of another geometric type is a point too
    one_point.geometric_type = "CLOSED_PLANAR";
    one_point.points = {{1.0, 2.0, 3.0}};
    marker.contours.push_back(one_point);
    EXPECT_EQ(first(marker),
              (std::vector<std::string>{"⌖ Localize", "Move to the crosshair", "Make the localization point"}));
    marker.interpreted_type = "ISOCENTER";
    EXPECT_EQ(first(marker), (std::vector<std::string>{"⌖ Localize", "Move to the crosshair"}));
    rtstruct::Roi empty;
    empty.name = "E";
    EXPECT_EQ(first(empty), (std::vector<std::string>{"⌖ Localize", "+ POI at its centre"}));
    // Four separators of a structure row: its own, then the item menu's three.
    EXPECT_EQ(separators(tree::roi_row_menu(a, rts, 0, organ, {})), 4u);
}

}  // namespace
}  // namespace qrv::app::testing
