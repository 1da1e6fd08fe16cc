// The report of a structure propagation run: one block per destination with the figures of the
// registration used and one row per carried structure with its volumes, the volumes of the
// contours actually filed, and the report as tab-separated text for the clipboard.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/propagate.hpp"
#include "analysis/reg_service.hpp"
#include "geometry/volume.hpp"
#include "rt/rtstruct.hpp"

namespace qrv::app::reg {

// The registration run of one destination.
struct RegFigures {
    std::string metric;  // "MSD" or "−MI"
    double before = 0.0;
    double after = 0.0;
    unsigned iterations = 0;
    double seconds = 0.0;
    // What the run said of itself: its overlap fell, its metric did not improve, it folds, …
    std::vector<std::string> warnings;
};

// An anchored run's check of itself on one phase.
struct AnchorCheck {
    std::optional<double> dice;  // none: the anchor did not land
    std::string anchor;
    std::string verdict;  // "good", "check", "poor" or "failed"
    double hd95_mm = 0.0;
    double centroid_mm = 0.0;
};
// "good" from 0.85, "check" from 0.70, "poor" below, "failed" without a Dice.
std::string verdict_of(std::optional<double> dice);

// The volumes of one structure filed as contours.
struct Filed {
    std::optional<double> surface_cm3;  // the closed surface through the contours
    double voxel_cm3 = 0.0;             // the contours rasterised on the destination lattice
    static Filed measure(const rtstruct::Roi& roi, const volume::Grid& grid);
};

// One carried structure.
struct RunItem {
    std::optional<double> source_surface_cm3;
    std::optional<double> rigid_rms_mm;
    std::optional<Filed> filed;
    std::string name;
    double source_cm3 = 0.0;
    double deformed_cm3 = 0.0;
    double landed_cm3 = 0.0;
    // The share (0..1) of the source volume mapped outside the destination image, where the run
    // measured it.
    std::optional<double> outside;
    // A landing that does not look like its source (empty, under half or over twice its volume),
    // and where the run measured it, most of it mapped outside the destination image.
    std::optional<std::string> warning;
};
// The row of a propagated structure, nothing filed yet.
RunItem item_row(const propagate::Propagated& p);
// The row of a structure the library's propagation carried: its share outside and its warnings
// (joined by "; ") as the answer gives them.
RunItem item_row(const reg_service::PropItem& item);

struct RunBlock {
    std::string name;
    std::string method;
    std::optional<RegFigures> reg;
    std::optional<AnchorCheck> anchor;
    std::vector<RunItem> items;
    // What the propagation said of the run as a whole (a held registration used as it is).
    std::vector<std::string> warnings;
    std::optional<std::string> filed_as;
    // Item i takes element i, for i below the smaller length; the rest stay as they were.
    void file_volumes(std::vector<std::optional<Filed>> volumes);
};

struct RunReport {
    std::vector<RunBlock> blocks;
    std::string note;
    bool show_landed = false;
    // The warnings of the runs and of the landings, block by block ("{phase}: {warning}" where a
    // block has a name): every registration warning of a block, then the propagation's own, then
    // its structures' in order.
    std::vector<std::string> warning_lines() const;
    // The report as tab-separated lines (a tab or line break inside a text becomes a blank); the
    // warnings last, under a "warning" heading, when there are any.
    std::string to_tsv() const;

private:
    std::string tables_tsv() const;
};

// (v − b) × 100 / b, 0 when b ≤ 1e-9.
double change_pct(double base, double value);
// Whether a change is drawn amber: its magnitude above 10 %.
bool amber_change(double pct);
// The first n − 1 characters and "…" when the text has more than n characters, else the text.
std::string ellipsis(std::string_view text, std::size_t n);
// The filed volumes of the structures filed under `names` (by position; none for a structure not
// filed), each the last ROI of that exact name in the set, measured in parallel.
std::vector<std::optional<Filed>> measure_filed(const rtstruct::StructureSet& set,
                                                const std::vector<std::optional<std::string>>& names,
                                                const volume::Grid& grid);

}  // namespace qrv::app::reg
