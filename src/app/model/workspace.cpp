// The workspace records: the menu requests' merge, a view's reset and a slot's queries.
#include "app/model/workspace.hpp"

#include <algorithm>

namespace qrv::app {

// A field added to the struct needs a line of its own here, or a request for it in `other` is
// lost.
void MenuRequests::merge(const MenuRequests& other) {
    if (other.add) add = other.add;
    if (other.close) close = other.close;
    close_all |= other.close_all;
    export_dicom |= other.export_dicom;
    save_image |= other.save_image;
    if (other.theme) theme = other.theme;
    modules_changed |= other.modules_changed;
    drr |= other.drr;
    pacs |= other.pacs;
    models |= other.models;
    generator |= other.generator;
    testdata |= other.testdata;
    settings_changed |= other.settings_changed;
}

// The pointer leads into the slot itself and holds only as long as the slot keeps that study.
const loader::LoadedStudy* study_of(const Slots& slots, int ws) {
    if (ws < 0 || ws >= kWorkspaces) return nullptr;
    const auto& st = slots[static_cast<std::size_t>(ws)].study;
    return st ? &*st : nullptr;
}

// Slot 0 goes in without a look at its flag, so the list is never empty.
std::vector<int> open_slots(const OpenFlags& open) {
    std::vector<int> out{0};
    for (int i = 1; i < kWorkspaces; ++i)
        if (open[static_cast<std::size_t>(i)]) out.push_back(i);
    return out;
}

bool any_volume(const Slots& slots, const OpenFlags& open) {
    for (int i : open_slots(open))
        if (slots[static_cast<std::size_t>(i)].has_volume()) return true;
    return false;
}

// 0 is also the answer when no open slot has a volume; `any_volume` tells the two cases apart.
int first_volume_slot(const Slots& slots, const OpenFlags& open) {
    for (int i : open_slots(open))
        if (slots[static_cast<std::size_t>(i)].has_volume()) return i;
    return 0;
}

char workspace_letter(int ws) { return static_cast<char>('A' + std::clamp(ws, 0, kWorkspaces - 1)); }

void ViewState::reset(const volume::Volume& v) {
    // The axial view steps along the third dimension, the sagittal along the first, the coronal
    // along the second: 100 slices in the third start the axial view at 50.
    const std::size_t along = plane == 0 ? v.dims[2] : plane == 1 ? v.dims[0] : v.dims[1];
    slice = along / 2;
    pan = {0.0f, 0.0f};
    zoom = 0.0f;
    // A cleared key makes its cache count as stale. The texture handles and pixel buffers stay as
    // they are; nothing is released here.
    image_key.reset();
    dose_key.reset();
    isodose_segments.clear();
    isodose_points.clear();
    isodose_lines.clear();
    roi_key.reset();
    roi_graphics.clear();
    seg_key.reset();
    fusion_key.reset();
    field_key.reset();
    field_glyphs.clear();
    field_lines.clear();
}

namespace {
bool dims_nonzero(const std::array<std::size_t, 3>& d) { return d[0] > 0 && d[1] > 0 && d[2] > 0; }
}  // namespace

bool StudySlot::has_volume() const { return study && study->volume && dims_nonzero(study->volume->dims); }

std::span<const segmentation::Segmentation> StudySlot::segs() const {
    // The check for an empty list must come before the clamp, where size minus one would wrap. The
    // span returned points into the study.
    if (!study || study->seg_series.empty() || !has_volume()) return {};
    const auto& s = study->seg_series[std::min(seg_series, study->seg_series.size() - 1)];
    if (!s.grid.matches(study->volume->grid())) return {};
    return s.segments;
}

// Steps back one character at a time, passing over UTF-8 continuation bytes (10xxxxxx), and cuts
// when it meets an eleventh: "ABCDEFGHIJKL" gives "CDEFGHIJKL". A text of exactly ten comes back
// whole.
std::string tail(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = text.size();
    while (pos > 0) {
        std::size_t start = pos - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (++count > 10) return std::string(text.substr(pos));
        pos = start;
    }
    return std::string(text);
}

}  // namespace qrv::app
