// The plain-text image-information report of one loaded series: what its headers state, how the
// reconstructed volume is sampled and placed, and which of these facts deserve a warning.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "geometry/geometry.hpp"
#include "geometry/volume.hpp"

namespace qrv::loader {
struct SeriesInfo;
}

namespace qrv::imginfo {

struct Row {
    std::string label;
    std::string value;
    std::optional<std::string> note;  // a warning about this value
    bool operator==(const Row&) const = default;
};

struct ImageInfo {
    std::string title;
    std::vector<std::pair<std::string, std::vector<Row>>> sections;
    std::size_t files_read = 0;
    std::size_t files_failed = 0;

    // Title, then per section an empty line, "[title]" and one line per row ("label: value",
    // followed by "   ! note" when the row has a warning).
    std::string text() const;
    // Every row with a note, in report order.
    std::vector<const Row*> warnings() const;
};

// The header facts of one file (each absent when not stated).
struct SliceHead {
    std::optional<double> depth;  // position along the volume's normal, mm
    std::optional<double> thickness;
    std::optional<double> slice_spacing;
    std::optional<std::pair<double, double>> pixel_spacing;  // (column spacing, row spacing)
    std::optional<double> tilt;
    std::optional<double> kvp;
    std::optional<double> exposure;
    std::optional<double> tube_current;
    std::optional<double> ctdi_vol;
};

// The report of a series and the volume reconstructed from it. Reads headers only; never fails.
ImageInfo describe(const loader::SeriesInfo& series, const volume::Volume& volume);

// Three decimals with trailing zeros, then a trailing point, removed: 0.9765625 → "0.977", 3.0 → "3".
std::string mm(double x);
// "lo{unit}" when all values agree within 1e-6, else "lo to hi{unit}" with varies = true.
std::optional<std::pair<std::string, bool>> one_or_range(std::span<const double> values, std::string_view unit);

}  // namespace qrv::imginfo
