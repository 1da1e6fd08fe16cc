// The command line's choice of marking its copies as de-identified, as the files show it: a copy
// and an in-place run, with the UIDs kept or renewed, over real files of other software.
#include <filesystem>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/dirwalk.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;

TEST(AnonymizeCommand, EachFileIsMarkedAsDeidentifiedOnlyWhenAsked) {
    struct Case {
        const char* flags;
        bool in_place;
        bool marked;
    };
    const std::vector<Case> cases{
        {"", false, true},          {"--no-mark", false, false},           {"--no-mark --keep-uids", false, false},
        {"--in-place", true, true}, {"--in-place --no-mark", true, false},
    };
    const fs::path real = fs::path(testing::real_data_dir()) / "dicompyler-core-example";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        testing::TempDir tmp;
        const fs::path in = tmp / "in";
        fs::create_directories(in);
        // The sources carry no mark of their own.
        for (const char* name : {"ct.0.dcm", "rtss.dcm"}) {
            auto ff = testing::load(real / name);
            ASSERT_TRUE(ff) << name;
            ff->loadAllDataIntoMemory();
            ff->getDataset()->findAndDeleteElement(DCM_PatientIdentityRemoved);
            ff->getDataset()->findAndDeleteElement(DCM_DeidentificationMethod);
            ASSERT_TRUE(ff->saveFile((in / name).c_str()).good()) << name;
        }
        const fs::path out = c.in_place ? in : tmp / "out";
        const std::string command =
            c.in_place ? fmt::format("{} anonymize {} {}", testing::dev_exe(), testing::quoted(in), c.flags)
                       : fmt::format("{} anonymize {} {} {}", testing::dev_exe(), testing::quoted(in),
                                     testing::quoted(out), c.flags);
        const auto r = testing::run_command(command);
        ASSERT_EQ(r.status, 0) << r.output;
        const auto written = dirwalk::files(out);
        ASSERT_TRUE(written);
        ASSERT_EQ(written->size(), 2u);
        for (const auto& f : *written) {
            auto ff = testing::load(f);
            ASSERT_TRUE(ff) << f;
            DcmDataset& ds = *ff->getDataset();
            EXPECT_EQ(testing::str(ds, DCM_PatientIdentityRemoved), c.marked ? "YES" : "<absent>") << f;
            EXPECT_EQ(ds.tagExists(DCM_DeidentificationMethod), c.marked) << f;
            // Marked or not, the copy is de-identified.
            EXPECT_TRUE(testing::str(ds, DCM_PatientName).starts_with("anon_")) << f;
        }
    }
}

}  // namespace
}  // namespace qrv
