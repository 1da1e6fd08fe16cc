/*
 * Checks the image report on a synthetic CT series written to a temporary directory, and the
 * number formats it uses. A test builds a Series, changes headers or files on disk, calls load(),
 * then takes report() and looks rows up by label. A report joins headers read again from the files
 * with the volume kept from the last load(), so the two can be made to differ on purpose.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>

#include "base/progress.hpp"
#include "dicom/dicomfile.hpp"
#include "rt/gen_test_data.hpp"
#include "study/imginfo.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv::imginfo {
namespace {

namespace fs = std::filesystem;

TEST(ImgInfo, NumberFormats) {
    EXPECT_EQ(mm(0.9765625), "0.977");
    EXPECT_EQ(mm(2.5), "2.5");
    EXPECT_EQ(mm(3.0), "3");
    // Zeros are trimmed only behind a decimal point; otherwise 120 would become 12.
    EXPECT_EQ(mm(120.0), "120");
    EXPECT_EQ(mm(1.250), "1.25");
    EXPECT_EQ(mm(-0.5), "-0.5");
    EXPECT_FALSE(one_or_range({}, " mm"));
    // The values are out of order and repeated: the range goes from lowest to highest, and the
    // flag says that they differ.
    const double t[] = {3, 2.5, 2.5};
    EXPECT_EQ(one_or_range(t, " mm"), (std::pair<std::string, bool>{"2.5 to 3 mm", true}));
    const double one[] = {2.5};
    EXPECT_EQ(one_or_range(one, " mm"), (std::pair<std::string, bool>{"2.5 mm", false}));
}

using qrv::testing::TempDir;

// The phantom's CT series with header values changed file by file through DCMTK.
struct Series {
    TempDir dir;
    loader::SeriesInfo info;
    volume::Volume volume;
    std::vector<std::string> warnings;

    Series() {
        gen_test_data::GenParams p;
        p.extras = false;
        auto n = gen_test_data::generate(dir.path(), p, [](std::string_view) {});
        // GoogleTest's fatal assertions cannot be used in a constructor, so after a failure here
        // the test goes on with the files that exist.
        EXPECT_TRUE(n) << n.error().chain();
        // files() takes each directory entry as a slice, so the RT objects have to go first.
        for (const char* f : {"RS_synth.dcm", "RP_synth.dcm", "RD_synth.dcm"}) fs::remove(dir.path() / f);
    }
    std::vector<fs::path> files() const {
        std::vector<fs::path> out;
        for (auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path());
        // Directory order is unspecified; sorting makes an index such as fl[20] mean the same file
        // on each run.
        std::sort(out.begin(), out.end());
        return out;
    }
    template <class F>
    void edit(const fs::path& file, F f) {
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile(file.c_str()).good());
        ff.loadAllDataIntoMemory();  // the file is overwritten below
        f(*ff.getDataset());
        // The explicit little endian syntax fixes the byte order that the search for the Pixel
        // Data tag below depends on.
        ASSERT_TRUE(ff.saveFile(file.c_str(), EXS_LittleEndianExplicit).good());
    }
    void load() {
        auto fl = files();
        auto first = dicomfile::open(fl.front(), DCM_PixelData);
        ASSERT_TRUE(first);
        info = loader::series_info_of(*(*first)->getDataset(), fl.front());
        // series_info_of was given one file, so the full list is set here before the volume is
        // loaded.
        info.files = fl;
        progress::Progress prog;
        auto v = loader::load_series_volume(info, prog);
        ASSERT_TRUE(v) << v.error().chain();
        volume = std::move(v->volume);
        warnings = v->warnings;
    }
    ImageInfo report() { return describe(info, volume); }
};

// The first row with the label wins, and nullptr means there is none. The pointer leads into info,
// so info must outlive it and must not be reassigned while it is in use.
const Row* row(const ImageInfo& info, std::string_view label) {
    for (const auto& [name, rows] : info.sections)
        for (const auto& r : rows)
            if (r.label == label) return &r;
    return nullptr;
}

// The report of a 42-file series rebuilt into 40 slices, against the checked-in text (with the
// values that change from run to run put back as placeholders).
TEST(ImgInfo, PhantomReportMatchesExpectedText) {
    Series s;
    auto fl = s.files();
    // Two extra files at positions already taken.
    fs::copy_file(fl[3], s.dir.path() / "CT_dup_a.dcm");
    fs::copy_file(fl[17], s.dir.path() / "CT_dup_b.dcm");
    s.load();
    ASSERT_EQ(s.volume.dims[2], 40u);
    ASSERT_EQ(s.info.files.size(), 42u);
    const ImageInfo info = s.report();
    EXPECT_EQ(info.files_read, 42u);
    EXPECT_EQ(info.files_failed, 0u);

    std::string text = info.text();
    // Each search starts again from the beginning, so an empty value, or one contained in its own
    // placeholder, would loop forever. The check covers the empty one.
    auto put_back = [&](const std::string& value, const std::string& placeholder) {
        if (value.empty()) return;
        for (std::size_t at; (at = text.find(value)) != std::string::npos;) text.replace(at, value.size(), placeholder);
    };
    // UIDs and the path are replaced before the date and times, whose digits could also occur
    // inside them and break them up.
    put_back(s.info.series_instance_uid, "{series_uid}");
    put_back(s.info.study_instance_uid, "{study_uid}");
    put_back(s.volume.frame_of_reference_uid, "{frame_uid}");
    put_back(s.info.files.front().string(), "{first_file}");
    put_back(s.info.study_date, "{date}");
    auto first = dicomfile::open(s.info.files.front(), DCM_PixelData);
    if (auto t = loader::str_of(*(*first)->getDataset(), DCM_SeriesTime)) put_back(*t, "{time}");
    if (auto t = loader::str_of(*(*first)->getDataset(), DCM_AcquisitionTime)) put_back(*t, "{time}");

    const fs::path expected_path = fs::path(qrv::testing::source_dir()) / "tests/data/imginfo_phantom.txt";
    // With this variable set, the expected text is written and then read back, so the comparison
    // below passes if the write succeeds.
    if (std::getenv("QRV_WRITE_EXPECTED")) std::ofstream(expected_path) << text;
    std::ifstream in(expected_path);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str());
}

TEST(ImgInfo, SliceGapRows) {
    struct Case {
        std::optional<const char*> thickness;  // nothing: the attribute is removed
        const char* thickness_value;
        const char* gap;  // nullptr: no row
        bool thickness_note, gap_note;
    };
    // The slices lie 2 mm apart and the gap is that distance less the thickness: 2 - 1.5 leaves a
    // 0.5 mm gap, 2 - 2.5 an overlap. Even 0.02 mm gets a note.
    const Case cases[] = {
        {"2", "2 mm", "contiguous", false, false},          {"1.5", "1.5 mm", "0.5 mm gap", false, true},
        {"2.5", "2.5 mm", "0.5 mm overlap", false, true},   {"2.02", "2.02 mm", "0.02 mm overlap", false, true},
        {std::nullopt, "not stated", nullptr, true, false},
    };
    Series s;
    for (const auto& c : cases) {
        for (const auto& f : s.files())
            s.edit(f, [&](DcmDataset& ds) {
                // DCMTK's remove() detaches the element and hands it to the caller, who has to
                // delete it.
                if (c.thickness)
                    ds.putAndInsertString(DCM_SliceThickness, *c.thickness);
                else
                    delete ds.remove(DCM_SliceThickness);
            });
        s.load();
        const ImageInfo info = s.report();
        const Row* t = row(info, "Slice thickness");
        ASSERT_TRUE(t);
        EXPECT_EQ(t->value, c.thickness_value);
        EXPECT_EQ(t->note.has_value(), c.thickness_note) << c.thickness_value;
        const Row* g = row(info, "Slice gap");
        if (!c.gap) {
            EXPECT_FALSE(g);
            continue;
        }
        ASSERT_TRUE(g);
        EXPECT_EQ(g->value, c.gap);
        EXPECT_EQ(g->note.has_value(), c.gap_note) << c.gap;
    }
}

TEST(ImgInfo, HeaderVariationsAndUnreadableFirstFile) {
    Series s;
    auto fl = s.files();
    // Pixel Spacing holds the row spacing, then the column spacing. The report puts columns first,
    // hence "2 to 2.2 × 2 mm".
    s.edit(fl[5], [](DcmDataset& ds) { ds.putAndInsertString(DCM_PixelSpacing, "2\\2.2"); });
    for (const auto& f : fl) s.edit(f, [](DcmDataset& ds) { ds.putAndInsertString(DCM_GantryDetectorTilt, "0"); });
    // This must follow the loop that sets 0 everywhere. One tilted file among 40 is enough to
    // decide the row.
    s.edit(fl[9], [](DcmDataset& ds) { ds.putAndInsertString(DCM_GantryDetectorTilt, "-15"); });
    s.load();
    ImageInfo info = s.report();
    ASSERT_TRUE(row(info, "Header pixel spacing"));
    EXPECT_EQ(row(info, "Header pixel spacing")->value, "2 to 2.2 × 2 mm");
    EXPECT_EQ(row(info, "Gantry tilt")->value, "-15.00°");
    EXPECT_TRUE(row(info, "Gantry tilt")->note);
    EXPECT_FALSE(row(info, "Axes"));
    EXPECT_EQ(info.warnings().size(), 2u);

    // Cut every file where its Pixel Data begins: the report still reads them all, since it never
    // reads pixel data (the slices could no longer be decoded). Then make the first file
    // unreadable: its rows go, the others stay.
    for (const auto& f : fl) {
        std::ifstream in(f, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The length is given because the tag ends in a zero byte, which a plain C string would
        // lose.
        const std::string pixel_tag("\xe0\x7f\x10\x00", 4);
        const auto at = bytes.rfind(pixel_tag);
        ASSERT_NE(at, std::string::npos);
        std::ofstream(f, std::ios::binary | std::ios::trunc) << bytes.substr(0, at);
    }
    info = s.report();
    EXPECT_EQ(info.files_read, 40u);
    EXPECT_EQ(info.files_failed, 0u);
    std::ofstream(fl.front(), std::ios::trunc) << "not DICOM";
    info = s.report();
    EXPECT_EQ(info.files_failed, 1u);
    EXPECT_FALSE(row(info, "First file"));
    EXPECT_FALSE(row(info, "Rescale"));
    // Without the first file's rescale values the unit is an assumption, while the tube voltage is
    // still found in the other files.
    EXPECT_EQ(row(info, "Units")->value, "HU (assumed)");
    EXPECT_EQ(row(info, "Tube voltage")->value, "120 kV");
    EXPECT_EQ(row(info, "Slices")->value, "40");
}

TEST(ImgInfo, UnevenPositionsAndMissingFrameOfReference) {
    Series s;
    auto fl = s.files();
    // Drop one slice: positions step 2 mm except one step of 4 mm.
    fs::remove(fl[20]);
    s.load();
    // load() fills this in, so it can be cleared only afterwards.
    s.volume.frame_of_reference_uid.clear();
    const ImageInfo info = s.report();
    EXPECT_EQ(row(info, "Slice positions")->value, "2 to 4 mm apart");
    EXPECT_EQ(*row(info, "Slice positions")->note,
              "Uneven by 2 mm. The volume is resampled onto one even lattice, so anything measured along the slice "
              "axis carries that error");
    EXPECT_EQ(row(info, "Frame of reference")->value, "none");
    // Every warning row is also a line of the text with its note.
    for (const Row* r : info.warnings())
        EXPECT_NE(info.text().find(fmt::format("{}: {}   ! {}\n", r->label, r->value, *r->note)), std::string::npos);
}

}  // namespace
}  // namespace qrv::imginfo
