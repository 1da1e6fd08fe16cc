// The report of a 4D motion run (trajectories, correlations with a reference structure, ITVs and
// registration quality) and its CSV texts: one run with the phases as columns, and two runs side
// by side. Only text is made here; callers write the files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/motion.hpp"

namespace qrv::motion {

// The quality record of one registration of one phase.
struct RegQa {
    struct Metric {
        std::string name;  // "MSD" or "−MI"
        double start = 0.0;
        double end = 0.0;
        std::uint64_t iterations = 0;
        double seconds = 0.0;
    };
    std::string phase;  // the moving phase's label
    MotionModel model = MotionModel::Rigid;
    std::optional<std::string> target;  // the structure of a local rigid fit
    std::string text;                   // one-line summary
    std::optional<std::pair<double, double>> image_dice;  // before, after
    std::optional<Metric> metric;
    double folding_pct = 0.0;
    double displacement_p95_mm = 0.0;
    std::vector<std::pair<std::string, double>> structure_dice;  // carried vs its own contour
    std::vector<std::string> warnings;  // the registration's own (no improvement, folding)
};

struct ItvResult {
    std::string target;
    std::string name;
    double margin_mm = 0.0;
    double volume_cm3 = 0.0;
    MotionModel model = MotionModel::Rigid;
    // Empty, or why the ITV may be too small: its model may under-read the target (see the notes),
    // a phase was left out of the motion, or it touches the first or last plane of the scan.
    std::string warning = {};
};

struct Correlation {
    std::string name;
    MotionModel model = MotionModel::Rigid;
    std::vector<AxisCorrelation> axes;
};

struct MotionReport {
    std::string title;
    std::string workspace;
    std::string patient;
    std::vector<std::string> phases;  // every phase label in group order
    std::string reference_phase;
    std::vector<Track> tracks;
    std::vector<Track> reference_tracks;
    std::vector<Correlation> correlations;
    std::vector<RegQa> quality;
    std::vector<ItvResult> itvs;
    std::optional<std::string> reference_structure;
    // Sentences about what could not be measured, e.g. a target not drawn on a phase's own series.
    std::vector<std::string> notes;

    // The run as CSV: header, per-phase values, summary, registration quality, notes.
    std::string csv() const;
    // The distinct track names in order of first appearance.
    static std::vector<std::string> target_names(const std::vector<Track>& tracks);
};

// CSV text under construction: cells reduced to ASCII look-alikes and quoted when needed.
struct Csv {
    std::string text;

    void cell(std::string_view s);
    void row(std::string_view a, std::string_view b, std::string_view c, std::string_view d, std::string_view e,
             std::string_view f, std::string_view g, std::string_view h);
    void phase_row(std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                   const std::vector<std::optional<std::string>>& values);
    // Cells separated by commas, then a line end.
    void cells(const std::vector<std::string>& values);
    void blank() { text += '\n'; }
};

// The text with a fixed set of symbols replaced by ASCII look-alikes and control characters
// by blanks.
std::string plain_text(std::string_view s);
// Fixed-point text with that many decimals; empty for a value that is not finite; never "-0.0".
std::string num(double value, int decimals);
// Two runs side by side: peak-to-peak and ITV volume, with their changes.
std::string comparison_csv(const MotionReport& first, const MotionReport& second);
// The file bytes: the text, after a UTF-8 byte-order mark when it is not plain ASCII.
std::string csv_file_bytes(std::string_view text);

}  // namespace qrv::motion
