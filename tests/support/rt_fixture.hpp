// Test support for the RT object readers: small objects written with the export toolkit, the
// generated phantom study (made once per test program), and the real files' folder.
#pragma once

#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dicom/dicom_export.hpp"
#include "rt/gen_test_data.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::testing {

namespace rtfs = std::filesystem;

inline rtfs::path real_data(const std::string& relative) {
    return rtfs::path(qrv::testing::real_data_dir()) / relative;
}

// Writes a data set as a Part-10 file; the SOP Instance UID is set when the data set has none.
inline void save(dicom_export::DataSetPtr ds, const rtfs::path& path, const char* sop_class) {
    if (!ds->tagExists(DcmTagKey(0x0008, 0x0018)))
        dicom_export::put_str(*ds, 0x0008, 0x0018, dicom_export::Vr::UI, dicom_export::new_uid());
    auto st = dicom_export::write_object(std::move(ds), sop_class, path);
    ASSERT_TRUE(st) << fmt::format("{:#}", st.error());
}

// The whole chain of a failed result, or "<ok>".
template <class R>
std::string error_text(const R& r) {
    return r ? std::string("<ok>") : fmt::format("{:#}", r.error());
}

// The phantom study with its default parameters, written once per test program.
inline const rtfs::path& phantom() {
    static TempDir dir;
    static const bool made = [] {
        auto n = gen_test_data::generate(dir.path(), gen_test_data::GenParams{}, [](std::string_view) {});
        return n.has_value();
    }();
    EXPECT_TRUE(made);
    return dir.path();
}

}  // namespace qrv::testing
