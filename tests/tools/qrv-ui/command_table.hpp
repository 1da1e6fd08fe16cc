// The first words of the script commands each mode of `qrv-ui` reads: the harness's (`qrv-ui
// SCRIPT`) and the real window's (`qrv-ui --display SCRIPT`). Each mode runs only the commands of
// its table and refuses any other word before it looks further, so a command added to a mode's
// dispatch runs only once it is listed here. `qrv-ui --commands` prints both, so that a test can
// run every command with wrong arguments and see each refused with an error line, and each taken
// for one of the mode's own.
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace qrv::ui {

inline constexpr std::string_view kHarnessCommands[] = {
    // main.cpp
    "start", "frame", "settle", "load", "files", "series", "answer-folder", "answer-folder-cancel", "answer-files",
    "menu", "close", "clear", "restore", "models-dir", "persist", "modules", "key", "answer-save", "answer-save-cancel",
    "tool", "focus", "new-set", "remove-set", "export-seg", "tree", "fourd", "long-names", "rects", "print", "jobs",
    // modules_cmds.hpp, analysis_cmds.hpp
    "module", "modules-print", "sim", "drr", "drr-wait", "stats", "compare",
    // dvh_cmds.hpp, motion_cmds.hpp
    "dvh", "dvh-wait", "motion", "motion-wait",
    // dispatch_cmds.hpp
    "open", "export-folder", "notice", "error", "hold", "refusal", "rename", "click", "type", "clock", "no-dialogs",
    "gen-folder", "gen-load", "anon-folder", "anon-in-place", "anon-output", "answer-path", "answer-path-cancel",
    "wait-jobs",
    // draw_commands.hpp
    "set-tool", "pointer", "brush", "brush-3d", "brush-edge", "create-seg", "draw-mode", "dump-rois", "dump-segs",
    "dump-undo", "grow-limit", "mask-act", "new-roi", "undo-roi",
    // structedit_cmds.hpp
    "se-act", "se-combine-as", "se-combine-clear", "se-combine-name", "se-combine-op", "se-combine-row",
    "se-combine-start", "se-create", "se-dump", "se-form", "se-poi", "se-set", "se-suv", "se-update", "se-update-all",
    "se-wait",
    // d3_cmds.hpp, tree_objects_cmds.hpp, reg_cmds.hpp, autotools_cmds.hpp
    "d3", "objects", "right-click", "tip", "reg", "reg-wait", "prop", "prop-wait", "autotools", "autotools-wait"};

inline constexpr std::string_view kWindowCommands[] = {
    // main.cpp
    "frame", "settle", "planar", "wait-closed", "wait-file", "shot", "clock", "idle", "idle-wait", "print", "rects",
    "prompt-wait", "se-wait", "jobs", "export-start", "menu-quit", "quit",
    // analysis_cmds.hpp, dvh_cmds.hpp, motion_cmds.hpp
    "drr", "drr-wait", "stats", "compare", "dvh", "dvh-wait", "motion", "motion-wait",
    // structedit_cmds.hpp, draw_commands.hpp
    "se-act", "se-combine-as", "se-combine-clear", "se-combine-name", "se-combine-op", "se-combine-row",
    "se-combine-start", "se-create", "se-dump", "se-form", "se-poi", "se-set", "se-suv", "se-update", "se-update-all",
    "view", "draw-dump",
    // reg_sections_cmds.hpp, reg_cmds.hpp
    "sections-load", "sections-open", "sections-print", "sections-fusion", "sections-rois", "sections-solo-prop", "reg",
    "reg-wait", "prop", "prop-wait",
    // dispatch_cmds.hpp, chrome_cmds.hpp, layout_cmds.hpp
    "open", "export-folder", "notice", "error", "hold", "refusal", "active", "panes", "patient", "layout", "long-names",
    "modules-open", "edit-roi", "editor-part", "open-row", "scroll-panel", "draw-bar",
    // prompt_tools_cmds.hpp, tree_sets_cmds.hpp, playback_display.hpp, record_display.hpp
    "prompt", "shown", "outline-probe", "play", "speed", "watch", "pane-buttons", "row", "snapshot", "wait-snapshot",
    "record", "wait-record",
    // d3_display.hpp, autotools_cmds.hpp
    "d3-pane", "d3-hide", "d3-show", "d3-opacity", "d3-iso", "d3-set", "d3-wait", "d3-wait-phases", "d3-rigid",
    "d3-load", "d3-print", "autotools", "autotools-wait"};

// Whether `word` is a command of `table`.
inline bool listed(std::span<const std::string_view> table, std::string_view word) {
    return std::ranges::find(table, word) != table.end();
}

}  // namespace qrv::ui
