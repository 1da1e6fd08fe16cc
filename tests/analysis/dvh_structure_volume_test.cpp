// A structure's two volumes as `qrv-dev volumes` shows them, on a real CT's lattice over the
// contour stacks of tests/support/plane_cases.hpp (lesions and holes a little off their
// slice-mate, stacks drawn finer than the slices): the voxels a DVH counts equal the constructed
// ones, the note comes exactly when the surface through the contours parts from them by more than
// 2 %, its terms add up to the difference, and the contours off their slice-mates' plane are named
// with what the surface makes of them (for two lesions: the two stacks' own surfaces, each alone).
// qrv-dev volumes prints the same two volumes and note, on a real CT whose tumour has a second
// lesion drawn 0.3 mm above each of its contours.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analysis/dvh_service.hpp"
#include "analysis/dvh_volume.hpp"
#include "base/text.hpp"
#include "contours/rt_surface.hpp"
#include "study/loader.hpp"
#include "support/child_run.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/plane_cases.hpp"

namespace qrv::dvh {
namespace {

namespace cases = qrv::testing::plane_cases;

std::string cc(double v) { return text::plain(std::round(v * 100.0) / 100.0); }

// The contours at even (`odd` false) or odd places: one lesion's, or the outline's and the hole's.
rtstruct::Roi every_other(const rtstruct::Roi& roi, bool odd) {
    rtstruct::Roi out = roi;
    out.contours.clear();
    for (std::size_t i = odd ? 1 : 0; i < roi.contours.size(); i += 2) out.contours.push_back(roi.contours[i]);
    return out;
}

struct Tally {
    std::size_t cases = 0, noted = 0, joined = 0, misses = 0;
    double worst_counted = 0.0;  // cm³ off the constructed voxels
};

void run_families(std::size_t per_family, std::uint64_t seed, bool print) {
    const volume::Grid& g = cases::real_lattice();
    ASSERT_GE(g.dims[2], 8u) << "the real CT's headers do not read";
    const double voxel_cc = g.spacing.x * g.spacing.y * g.spacing.z / 1000.0;
    const std::regex term(R"(([+-][0-9.]+) cm³ from)"), off(R"((-?[0-9.]+) mm off)"),
        joined_term(R"(([+-][0-9.]+) cm³ from ([0-9]+) contours drawn up to ([0-9.]+) mm apart along the normal)");
    std::map<cases::Family, Tally> table;
    cases::for_each_case(g, per_family, seed, [&](const cases::Case& c) {
        const cases::Family f = c.family;
        Tally& t = table[f];
        ++t.cases;
        const StructureVolume v = structure_volume(c.roi, g);
        ASSERT_TRUE(v.surface_cc && v.counted_cc) << c.what;
        std::string miss;  // the first way this case fails, if any
        const auto check = [&](bool ok, const std::string& what) {
            if (!ok && miss.empty()) miss = what;
        };
        const double truth = static_cast<double>(c.voxels) * voxel_cc;
        check(std::abs(*v.counted_cc - truth) <= 1e-9 * truth, fmt::format("counts {} cm³", *v.counted_cc));
        t.worst_counted = std::max(t.worst_counted, std::abs(*v.counted_cc - truth));
        const bool apart = std::abs(*v.counted_cc - *v.surface_cc) > 0.02 * *v.surface_cc;
        check(v.note.has_value() == apart, apart ? "no note" : "a note on volumes within 2 %");
        std::smatch m;
        const double offset = std::regex_search(c.what, m, off) ? std::abs(std::stod(m[1].str())) : 0.0;
        if (v.note) {
            ++t.noted;
            const std::string& note = *v.note;
            check(note.find(fmt::format("the DVH counts {} cm³", cc(*v.counted_cc))) != std::string::npos,
                  "the counted volume unnamed");
            check(note.find(fmt::format("encloses {} cm³", cc(*v.surface_cc))) != std::string::npos,
                  "the surface's volume unnamed");
            double sum = 0.0;
            std::size_t terms = 0;
            for (auto it = std::sregex_iterator(note.begin(), note.end(), term); it != std::sregex_iterator();
                 ++it, ++terms)
                sum += std::stod((*it)[1].str());
            check(std::abs(sum - (*v.counted_cc - *v.surface_cc)) <= 0.006 * static_cast<double>(terms) + 1e-9,
                  "the terms do not add up");
            std::smatch j;
            const bool joined = std::regex_search(note, j, joined_term);
            t.joined += joined ? 1 : 0;
                // Off by more than a stored coordinate's rounding: named; on the plane or finer
                // than the slices: not.
            if (f == cases::Family::Finer || offset < 0.0095) check(!joined, "contours named off their plane");
            if (f != cases::Family::Finer && offset > 0.0105) check(joined, "contours off their plane unnamed");
            if (joined && f == cases::Family::TwoLesions) {
                // Laid on one plane, the two stacks are apart: the surface encloses each one's own.
                const double each = rt_surface::surface_volume_cm3(every_other(c.roi, false), g.spacing.z).value() +
                                    rt_surface::surface_volume_cm3(every_other(c.roi, true), g.spacing.z).value();
                check(std::abs(std::stod(j[1].str()) - (each - *v.surface_cc)) <= 0.006 &&
                          j[2].str() == std::to_string(c.roi.contours.size()) &&
                          std::abs(std::stod(j[3].str()) - offset) <= 0.0015,
                      fmt::format("the joined term is not the stacks' own surfaces ({} cm³)", each));
            }
        }
        EXPECT_TRUE(miss.empty()) << c.what << ": " << miss << ": " << v.note.value_or("no note");
        t.misses += miss.empty() ? 0 : 1;
    });
    if (print) {
        std::printf("%-20s %6s %7s %13s %7s %18s\n", "family", "cases", "noted", "joined named", "misses",
                    "worst counted cm³");
        for (const auto& [f, t] : table)
            std::printf("%-20s %6zu %7zu %13zu %7zu %18.3g\n", std::string(cases::family_name(f)).c_str(), t.cases,
                        t.noted, t.joined, t.misses, t.worst_counted);
    }
}

TEST(StructureVolume, AFewOfEachFamilyAgreeOrSayWhy) { run_families(4, 20270102, false); }

TEST(StructureVolumeSlow, ManyOfEachFamilyAgreeOrSayWhy) { run_families(60, 11, true); }

// The real CT and its structure set, the tumour's every contour copied 55 mm across and 0.3 mm
// along the normal: a second lesion a little off each slice.
void write_second_lesion(const std::filesystem::path& out) {
    const std::filesystem::path real = std::filesystem::path(qrv::testing::real_data_dir()) / "mirp-sts003/CT";
    for (const auto& e : std::filesystem::directory_iterator(real / "image"))
        std::filesystem::copy_file(e.path(), out / e.path().filename());
    DcmFileFormat f;
    ASSERT_TRUE(f.loadFile((real / "mask/RS.dcm").c_str()).good());
    DcmSequenceOfItems* rois = nullptr;
    ASSERT_TRUE(f.getDataset()->findAndGetSequence(DCM_ROIContourSequence, rois).good() && rois);
    DcmSequenceOfItems* contours = nullptr;
    ASSERT_TRUE(rois->getItem(0)->findAndGetSequence(DCM_ContourSequence, contours).good() && contours);
    const unsigned long n = contours->card();
    for (unsigned long i = 0; i < n; ++i) {
        auto* copy = new DcmItem(*contours->getItem(i));
        std::string data;
        for (unsigned long v = 0;; ++v) {
            Float64 x = 0;
            if (copy->findAndGetFloat64(DCM_ContourData, x, v).bad()) break;
            x += v % 3 == 0 ? 55.0 : v % 3 == 2 ? 0.3 : 0.0;
            data += fmt::format("{}{:.4f}", v == 0 ? "" : "\\", x);
        }
        ASSERT_TRUE(copy->putAndInsertString(DCM_ContourData, data.c_str()).good());
        ASSERT_TRUE(contours->append(copy).good());
    }
    ASSERT_TRUE(f.saveFile((out / "RS.dcm").c_str(), EXS_LittleEndianExplicit).good());
}

TEST(StructureVolume, QrvDevVolumesPrintsBothAndWhy) {
    const qrv::testing::TempDir dir;
    ASSERT_NO_FATAL_FAILURE(write_second_lesion(dir.path()));
    progress::Progress progress;
    const auto study = loader::load_directory(dir.path(), progress);
    ASSERT_TRUE(study) << study.error().chain();
    const auto lattice = service::image_lattice(*study);
    ASSERT_TRUE(lattice && study->structure_sets.size() == 1 && study->structure_sets[0].rois.size() == 1);
    const StructureVolume want = structure_volume(study->structure_sets[0].rois[0], *lattice);
    ASSERT_TRUE(want.surface_cc && want.counted_cc && want.note);

    const auto run = qrv::testing::child::run_driver({"volumes", dir.path().string()});
    ASSERT_EQ(run.status, 0) << run.output;
    const auto j = nlohmann::json::parse(run.output);
    const auto& row = j.at("structure_sets").at(0).at("structures").at(0);
    EXPECT_EQ(row.at("volume_cm3"), text::plain(*want.surface_cc));
    EXPECT_EQ(row.at("dvh_volume_cm3"), text::plain(*want.counted_cc));
    EXPECT_EQ(row.at("note"), *want.note);
    // Two copies of the real tumour, each counted on its own slices (the copy's edges fall
    // elsewhere between voxel centres), against the real set's own count.
    const auto real = qrv::testing::child::run_driver(
        {"volumes", (std::filesystem::path(qrv::testing::real_data_dir()) / "mirp-sts003/CT").string()});
    ASSERT_EQ(real.status, 0) << real.output;
    const double one = std::stod(nlohmann::json::parse(real.output)
                                     .at("structure_sets")
                                     .at(0)
                                     .at("structures")
                                     .at(0)
                                     .at("dvh_volume_cm3")
                                     .template get<std::string>());
    EXPECT_NEAR(*want.counted_cc, 2.0 * one, 0.01 * one);
    EXPECT_NE(want.note->find("40 contours drawn up to 0.3 mm apart along the normal on one slice"), std::string::npos)
        << *want.note;
}

}  // namespace
}  // namespace qrv::dvh
