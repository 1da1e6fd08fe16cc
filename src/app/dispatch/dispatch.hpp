// The tool-window dispatcher: once per frame, as the frame's last step, it draws every open tool
// window and the "Done" and "Error" message windows in one fixed order, and after each window's
// body has returned it performs what the body asked for (pickers, jobs, file writes) in a fixed
// order of its own. Bodies only edit their state and raise requests. The dispatcher's own windows
// are the synthetic test-study generator, the anonymiser and the save-image turn.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "app/model/workspace.hpp"
#include "app/state/dispatch/dialogs.hpp"

namespace qrv::app {
class ViewerApp;
struct MenuRequests;
}  // namespace qrv::app

namespace qrv::app::dispatch {

// The dispatcher: the frame's last step.
void modals(ViewerApp& app);
// The ids of the windows in the order `modals` draws them (the places of their turns).
std::vector<std::string> window_order();
// The windows of this folder that the frame's menu requests open.
void open_requested(ViewerApp& app, const MenuRequests& req);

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
