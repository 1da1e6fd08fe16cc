// The menu entries that open the tool windows, registered from each window's own unit: a window
// names its menu, its place in it (lower first; a separator goes before an entry whose place is
// in another hundred than the entry above it), its label and hover text, when it can be chosen
// and what choosing it does (`const windows::MenuEntry row{…};` at namespace scope). The menus
// draw the registered entries among their own in the order of their places, so they list no
// window of a feature.
#pragma once

#include <vector>

namespace qrv::app::windows {

struct Context;

struct MenuRow {
    const char* menu;  // "Tools"
    int place;
    const char* label;
    const char* tip;
    bool (*enabled)(const Context&);  // null: always
    void (*choose)(const Context&);
};

// The entries registered so far, in the order of their registration.
inline std::vector<MenuRow>& registered_menu_entries() {
    static std::vector<MenuRow> rows;
    return rows;
}

// Registers one entry while the program starts.
struct MenuEntry {
    explicit MenuEntry(MenuRow row) { registered_menu_entries().push_back(row); }
};

}  // namespace qrv::app::windows
