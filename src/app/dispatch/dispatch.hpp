// The tool-window dispatcher: the order of the windows' turns, which the frame's windows' pass
// draws once per frame as its last step, one fixed order, then the message windows ("Done",
// "Held", "Not started", "Error"); after each window's body has returned its turn performs what the body asked for
// (pickers, jobs, file writes) in a fixed order of its own. Bodies only edit their state and raise
// requests. The dispatcher's own windows are the synthetic test-study generator, the anonymiser,
// the save-image window and the in-app file browser's turn.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/state/dispatch/dialogs.hpp"
#include "app/viewer/window_turns.hpp"

namespace qrv::app {
struct MenuRequests;
}  // namespace qrv::app

namespace qrv::app::dispatch {
struct DispatchCtx;
}  // namespace qrv::app::dispatch

namespace qrv::app::dispatch {

// Every registered window's turn in the order of its place (the frame's windows' pass draws them
// so, one over the other); two windows that share a place stop the viewer with their ids on
// standard error.
const std::vector<windows::TurnRow>& turns_in_order();
// The ids of the windows in the order the pass draws them (the places of their turns).
std::vector<std::string> window_order();
// The message windows, the pass's last step, each until its "OK": "Done" (the notice), "Held" (a
// result kept back until it is accepted), "Not started" (a refusal and what to do about it) and
// "Error" (a failure), one under the other at the top of the central area, each wrapped at its
// width and inside the program's window.
void message_windows(const DispatchCtx& ctx);
// The windows of this folder that the frame's menu requests open.
void open_requested(const DispatchCtx& ctx, const MenuRequests& req);

// ---- pieces of the windows (also for the tests) ----

// "CT_000…CT_039.dcm, …" as the generator's "Files: {}" line names what will be written.
std::string gen_files_line(bool extras);
// "(0010,0010) PatientName".
std::string tag_label(const anonymize::TagFinding& f);
// The current values of a finding as the findings grid shows them ("«empty»" for an empty value,
// joined with "  |  ", "{}  (+{} more)" when there are more distinct values than examples).
std::string values_text(const anonymize::TagFinding& f);
// "{} DICOM file(s) ({}) - {} unique UID(s), {} private element(s)".
std::string scan_summary(const anonymize::ScanResult& s);
// The rows a rewrite is handed: the included findings in order, values trimmed.
std::vector<anonymize::Replacement> replacement_rows(const anonymize::ScanResult& s);

// Rounds halves away from zero and converts with saturation (NaN gives 0).
std::uint64_t round_saturate(double v);
// The choice kept valid for the open rows (`rows` not empty, A first).
ImgWhat corrected(ImgWhat what, const std::vector<int>& rows);
// The rectangle (min x, min y, max x, max y, points) of a choice among the rows drawn this frame.
using RowRects = std::array<std::optional<std::pair<Vec2, Vec2>>, 4>;
std::optional<std::array<float, 4>> region(const ImgWhat& what, const RowRects& rects);
// "view_{letters}.{png|jpg}".
std::string default_image_name(const ImgWhat& what, const std::vector<int>& rows, std::uint8_t format);
// The stored rectangle in physical pixels: x, y at least 0; width, height at least 1.
std::array<std::uint64_t, 4> pixel_rect(const std::array<float, 4>& r, float ppp);

}  // namespace qrv::app::dispatch
