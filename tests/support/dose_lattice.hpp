// Two copies of a study for analysis on the dose's own lattice: one without its CT slices (a
// planning system's export of structures, plan and dose), and one whose CT slices lie exactly on
// the dose grid (its columns, rows and frames), so that anything computed on the image lattice
// of the second is what the first must give on the dose lattice.
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rt/rtdose.hpp"
#include "support/dicom_writer_support.hpp"

namespace qrv::testing {

inline void split_on_dose_grid(const std::filesystem::path& study, const std::filesystem::path& dose_only,
                               const std::filesystem::path& with_ct) {
    namespace fs = std::filesystem;
    fs::create_directories(dose_only);
    fs::create_directories(with_ct);
    fs::path dose_file;
    for (const auto& e : fs::directory_iterator(study)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("CT_")) continue;
        if (name.starts_with("RD_")) dose_file = e.path();
        fs::copy_file(e.path(), dose_only / name);
        fs::copy_file(e.path(), with_ct / name);
    }
    ASSERT_FALSE(dose_file.empty()) << study;
    const auto dose = rtdose::load(dose_file);
    ASSERT_TRUE(dose) << fmt::format("{:#}", dose.error());
    for (std::size_t k = 0; k < dose->frames; ++k) {
        SliceSpec s;
        s.series_uid = "1.2.826.0.1.3680043.8.498.93";
        s.frame_of_reference_uid = dose->frame_of_reference_uid;
        s.rows = static_cast<int>(dose->rows);
        s.cols = static_cast<int>(dose->cols);
        const geometry::Vec3 p = dose->origin + dose->normal * dose->frame_offsets[k];
        s.position = fmt::format("{:.17g}\\{:.17g}\\{:.17g}", p.x, p.y, p.z);
        s.orientation =
            fmt::format("{:.17g}\\{:.17g}\\{:.17g}\\{:.17g}\\{:.17g}\\{:.17g}", dose->row_dir.x, dose->row_dir.y,
                        dose->row_dir.z, dose->col_dir.x, dose->col_dir.y, dose->col_dir.z);
        s.pixel_spacing = fmt::format("{:.17g}\\{:.17g}", dose->spacing[1], dose->spacing[0]);
        s.values.assign(dose->rows * dose->cols, 0);
        write_slice(with_ct / fmt::format("CT_dose_grid_{:03}.dcm", k), s);
    }
}

}  // namespace qrv::testing
