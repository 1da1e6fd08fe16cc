// The module panel's "Playback" and "Image information" sections, and the pieces of the
// image-information tables that can be computed without drawing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <imgui.h>

#include "app/model/job.hpp"
#include "app/model/workspace.hpp"
#include "app/playback/context.hpp"
#include "app/record/capture.hpp"
#include "app/widgets/rects.hpp"
#include "study/imginfo.hpp"

namespace qrv::app {
class Shell;
}  // namespace qrv::app

namespace qrv::app::play {

// What the section reads and writes: playback's context, the items it notes for scripted clicks,
// the Cancel clicks of the phase reading and the recorder of its last rows.
struct SectionCtx {
    Playing playing;
    widgets::ItemRects& item_rects;
    CancelRequests& job_cancels;
    record::RecordCtx record;
};

// The collapsible "Playback" section, with a stop button on its header while a run is active.
void playback_section(const SectionCtx& sec);
// Its content: workspace, slice and phase transports, speeds, end mode, slice step, carry-over
// switches and the phase memory.
void playback_body(const SectionCtx& sec);

}  // namespace qrv::app::play

namespace qrv::app::img_info {

// The ten fields the comparison looks at, in order.
inline constexpr std::array<std::string_view, 10> kCompared{
    "Modality", "Patient position", "Dimensions", "Voxel spacing", "Field of view",
    "Slices",   "Slice thickness",  "Slice gap",  "Row direction", "Frame of reference"};

struct InfoState;

// The cached report of a workspace (kept in `info`), made when its series or volume changed;
// nothing when it shows no image series.
const imginfo::ImageInfo* info_report(InfoState& info, const Slots& slots, int ws);
// The collapsible "Image information" section (closed by default) and its content, over the
// open workspaces; "Copy" puts the report on the shell's clipboard.
void image_info_section(InfoState& info, const Slots& slots, const OpenFlags& open, widgets::ItemRects& rects,
                        Shell* shell);
void image_info_body(InfoState& info, const Slots& slots, const OpenFlags& open, widgets::ItemRects& rects,
                     Shell* shell);

// (label, value) of every row, in report order.
std::vector<std::pair<std::string, std::string>> flatten(const imginfo::ImageInfo& info);
// (label, value here, value there) of the compared fields whose texts differ; a field missing
// from either report is left out.
std::vector<std::tuple<std::string, std::string, std::string>> differences(const imginfo::ImageInfo& a,
                                                                           const imginfo::ImageInfo& b);
// Whether the two reports' first "Frame of reference" values differ (one missing counts).
bool frames_differ(const imginfo::ImageInfo& a, const imginfo::ImageInfo& b);
// What a value cell shows in a column `width` points wide with digits `digit` points wide: a
// text with white space whole, else at most max(⌊width / digit⌋, 6) characters, a longer one as
// "…" and its last characters.
std::string cell_text(std::string_view text, float width, float digit);

// The table of one report section, the width of each value column and one value.
void info_table(std::string_view title, const std::vector<imginfo::Row>& rows);
float value_room(const std::vector<std::string>& labels, int columns);
bool value_cell(std::string_view text, std::optional<ImVec4> colour, float width);

}  // namespace qrv::app::img_info
