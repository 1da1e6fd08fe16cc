#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include "base/dirwalk.hpp"
#include "base/hash.hpp"
#include "export/anonymize.hpp"
#include "export/export.hpp"
#include "rt/rtplan.hpp"
#include "study/export_identity.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"
#include "support/dicom_writer_support.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"
#include "support/unprivileged.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace export_;

TEST(ExportNames, SafeAndFinish) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"  John Doe ", "patient", "John_Doe"},
        {"Müller^Hans", "patient", "Müller_Hans"},
        {"__CT/thorax__", "series", "CT_thorax"},
        {"   ", "study", "study"},
        {"***", "study", "study"},
        {"a.b-c+d_e", "x", "a.b-c+d_e"},
        {std::string(80, 'A'), "x", std::string(64, 'A')},
        {"../..", "x", ".._.."},
        {"..", "patient", "patient"},
        {" . ", "study", "study"},
    };
    for (const auto& [in, fb, want] : cases) EXPECT_EQ(safe(in, fb), want) << in;

    Written w;
    w.images = {{"a", 10}, {"b", 7.5}, {"c", 5}, {"d", 5}};
    finish(w);
    EXPECT_EQ(w.images[0].second, 5);
    EXPECT_EQ(w.images[3].second, 10);
    EXPECT_DOUBLE_EQ(w.spacing, 2.5);
    Written one;
    one.images = {{"a", 1}};
    one.spacing = -2;
    finish(one);
    EXPECT_EQ(one.spacing, 1.0);
}

TEST(ExportNames, ClaimsMakeCollidingNamesUnique) {
    PathClaims claims;
    EXPECT_EQ(claims.claim("/o/CT_0000.dcm"), fs::path("/o/CT_0000.dcm"));
    EXPECT_EQ(claims.claim("/o/CT_0000.dcm"), fs::path("/o/CT_0000_2.dcm"));
    EXPECT_EQ(claims.claim("/o/CT_0000.dcm"), fs::path("/o/CT_0000_3.dcm"));
    EXPECT_EQ(claims.claim("/o/CT_0000_2.dcm"), fs::path("/o/CT_0000_2_2.dcm"));
}

const loader::LoadedStudy& phantom_study() {
    static const loader::LoadedStudy study = [] {
        progress::Progress p;
        auto s = loader::load_directory(testing::phantom(), p);
        EXPECT_TRUE(s) << testing::error_text(s);
        return s ? std::move(*s) : loader::LoadedStudy{};
    }();
    return study;
}

// The checker's errors for a written file. Doses hold 32-bit pixel data, on which the checker
// aborts: they are checked on a copy without pixel data, less what that absence itself causes.
std::vector<std::string> checker_errors(const fs::path& f) {
    if (!f.filename().string().starts_with("RD_")) return testing::dciodvfy_lines(f, "Error");
    TempDir dir;
    const fs::path copy = testing::pixelless_copy(f, dir.path());
    auto errors = testing::dciodvfy_lines(copy, "Error");
    std::erase_if(errors, testing::pixelless_artifact);
    return errors;
}

TEST(ExportPlanTest, BuildAndUidModes) {
    const auto& st = phantom_study();
    const Slots slots{nullptr, nullptr, &st, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    ASSERT_EQ(plan.workspaces.size(), 1u);
    EXPECT_EQ(plan.workspaces[0].label, "C");
    EXPECT_EQ(plan.workspaces[0].slot, 2u);
    auto& study = plan.workspaces[0].patients.at(0).studies.at(0);
    ASSERT_EQ(study.series.size(), 1u);
    ASSERT_EQ(study.objects.size(), 3u);  // structure set, dose, plan
    EXPECT_EQ(study.objects[0].kind, ObjKind::Rtstruct);
    EXPECT_EQ(study.objects[0].number.value, "300");
    EXPECT_EQ(study.series[0].uid.value, study.series[0].uid.loaded);

    plan.set_uid_mode(UidMode::New);
    EXPECT_EQ(study.uid.value, *study.uid.generated);
    EXPECT_EQ(study.series[0].for_uid.value, *study.series[0].for_uid.generated);
    study.objects[2].sop_uid.value = "1.2.3.user";
    study.objects[0].format = StructFormat::Seg;
    plan.set_uid_mode(UidMode::Keep);
    EXPECT_EQ(study.uid.value, study.uid.loaded);
    EXPECT_EQ(study.objects[0].sop_uid.value, *study.objects[0].sop_uid.generated);  // converted
    EXPECT_EQ(study.objects[0].series_uid.value, study.objects[0].series_uid.loaded);
    EXPECT_EQ(study.objects[2].sop_uid.value, "1.2.3.user");  // the user's own text stays
    study.objects[0].format = StructFormat::Rtstruct;
    plan.sync_format_uids();
    EXPECT_EQ(study.objects[0].sop_uid.value, study.objects[0].sop_uid.loaded);

    auto f = Field::uid("");
    EXPECT_EQ(f.value, *f.generated);
    EXPECT_NE(*Field::uid("x").generated, *Field::uid("x").generated);

    PatientNode pn;
    pn.name = Field::text("  DOE^JOHN ");
    StudyNode sn;
    sn.study_id = Field::text("");
    sn.study_id.value = "1";
    const auto patches = identity_patches(pn, sn);
    ASSERT_EQ(patches.size(), 6u);
    EXPECT_EQ(patches[0].value, "DOE^JOHN");
    EXPECT_EQ(patches[3].value, "1");
    EXPECT_EQ(patches[5].tag(), DCM_StudyDate);
    EXPECT_EQ(patches[5].value, "");

    for (auto& s : study.series) s.selected = false;
    for (auto& o : study.objects) o.selected = false;
    EXPECT_TRUE(plan.is_empty());
}

std::vector<uint8_t> pixel_bytes(const fs::path& f) {
    auto ff = testing::load(f);
    DcmElement* el = nullptr;
    if (ff->getDataset()->findAndGetElement(DCM_PixelData, el).bad()) return {};
    auto* px = static_cast<DcmPixelData*>(el);
    DcmPixelSequence* seq = nullptr;
    std::vector<uint8_t> out;
    if (px->getEncapsulatedRepresentation(ff->getDataset()->getOriginalXfer(), nullptr, seq).good() && seq) {
        for (unsigned long i = 0; i < seq->card(); ++i) {
            DcmPixelItem* it = nullptr;
            seq->getItem(it, i);
            Uint8* b = nullptr;
            it->getUint8Array(b);
            out.insert(out.end(), b, b + it->getLength());
            out.push_back(0xEE);  // fragment boundary
        }
        return out;
    }
    Uint8* b = nullptr;
    px->getUint8Array(b);
    return std::vector<uint8_t>(b, b + px->getLength());
}

std::vector<fs::path> files_under(const fs::path& dir) {
    auto f = dirwalk::files(dir);
    EXPECT_TRUE(f);
    return f ? *f : std::vector<fs::path>{};
}

std::set<std::string> uids_in(DcmItem& ds, const DcmTagKey& tag) {
    std::set<std::string> out;
    for (unsigned long i = 0; i < ds.card(); ++i) {
        DcmElement* el = ds.getElement(i);
        if (el->ident() == EVR_SQ) {
            auto* sq = static_cast<DcmSequenceOfItems*>(el);
            for (unsigned long k = 0; k < sq->card(); ++k) out.merge(uids_in(*sq->getItem(k), tag));
        } else if (el->getTag() == tag) {
            OFString v;
            el->getOFString(v, 0);
            out.insert(v.c_str());
        }
    }
    return out;
}

// The phantom without the objects of kinds an export does not write (and so without their note).
loader::LoadedStudy phantom_exportable() {
    loader::LoadedStudy st = phantom_study();
    st.planar_images.clear();
    st.registrations.clear();
    st.records.clear();
    return st;
}

TEST(ExportRunExt, PhantomWithNewUids) {
    const auto st = phantom_exportable();
    const Slots slots{&st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    plan.set_uid_mode(UidMode::New);
    TempDir out;
    progress::Progress progress;
    auto sum = run(plan, slots, out.path(), progress);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    const auto files = files_under(out.path());
    EXPECT_EQ(sum->files, 43u);
    EXPECT_EQ(files.size(), sum->files);
    EXPECT_EQ(sum->message(), fmt::format("✔ 43 DICOM file(s) written to {}", out.path().string()));
    const fs::path study_dir = out / "RTTEST001" / fmt::format("{}_Synthetic_RT_study", st.series[0].study_date);
    ASSERT_TRUE(fs::is_directory(study_dir / "1_CT_Synthetic_CT"));
    EXPECT_TRUE(fs::exists(study_dir / "1_CT_Synthetic_CT" / "CT_0000.dcm"));

    // Copies: new SOP and series UIDs, pixel data unchanged byte for byte.
    std::set<std::string> ct_sops;
    const auto& src = st.series[0];
    for (std::size_t k = 0; k < src.files.size(); ++k) {
        const fs::path copy = study_dir / "1_CT_Synthetic_CT" / fmt::format("CT_{:04}.dcm", k);
        auto a = testing::load(src.files[k]);
        auto b = testing::load(copy);
        ASSERT_TRUE(a && b) << copy;
        EXPECT_NE(testing::str(*a->getDataset(), DCM_SOPInstanceUID),
                  testing::str(*b->getDataset(), DCM_SOPInstanceUID));
        EXPECT_NE(testing::str(*a->getDataset(), DCM_SeriesInstanceUID),
                  testing::str(*b->getDataset(), DCM_SeriesInstanceUID));
        EXPECT_EQ(pixel_bytes(src.files[k]), pixel_bytes(copy));
        ct_sops.insert(testing::str(*b->getDataset(), DCM_SOPInstanceUID));
    }
    // RS -> CT, RP -> RS, RD -> RP.
    fs::path rs, rp, rd;
    for (const auto& f : files) {
        const auto n = f.filename().string();
        if (n.starts_with("RS_")) rs = f;
        if (n.starts_with("RP_")) rp = f;
        if (n.starts_with("RD_")) rd = f;
    }
    ASSERT_FALSE(rs.empty() || rp.empty() || rd.empty());
    auto rsf = testing::load(rs);
    auto rpf = testing::load(rp);
    auto rdf = testing::load(rd);
    auto contour_refs = uids_in(*rsf->getDataset(), DCM_ReferencedSOPInstanceUID);
    contour_refs.erase(testing::str(*rsf->getDataset(), DCM_StudyInstanceUID));  // the referenced study
    ASSERT_FALSE(contour_refs.empty());
    for (const auto& u : contour_refs) EXPECT_TRUE(ct_sops.contains(u)) << u;
    EXPECT_EQ(uids_in(*rpf->getDataset(), DCM_ReferencedSOPInstanceUID),
              std::set<std::string>{testing::str(*rsf->getDataset(), DCM_SOPInstanceUID)});
    EXPECT_EQ(uids_in(*rdf->getDataset(), DCM_ReferencedSOPInstanceUID),
              std::set<std::string>{testing::str(*rpf->getDataset(), DCM_SOPInstanceUID)});
    EXPECT_EQ(testing::str(*rdf->getDataset(), DCM_FrameOfReferenceUID),
              testing::str(*testing::load(study_dir / "1_CT_Synthetic_CT" / "CT_0000.dcm")->getDataset(),
                           DCM_FrameOfReferenceUID));

    // Independent checkers.
    for (const auto& f : {study_dir / "1_CT_Synthetic_CT" / "CT_0007.dcm", rs, rd, rp})
        EXPECT_TRUE(checker_errors(f).empty()) << f << "\n" << fmt::format("{}", fmt::join(checker_errors(f), "\n"));
    auto py = testing::run_command(
        "/usr/bin/python3 -c \"import pydicom,sys,pathlib\n"
        "n=0\n"
        "for p in pathlib.Path(sys.argv[1]).rglob('*.dcm'):\n"
        "  d=pydicom.dcmread(p); _=d.PatientID; n+=1\n"
        "print('read', n)\" " +
        testing::quoted(out.path()));
    EXPECT_EQ(py.status, 0) << py.output;
    EXPECT_NE(py.output.find("read 43"), std::string::npos) << py.output;
    // plastimatch reads the images, the structure set, the (ion) plan and the dose together.
    fs::create_directories(out / "pl");
    fs::copy(study_dir / "1_CT_Synthetic_CT", out / "pl");
    for (const auto& f : {rs, rp, rd}) fs::copy_file(f, out / "pl" / f.filename());
    auto pl =
        testing::run_command("plastimatch convert --input " + testing::quoted(out / "pl") + " --output-img " +
                             testing::quoted(out / "ct.mha") + " --output-ss-img " + testing::quoted(out / "ss.mha") +
                             " --output-dose-img " + testing::quoted(out / "dose.mha"));
    EXPECT_EQ(pl.status, 0) << pl.output;
    EXPECT_TRUE(fs::exists(out / "ct.mha") && fs::file_size(out / "ct.mha") > 96u * 96 * 40) << pl.output;
    EXPECT_TRUE(fs::exists(out / "ss.mha")) << pl.output;
    EXPECT_TRUE(fs::exists(out / "dose.mha")) << pl.output;
}

TEST(ExportRun, StructureSetAsSegReferencesTheCopies) {
    const auto& st = phantom_study();
    const Slots slots{&st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    plan.set_uid_mode(UidMode::New);
    plan.layout = Layout::Flat;
    for (auto& o : plan.workspaces[0].patients[0].studies[0].objects)
        if (o.kind == ObjKind::Rtstruct) o.format = StructFormat::Seg;
    plan.sync_format_uids();
    TempDir out;
    progress::Progress progress;
    auto sum = run(plan, slots, out.path(), progress);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    std::set<std::string> ct_sops;
    fs::path seg;
    for (const auto& f : files_under(out.path())) {
        if (f.filename().string().starts_with("CT_"))
            ct_sops.insert(testing::str(*testing::load(f)->getDataset(), DCM_SOPInstanceUID));
        if (f.filename().string().starts_with("SEG_")) seg = f;
    }
    ASSERT_FALSE(seg.empty());
    auto sf = testing::load(seg);
    const auto& node = plan.workspaces[0].patients[0].studies[0].objects[0];
    EXPECT_EQ(testing::str(*sf->getDataset(), DCM_SOPInstanceUID), node.sop_uid.value);
    EXPECT_NE(node.sop_uid.value, node.sop_uid.loaded);
    auto refs = uids_in(*sf->getDataset(), DCM_ReferencedSOPInstanceUID);
    ASSERT_FALSE(refs.empty());
    for (const auto& u : refs) EXPECT_TRUE(ct_sops.contains(u)) << u;
    progress::Progress p2;
    auto back = loader::load_directory(out.path(), p2);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->seg_series.size(), 1u);
    EXPECT_EQ(back->seg_series[0].segments.size(), st.structure_sets[0].rois.size());
}

TEST(ExportRun, DosePlanAndNotes) {
    loader::LoadedStudy st = phantom_exportable();
    // A series without files or voxels, grouped with the CT as a 4D group.
    loader::SeriesInfo empty = st.series[0];
    empty.series_instance_uid = "1.2.3.empty";
    empty.description = "Empty phase";
    empty.files.clear();
    st.series.push_back(empty);
    fourd::FourDGroup g;
    g.name = "4DCT";
    g.study_uid = st.series[0].study_instance_uid;
    g.members = {{st.series[0].series_instance_uid, "0%", 0.0f, fourd::Role::Phase},
                 {"1.2.3.empty", "10%", 10.0f, fourd::Role::Phase}};
    st.fourd_groups.push_back(g);
    const Slots slots{&st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    plan.layout = Layout::Flat;
    auto& study = plan.workspaces[0].patients[0].studies[0];
    ASSERT_EQ(study.groups.size(), 1u);
    ASSERT_EQ(study.series.size(), 2u);
    TempDir out;
    progress::Progress progress;
    auto sum = run(plan, slots, out.path(), progress);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    ASSERT_EQ(sum->notes.size(), 1u);
    EXPECT_EQ(sum->notes[0], "series “Empty phase” has neither source files nor loaded voxels and was skipped");
    study.series[1].selected = false;
    TempDir out2;
    sum = run(plan, slots, out2.path(), progress);
    ASSERT_TRUE(sum);
    ASSERT_EQ(sum->notes.size(), 1u);
    EXPECT_EQ(sum->notes[0],
              "4D group “4DCT”: 1 of 2 series selected - the export is not a complete 4D acquisition and "
              "will not regroup as one");

    // The dose: 60 Gy peak gives the scaling 1e-7 and the stored maximum 6e8 in 32 bits; the plan keeps its beams.
    fs::path rd, rp;
    for (const auto& f : files_under(out.path())) {
        if (f.filename().string().starts_with("RD_")) rd = f;
        if (f.filename().string().starts_with("RP_")) rp = f;
    }
    auto d = testing::load(rd);
    EXPECT_EQ(testing::str(*d->getDataset(), DCM_DoseGridScaling), "0.0000001");
    EXPECT_EQ(testing::str(*d->getDataset(), DCM_BitsAllocated), "32");
    const Uint16* words = nullptr;
    unsigned long count = 0;
    ASSERT_TRUE(d->getDataset()->findAndGetUint16Array(DCM_PixelData, words, &count).good());
    uint32_t top = 0;
    for (unsigned long i = 0; i + 1 < count; i += 2)
        top = std::max(top, uint32_t{words[i]} | uint32_t{words[i + 1]} << 16);
    EXPECT_EQ(top, 600000000u);
    auto p = testing::load(rp);
    EXPECT_EQ(testing::str(*p->getDataset(), DCM_SOPClassUID), UID_RTIonPlanStorage);
    EXPECT_EQ(testing::seq(*p->getDataset(), DCM_IonBeamSequence)->card(), st.plans[0].beams.size());
    EXPECT_EQ(testing::str(testing::at(*p->getDataset(), DCM_FractionGroupSequence), DCM_NumberOfBeams),
              std::to_string(st.plans[0].beams.size()));
}

TEST(ExportRun, RewrittenImagesRoundTripAndKeepClass) {
    const auto& st = phantom_study();
    const Slots slots{&st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    plan.rewrite_images = true;
    plan.layout = Layout::Flat;
    TempDir out;
    progress::Progress progress;
    auto sum = run(plan, slots, out.path(), progress);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    EXPECT_TRUE(fs::exists(out / "CT_0039.dcm"));
    auto ct = testing::load(out / "CT_0000.dcm");
    EXPECT_EQ(testing::str(*ct->getDataset(), DCM_SOPClassUID), UID_CTImageStorage);
    EXPECT_EQ(testing::str(*ct->getDataset(), DCM_RescaleType), "HU");
    progress::Progress p2;
    auto back = loader::load_directory(out.path(), p2);
    ASSERT_TRUE(back) << testing::error_text(back);
    ASSERT_EQ(back->volume->dims, st.volume->dims);
    EXPECT_TRUE(std::equal(back->volume->voxels.begin(), back->volume->voxels.end(), st.volume->voxels.begin()));
    EXPECT_EQ(back->structure_sets.size(), st.structure_sets.size());
    EXPECT_EQ(back->structure_sets.at(0).rois.size(), st.structure_sets.at(0).rois.size());
}

// A slightly uneven series is loaded onto the median spacing, but its rewritten slices stay where
// the source slices were, each as thick as its source; a source without a SOP Class UID is
// written in the class of its modality.
TEST(ExportRun, RewrittenImagesKeepEachSlicesPositionAndThickness) {
    for (const std::string modality : {"CT", "MR"}) {
        SCOPED_TRACE(modality);
        TempDir in;
        const std::vector<double> z = {0.0, 2.0, 4.45, 6.0, 8.0};
        for (std::size_t k = 0; k < z.size(); ++k) {
            testing::SliceSpec spec;
            spec.modality = modality;
            spec.position = testing::z_position(z[k]);
            spec.thickness = "5";
            const fs::path f = in / fmt::format("s{}.dcm", k);
            testing::write_slice(f, spec);
            if (modality == "MR") {
                DcmFileFormat file;
                ASSERT_TRUE(file.loadFile(f.c_str()).good());
                file.getDataset()->findAndDeleteElement(DCM_SOPClassUID);
                file.getMetaInfo()->findAndDeleteElement(DCM_MediaStorageSOPClassUID);
                ASSERT_TRUE(file.saveFile(f.c_str(), EXS_LittleEndianExplicit).good());
            }
        }
        progress::Progress progress;
        auto st = loader::load_directory(in.path(), progress);
        ASSERT_TRUE(st) << testing::error_text(st);
        ASSERT_EQ(st->volume->dims[2], z.size());
        const Slots slots{&*st, nullptr, nullptr, nullptr};
        auto plan = ExportPlan::build(slots, dicom_export::for_study(*st));
        plan.rewrite_images = true;
        plan.layout = Layout::Flat;
        TempDir out;
        auto sum = run(plan, slots, out.path(), progress);
        ASSERT_TRUE(sum) << testing::error_text(sum);
        std::vector<double> written;
        for (std::size_t k = 0; k < z.size(); ++k) {
            const fs::path f = out / fmt::format("{}_{:04}.dcm", modality, k);
            ASSERT_TRUE(fs::exists(f)) << f;
            auto d = testing::load(f);
            const std::string ipp = testing::str(*d->getDataset(), DCM_ImagePositionPatient);
            written.push_back(std::stod(ipp.substr(ipp.rfind('\\') + 1)));
            EXPECT_EQ(testing::str(*d->getDataset(), DCM_SliceThickness), "5") << f;
            EXPECT_EQ(testing::str(*d->getDataset(), DCM_Modality), modality) << f;
            EXPECT_EQ(testing::str(*d->getDataset(), DCM_SOPClassUID),
                      modality == "MR" ? UID_MRImageStorage : UID_CTImageStorage)
                << f;
        }
        ASSERT_EQ(written.size(), z.size());
        for (std::size_t k = 0; k < z.size(); ++k) EXPECT_NEAR(written[k], z[k], 1e-9) << k;
    }
}

// A volume holding values that are not whole numbers (a value scale) is written with that scale as
// its Rescale Slope, so the real values come back within half a step.
TEST(ExportRun, RewrittenImagesCarryTheValueScale) {
    loader::LoadedStudy st = phantom_study();
    auto scaled = std::make_shared<volume::Volume>(*st.volume);
    scaled->value_scale = 0.000305185;
    st.volume = scaled;
    const Slots slots{&st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    plan.rewrite_images = true;
    plan.layout = Layout::Flat;
    TempDir out;
    progress::Progress progress;
    auto sum = run(plan, slots, out.path(), progress);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    auto ct = testing::load(out / "CT_0000.dcm");
    EXPECT_EQ(testing::str(*ct->getDataset(), DCM_RescaleSlope), "0.000305185");
    progress::Progress p2;
    auto back = loader::load_directory(out.path(), p2);
    ASSERT_TRUE(back) << testing::error_text(back);
    const volume::Volume& a = *scaled;
    const volume::Volume& b = *back->volume;
    ASSERT_EQ(a.voxels.size(), b.voxels.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < a.voxels.size(); ++i)
        worst = std::max(worst, std::abs(a.real_value(a.voxels[i]) - b.real_value(b.voxels[i])));
    EXPECT_LE(worst, b.value_scale / 2 + 1e-12);
}

TEST(ExportRun, CollidingNamesAreMadeUniqueAndCounted) {
    // Two CT series of one study written flat: both want CT_0000.dcm … CT_0039.dcm.
    TempDir in;
    gen_test_data::GenParams gp;
    ASSERT_TRUE(gen_test_data::generate(in / "a", gp, [](std::string_view) {}));
    ASSERT_TRUE(gen_test_data::generate(in / "b", gp, [](std::string_view) {}));
    progress::Progress progress;
    auto st = loader::load_directory(in.path(), progress);
    ASSERT_TRUE(st) << testing::error_text(st);
    const Slots slots{&*st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(*st));
    plan.layout = Layout::Flat;
    TempDir out;
    auto sum = run(plan, slots, out.path(), progress);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    const auto files = files_under(out.path());
    EXPECT_EQ(files.size(), sum->files);
    EXPECT_GE(sum->files, 80u);
    EXPECT_TRUE(fs::exists(out / "CT_0000_2.dcm"));
}

TEST(ExportRun, NothingSelectedAndEmptySlot) {
    const auto& st = phantom_study();
    auto plan = ExportPlan::build(Slots{&st, nullptr, nullptr, nullptr}, {});
    TempDir out;
    progress::Progress progress;
    auto none = run(plan, Slots{nullptr, nullptr, nullptr, nullptr}, out / "x", progress);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->files, 0u);
    EXPECT_TRUE(fs::is_directory(out / "x"));
    for (auto& s : plan.workspaces[0].patients[0].studies[0].series) s.selected = false;
    for (auto& o : plan.workspaces[0].patients[0].studies[0].objects) o.selected = false;
    auto empty = run(plan, Slots{&st, nullptr, nullptr, nullptr}, out / "y", progress);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().outer(), "Nothing is selected for export");
    EXPECT_FALSE(fs::exists(out / "y"));
    ExportSummary s{"/tmp/out", {"a", "b", "c"}, 12};
    EXPECT_EQ(s.message(), "✔ 12 DICOM file(s) written to /tmp/out  (3 notes)");
}

// Every file under the folder parses whole, with its pixel data when it declares any, and no
// temporary is left beside them.
void expect_complete_files(const fs::path& dir) {
    for (const auto& f : files_under(dir)) {
        EXPECT_FALSE(f.filename().string().starts_with(".")) << f;
        DcmFileFormat ff;
        ASSERT_TRUE(ff.loadFile(f.c_str()).good()) << f;
        EXPECT_TRUE(!ff.getDataset()->tagExists(DCM_Rows) || ff.getDataset()->tagExists(DCM_PixelData)) << f;
    }
}

// Into a folder that exists and holds files of its own, the run's files move in when it is
// complete: the folder's own files stay, a second run replaces the first's files of the same
// names, and no staging folder is left beside or inside it.
TEST(ExportRun, IntoAnExistingFolderTheFilesMoveInWhenComplete) {
    const auto st = phantom_exportable();
    const Slots slots{&st, nullptr, nullptr, nullptr};
    const auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    TempDir out;
    const fs::path dir = out / "existing";
    fs::create_directories(dir / "mine");
    std::ofstream(dir / "mine" / "notes.txt") << "mine";
    progress::Progress p;
    auto first = run(plan, slots, dir, p);
    ASSERT_TRUE(first) << testing::error_text(first);
    auto second = run(plan, slots, dir, p);
    ASSERT_TRUE(second) << testing::error_text(second);
    EXPECT_EQ(first->files, 43u);
    EXPECT_EQ(files_under(dir).size(), 43u + 1u);  // the second run's files replaced the first's
    std::ifstream in(dir / "mine" / "notes.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "mine");
    // A file where the folder should be is refused before anything is written.
    std::ofstream(out / "a_file") << "x";
    auto refused = run(plan, slots, out / "a_file", p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), fmt::format("{} exists and is not a folder", (out / "a_file").string()));
    for (const auto& e : fs::recursive_directory_iterator(out.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

// A cancel stops the run between files: what was written is complete and counted, what was not is
// named, and the result says so.
// The private folder for copies that still identify a patient is the owner's alone (0700, its
// folder for the copies too), whatever the umask, and goes with what it holds.
TEST(ExportStaging, APrivateFolderIsTheOwnersAlone) {
    const mode_t was = ::umask(0);
    auto made = export_::PrivateTemp::make("qrv-test-private");
    ::umask(was);
    ASSERT_TRUE(made) << made.error().chain();
    fs::path top;
    {
        const export_::PrivateTemp held = std::move(*made);
        top = held.path().parent_path();
        for (const fs::path& dir : {top, held.path()}) {
            struct stat st{};
            ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
            EXPECT_EQ(st.st_mode & 07777U, 0700U) << dir;
        }
        std::ofstream(held.path() / "copy.dcm") << "identifying";
    }
    EXPECT_FALSE(fs::exists(top));
}

TEST(ExportRun, ACancelStopsBetweenFilesAndSaysWhatWasLeftOut) {
    const auto st = phantom_exportable();
    const Slots slots{&st, nullptr, nullptr, nullptr};
    const auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    TempDir out;

    // Cancelled before it starts: nothing written, every series and object named.
    progress::Progress before;
    before.cancel();
    auto none = run(plan, slots, out / "before", before);
    ASSERT_TRUE(none) << testing::error_text(none);
    EXPECT_TRUE(none->cancelled);
    EXPECT_EQ(none->files, 0u);
    EXPECT_TRUE(files_under(out / "before").empty());
    ASSERT_EQ(none->left_out.size(), 4u);  // the CT, the structure set, the plan and the dose
    EXPECT_EQ(none->left_out[0], "series “Synthetic CT”");
    EXPECT_EQ(none->message(),
              fmt::format("⚠ Export cancelled: 0 DICOM file(s) written to {}, 4 item(s) not written  (1 note)",
                          (out / "before").string()));
    ASSERT_EQ(none->notes.size(), 1u);
    EXPECT_TRUE(none->notes[0].starts_with("The export was cancelled between files")) << none->notes[0];

    // Cancelled while the CT is copied, by another thread once some files are on disk. The copy
    // may outrun the watcher on a busy machine (the whole CT written before it looks): the run is
    // made again, into a fresh folder, until the cancel lands inside the CT.
    fs::path during_dir;
    Result<ExportSummary> some = std::unexpected(Error("not run"));
    for (int attempt = 0; attempt < 10; ++attempt) {
        during_dir = out / fmt::format("during{}", attempt);
        progress::Progress during;
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            while (!stop.load()) {
                std::error_code ec;
                std::size_t n = 0;
                // The run writes into its staging folder beside the final one until it ends.
                const std::string staging = "/." + during_dir.filename().string() + ".export.tmp-";
                for (fs::recursive_directory_iterator it(out.path(), ec), end; !ec && it != end; it.increment(ec))
                    if (it->path().extension() == ".dcm" && !it->path().filename().string().starts_with(".") &&
                        it->path().string().find(staging) != std::string::npos)
                        ++n;
                if (n >= 5) {
                    during.cancel();
                    return;
                }
                std::this_thread::yield();
            }
        });
        some = run(plan, slots, during_dir, during);
        stop = true;
        canceller.join();
        ASSERT_TRUE(some) << testing::error_text(some);
        ASSERT_TRUE(during.cancelled()) << "the run ended before the canceller saw five files";
        if (some->left_out.size() == none->left_out.size()) break;
    }
    EXPECT_TRUE(some->cancelled);
    EXPECT_GE(some->files, 5u);
    EXPECT_LT(some->files, 43u);
    EXPECT_EQ(files_under(during_dir).size(), some->files);
    expect_complete_files(during_dir);
    // Only CT copies were written: the rest of the CT and every object are named.
    EXPECT_EQ(some->left_out,
              (std::vector<std::string>{
                  none->left_out[0] + fmt::format(" (only its first {} file(s) were written)", some->files),
                  none->left_out[1], none->left_out[2], none->left_out[3]}));
    EXPECT_EQ(none->left_out[1], "“SynthStructs”");
    EXPECT_TRUE(some->message().starts_with(fmt::format("⚠ Export cancelled: {} DICOM file(s)", some->files)))
        << some->message();
}

// A folder of two patients: the phantom, and a structure set and a dose of another patient in a
// study of their own. Each object is written under its own patient (folder and identity), and the
// objects an export does not write are named.
TEST(ExportRun, EveryObjectGoesWithItsOwnPatient) {
    TempDir tmp;
    const fs::path in = tmp / "in";
    fs::copy(testing::phantom(), in, fs::copy_options::recursive);
    const std::string other_study = dicom_export::new_uid();
    std::size_t moved = 0;
    for (const auto& f : files_under(testing::phantom())) {
        auto ff = testing::load(f);
        const std::string mod = testing::str(*ff->getDataset(), DCM_Modality);
        if (mod != "RTDOSE" && mod != "RTSTRUCT") continue;
        DcmDataset& ds = *ff->getDataset();
        ds.putAndInsertString(DCM_PatientName, "ROE^RICHARD");
        ds.putAndInsertString(DCM_PatientID, "P2");
        ds.putAndInsertString(DCM_StudyInstanceUID, other_study.c_str());
        ds.putAndInsertString(DCM_SeriesInstanceUID, dicom_export::new_uid().c_str());
        ds.putAndInsertString(DCM_SOPInstanceUID, dicom_export::new_uid().c_str());
        fs::create_directories(in / "other");
        ASSERT_TRUE(ff->saveFile((in / "other" / f.filename()).c_str()).good());
        ++moved;
    }
    ASSERT_EQ(moved, 2u);
    progress::Progress p;
    auto st = loader::load_directory(in, p);
    ASSERT_TRUE(st) << testing::error_text(st);
    const std::string shown_id = st->meta.patient_id;
    ASSERT_NE(shown_id, "P2");
    const Slots slots{&*st, nullptr, nullptr, nullptr};
    const auto plan = ExportPlan::build(slots, dicom_export::for_study(*st));
    ASSERT_EQ(plan.workspaces[0].patients.size(), 2u);
    const auto& second = plan.workspaces[0].patients[1];
    EXPECT_EQ(second.id.value, "P2");
    EXPECT_EQ(second.name.value, "ROE^RICHARD");
    ASSERT_EQ(second.studies.size(), 1u);
    EXPECT_EQ(second.studies[0].objects.size(), 2u);
    EXPECT_TRUE(second.studies[0].series.empty());

    TempDir out;
    auto sum = run(plan, slots, out.path(), p);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    std::size_t of_second = 0;
    for (const auto& f : files_under(out.path())) {
        auto ff = testing::load(f);
        DcmDataset& ds = *ff->getDataset();
        const std::string rel = f.lexically_relative(out.path()).string();
        if (testing::str(ds, DCM_StudyInstanceUID) == other_study) {
            ++of_second;
            EXPECT_TRUE(rel.starts_with("P2/")) << rel;
            EXPECT_EQ(testing::str(ds, DCM_PatientID), "P2") << rel;
            EXPECT_EQ(testing::str(ds, DCM_PatientName), "ROE^RICHARD") << rel;
        } else {
            EXPECT_TRUE(rel.starts_with(safe(shown_id, "patient") + "/")) << rel;
            EXPECT_EQ(testing::str(ds, DCM_PatientID), shown_id) << rel;
        }
    }
    EXPECT_EQ(of_second, 2u);
    // The phantom's DX, RT Image, registration and treatment record are named as left out.
    const auto left = std::find_if(sum->notes.begin(), sum->notes.end(), [](const std::string& n) {
        return n.find("of kinds an export does not write were left out") != std::string::npos;
    });
    ASSERT_NE(left, sum->notes.end()) << fmt::format("{}", fmt::join(sum->notes, " | "));
    for (const char* kind : {"RT Image “", "DX image “", "registration “", "treatment record “"})
        EXPECT_NE(left->find(kind), std::string::npos) << *left;
}

// What an export names as left out comes from the load's records of what it left out (entries it
// could not read, object files whose reader failed), in the words of the load's warnings: the
// same notes when the warnings are gone, none for a warning that only reads like one, and none
// for what holds no data (a FIFO). An export of nothing names the same files.
TEST(ExportRun, WhatTheLoadLeftOutIsNamedFromItsRecords) {
    TempDir tmp;
    const fs::path in = tmp / "in";
    fs::copy(testing::phantom(), in, fs::copy_options::recursive);
    fs::resize_file(in / "RS_synth.dcm", fs::file_size(in / "RS_synth.dcm") / 2);  // its header is cut
    fs::resize_file(in / "RD_synth.dcm", 4000);                                    // its pixels are cut
    std::ofstream(in / "notes.txt") << "not DICOM\n";
    ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0600), 0);
    progress::Progress p;
    auto st = loader::load_directory(in, p);
    ASSERT_TRUE(st) << testing::error_text(st);
    const std::string prefix = "not in the export, as the load left it out: ";
    std::vector<std::string> expected;
    for (const auto& w : st->warnings)
        if (w.starts_with("2 file(s) were not readable as DICOM") || w.starts_with("RTDOSE RD_synth.dcm load failed"))
            expected.push_back(prefix + w);
    ASSERT_EQ(expected.size(), 2u) << fmt::format("{}", fmt::join(st->warnings, " | "));
    const auto left_out = [&](const loader::LoadedStudy& study, const fs::path& out) {
        const Slots slots{&study, nullptr, nullptr, nullptr};
        auto sum = run(ExportPlan::build(slots, dicom_export::for_study(study)), slots, out, p);
        EXPECT_TRUE(sum) << testing::error_text(sum);
        std::vector<std::string> notes;
        if (sum)
            for (const auto& n : sum->notes)
                if (n.starts_with(prefix)) notes.push_back(n);
        return notes;
    };
    EXPECT_EQ(left_out(*st, tmp / "out1"), expected);

    loader::LoadedStudy bare = *st;
    bare.warnings = {"series “CT load failed” could not be read - not readable as DICOM: could not be opened"};
    EXPECT_EQ(left_out(bare, tmp / "out2"), expected);

    // Nothing selected: the refusal names the failed dose and the damaged structure set, with why.
    auto plan = ExportPlan::build(Slots{&bare, nullptr, nullptr, nullptr}, {});
    for (auto& s : plan.workspaces[0].patients[0].studies[0].series) s.selected = false;
    for (auto& o : plan.workspaces[0].patients[0].studies[0].objects) o.selected = false;
    auto none = run(plan, Slots{&bare, nullptr, nullptr, nullptr}, tmp / "out3", p);
    ASSERT_FALSE(none);
    const std::string why = none.error().outer();
    EXPECT_TRUE(
        why.starts_with("Nothing is selected for export: what the folder holds could not be read: RTDOSE "
                        "RD_synth.dcm load failed: "))
        << why;
    EXPECT_NE(why.find("; RS_synth.dcm: "), std::string::npos) << why;
    EXPECT_EQ(why.find("CT load failed"), std::string::npos) << why;
}

// A dose the load could not hold in memory is an item the export did not write: the run is
// partial and names it; a damaged dose is only noted, as other damage is.
TEST(ExportRun, AnObjectLeftOutForLackOfMemoryMakesTheRunPartial) {
    TempDir tmp;
    progress::Progress p;
    auto st = loader::load_directory(testing::phantom(), p);
    ASSERT_TRUE(st) << testing::error_text(st);
    const struct {
        const char* reason;
        std::vector<std::string> not_written;
    } cases[] = {
        {"not enough memory to read /data/RD_big.dcm", {"RTDOSE RD_big.dcm"}},
        {"the file is truncated at byte 4000", {}},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        loader::LoadedStudy study = *st;
        study.failed_objects.push_back({"/data/RD_big.dcm", "RTDOSE", "RD_big.dcm", c.reason});
        const Slots slots{&study, nullptr, nullptr, nullptr};
        auto sum =
            run(ExportPlan::build(slots, dicom_export::for_study(study)), slots, tmp / fmt::format("out{}", k++), p);
        ASSERT_TRUE(sum) << testing::error_text(sum);
        EXPECT_EQ(sum->not_written, c.not_written);
        const std::string message = sum->message();
        EXPECT_EQ(message.starts_with("⚠"), !c.not_written.empty()) << message;
        EXPECT_EQ(message.find("RTDOSE RD_big.dcm") != std::string::npos, !c.not_written.empty()) << message;
        EXPECT_GT(sum->files, 0u);
    }
}

// A folder with a damaged structure set, then (after the load) an unreadable slice and a slice
// that vanishes: the export and the anonymiser name each file they did not read or write, and why.
// Root reads any file, so the unreadable case runs as an unprivileged user.
TEST(ExportRun, EveryFileLeftOutIsNamed) {
    if (!testing::unprivileged_or_rerun()) return;
    TempDir tmp;
    const fs::path in = tmp / "in";
    fs::copy(testing::phantom(), in, fs::copy_options::recursive);
    fs::resize_file(in / "RS_synth.dcm", fs::file_size(in / "RS_synth.dcm") / 2);
    progress::Progress p;
    auto st = loader::load_directory(in, p);
    ASSERT_TRUE(st) << testing::error_text(st);
    fs::permissions(in / "CT_003.dcm", fs::perms::none);
    fs::remove(in / "CT_004.dcm");
    const Slots slots{&*st, nullptr, nullptr, nullptr};
    auto sum = run(ExportPlan::build(slots, dicom_export::for_study(*st)), slots, tmp / "out", p);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    // The load says how many files it could not read (not which: that is the load's to say).
    const std::string notes = fmt::format("{}", fmt::join(sum->notes, " | "));
    EXPECT_NE(notes.find("as the load left it out: 1 file(s) were not readable as DICOM"), std::string::npos) << notes;
    EXPECT_NE(notes.find("CT_003.dcm was not copied"), std::string::npos) << notes;
    EXPECT_NE(notes.find("ermission denied"), std::string::npos) << notes;
    EXPECT_NE(notes.find("CT_004.dcm was not copied"), std::string::npos) << notes;

    auto sc = anonymize::scan(in, p);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    const std::string said = fmt::format("{}", fmt::join(sc->notes, " | "));
    EXPECT_NE(said.find("RS_synth.dcm was left out: it is damaged"), std::string::npos) << said;
    EXPECT_NE(said.find("CT_003.dcm was left out: it is unreadable (permission denied)"), std::string::npos) << said;
    // A folder that cannot be listed is named too.
    fs::create_directories(in / "locked");
    fs::copy_file(in / "CT_005.dcm", in / "locked" / "CT_005.dcm");
    fs::permissions(in / "locked", fs::perms::none);
    sc = anonymize::scan(in, p);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    const std::string locked = fmt::format("{}", fmt::join(sc->notes, " | "));
    EXPECT_NE(locked.find("folder locked could not be read (permission denied)"), std::string::npos) << locked;
    fs::permissions(in / "locked", fs::perms::owner_all);

    // A file that vanishes between the scan and the writing: nothing is written, and the error
    // names it.
    fs::remove(in / "CT_006.dcm");
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.out_folder = tmp / "anon";
    auto written = anonymize::apply(sc->files, sc->root, params, p);
    ASSERT_FALSE(written);
    const std::string why = testing::error_text(written);
    EXPECT_NE(why.find("CT_006.dcm"), std::string::npos) << why;
    EXPECT_NE(why.find("no copy was written"), std::string::npos) << why;
    EXPECT_TRUE(!fs::exists(tmp / "anon") || files_under(tmp / "anon").empty());
    fs::permissions(in / "CT_003.dcm", fs::perms::owner_all);
}

TEST(ExportCopy, PatchedCopyGeometryAndCompressedSource) {
    TempDir tmp;
    const fs::path src = testing::phantom() / "CT_003.dcm";
    auto c = copy_patched(src, tmp / "a.dcm",
                          std::vector<TagPatch>{TagPatch::of(DCM_SOPInstanceUID, dicom_export::Vr::UI, "1.2.3.99"),
                                                TagPatch::of(DCM_PatientName, dicom_export::Vr::PN, "")});
    ASSERT_TRUE(c) << testing::error_text(c);
    EXPECT_EQ(c->sop_instance_uid, "1.2.3.99");
    auto a = testing::load(tmp / "a.dcm");
    EXPECT_EQ(testing::str(*a->getMetaInfo(), DCM_MediaStorageSOPInstanceUID), "1.2.3.99");
    EXPECT_FALSE(testing::has(*a->getDataset(), DCM_PatientName));
    EXPECT_DOUBLE_EQ(c->normal[2], 1.0);

    // A JPEG-LS source keeps its transfer syntax and its fragments.
    auto r = testing::run_command("dcmcjpls " + testing::quoted(src) + " " + testing::quoted(tmp / "ls.dcm"));
    ASSERT_EQ(r.status, 0) << r.output;
    auto l = copy_patched(tmp / "ls.dcm", tmp / "ls_copy.dcm", {});
    ASSERT_TRUE(l) << testing::error_text(l);
    auto lc = testing::load(tmp / "ls_copy.dcm");
    EXPECT_EQ(testing::str(*lc->getMetaInfo(), DCM_TransferSyntaxUID), UID_JPEGLSLosslessTransferSyntax);
    EXPECT_EQ(pixel_bytes(tmp / "ls.dcm"), pixel_bytes(tmp / "ls_copy.dcm"));
    // The anonymiser keeps it too.
    fs::create_directories(tmp / "anon_in");
    fs::copy_file(tmp / "ls.dcm", tmp / "anon_in" / "ls.dcm");
    anonymize::ApplyParams ap;
    ap.out_folder = tmp / "anon_out";
    progress::Progress progress;
    ASSERT_TRUE(anonymize::apply({tmp / "anon_in" / "ls.dcm"}, tmp / "anon_in", ap, progress));
    const auto anon = dirwalk::files(tmp / "anon_out");
    ASSERT_TRUE(anon && anon->size() == 1u);
    EXPECT_EQ(pixel_bytes(tmp / "ls.dcm"), pixel_bytes(anon->front()));

    // Geometry without orientation, and a coronal slice.
    auto ds = dicom_export::new_dataset();
    dicom_export::put_str(*ds, DCM_SOPClassUID, dicom_export::Vr::UI, UID_CTImageStorage);
    dicom_export::put_str(*ds, DCM_SOPInstanceUID, dicom_export::Vr::UI, "1.2.3.5");
    dicom_export::put_strs(*ds, DCM_ImagePositionPatient, dicom_export::Vr::DS, {"10", "20", "30"});
    ASSERT_TRUE(dicom_export::write_object(std::move(ds), UID_CTImageStorage, tmp / "g.dcm"));
    auto g = copy_patched(tmp / "g.dcm", tmp / "g2.dcm", {});
    ASSERT_TRUE(g);
    EXPECT_DOUBLE_EQ(g->position, 30.0);
    auto cor = copy_patched(
        tmp / "g.dcm", tmp / "g3.dcm",
        std::vector<TagPatch>{TagPatch::of(DCM_ImageOrientationPatient, dicom_export::Vr::DS, "1\\0\\0\\0\\0\\-1")});
    ASSERT_TRUE(cor);
    EXPECT_DOUBLE_EQ(cor->normal[1], 1.0);

    std::ofstream(tmp / "not.dcm") << "not dicom at all";
    auto bad = copy_patched(tmp / "not.dcm", tmp / "out.dcm", {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outer(), fmt::format("read {} for export", (tmp / "not.dcm").string()));
    EXPECT_FALSE(fs::exists(tmp / "out.dcm"));
}

TEST(ExportDerived, WritesStructureSets) {
    const auto& st = phantom_study();
    TempDir out;
    progress::Progress progress;
    auto n = export_derived(st, out / "d", dicom_export::for_study(st), progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(*n, 1u);
    EXPECT_TRUE(fs::exists(out / "d" / "RS_derived_0.dcm"));
}

// The first file under `dir` whose name starts with `prefix`, or an empty path.
fs::path first_named(const fs::path& dir, std::string_view prefix) {
    for (const auto& f : files_under(dir))
        if (f.filename().string().starts_with(prefix)) return f;
    return {};
}

// One folder of the real data, loaded (nothing when it fails to load, with the error reported).
std::optional<loader::LoadedStudy> load_real(const char* folder) {
    progress::Progress progress;
    auto st = loader::load_directory(testing::real_data(folder), progress);
    EXPECT_TRUE(st) << testing::error_text(st);
    if (!st) return std::nullopt;
    return std::move(*st);
}

// The checker's errors for a source file that is an RT Dose (checked without its pixel data,
// less what that absence causes); nothing for other files.
std::vector<std::string> checker_errors_of_source(const fs::path& f) {
    auto ff = testing::load(f);
    if (!ff || testing::str(*ff->getDataset(), DCM_Modality) != "RTDOSE") return {};
    TempDir dir;
    auto errors = testing::dciodvfy_lines(testing::pixelless_copy(f, dir.path()), "Error");
    std::erase_if(errors, testing::pixelless_artifact);
    return errors;
}

std::string error_lines(const fs::path& f) {
    return fmt::format("{}\n{}", f.string(), fmt::join(checker_errors(f), "\n"));
}

// A plan read from a file is exported as that file with the export's identity, UIDs and
// references: an ion plan keeps every beam attribute (its summary holds too little for a valid
// plan) and passes the checker. A plan whose model no longer matches its file is rebuilt.
TEST(ExportRunExt, PlansAreCopiesOfTheirFiles) {
    const auto& st = phantom_study();
    ASSERT_FALSE(st.plans.empty());
    ASSERT_FALSE(st.plans[0].path.empty());
    const Slots slots{&st, nullptr, nullptr, nullptr};
    auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
    plan.set_uid_mode(UidMode::New);
    plan.layout = Layout::Flat;
    auto& pn = plan.workspaces[0].patients[0];
    pn.name.value = "Renamed^Patient";
    pn.id.value = "";  // an empty type-2 identity stays present, empty
    TempDir out;
    progress::Progress progress;
    auto sum = run(plan, slots, out.path(), progress);
    ASSERT_TRUE(sum) << testing::error_text(sum);
    const fs::path rp = first_named(out.path(), "RP_"), rs = first_named(out.path(), "RS_"),
                   ct = first_named(out.path(), "CT_0000");
    ASSERT_FALSE(rp.empty() || rs.empty() || ct.empty());
    auto src = testing::load(st.plans[0].path);
    auto cp = testing::load(rp);
    auto rsf = testing::load(rs);
    auto ctf = testing::load(ct);
    DcmDataset& a = *src->getDataset();
    DcmDataset& b = *cp->getDataset();
    const auto& node = *std::find_if(plan.workspaces[0].patients[0].studies[0].objects.begin(),
                                     plan.workspaces[0].patients[0].studies[0].objects.end(),
                                     [](const ObjNode& o) { return o.kind == ObjKind::Rtplan; });
    EXPECT_EQ(testing::str(b, DCM_SOPInstanceUID), node.sop_uid.value);
    EXPECT_NE(testing::str(b, DCM_SOPInstanceUID), testing::str(a, DCM_SOPInstanceUID));
    EXPECT_EQ(testing::str(*cp->getMetaInfo(), DCM_MediaStorageSOPInstanceUID), node.sop_uid.value);
    EXPECT_EQ(testing::str(b, DCM_SeriesInstanceUID), node.series_uid.value);
    EXPECT_EQ(testing::str(b, DCM_PatientName), "Renamed^Patient");
    EXPECT_TRUE(testing::has(b, DCM_PatientID));
    EXPECT_EQ(testing::str(b, DCM_PatientID), "");
    EXPECT_EQ(testing::str(b, DCM_StudyInstanceUID), testing::str(*ctf->getDataset(), DCM_StudyInstanceUID));
    EXPECT_EQ(testing::str(b, DCM_FrameOfReferenceUID), testing::str(*ctf->getDataset(), DCM_FrameOfReferenceUID));
    EXPECT_EQ(testing::str(testing::at(b, DCM_ReferencedStructureSetSequence), DCM_ReferencedSOPInstanceUID),
              testing::str(*rsf->getDataset(), DCM_SOPInstanceUID));
    // Every beam as in the source: its control points and its ion-beam attributes.
    ASSERT_EQ(testing::seq(b, DCM_IonBeamSequence)->card(), testing::seq(a, DCM_IonBeamSequence)->card());
    for (unsigned long i = 0; i < testing::seq(a, DCM_IonBeamSequence)->card(); ++i) {
        DcmItem& sb = testing::at(a, DCM_IonBeamSequence, i);
        DcmItem& cb = testing::at(b, DCM_IonBeamSequence, i);
        for (const DcmTagKey& tag : {DCM_NumberOfControlPoints, DCM_VirtualSourceAxisDistances, DCM_ScanMode,
                                     DCM_FinalCumulativeMetersetWeight})
            EXPECT_EQ(testing::str(cb, tag), testing::str(sb, tag)) << tag.toString().c_str();
        EXPECT_EQ(testing::seq(cb, DCM_IonControlPointSequence)->card(),
                  testing::seq(sb, DCM_IonControlPointSequence)->card());
    }
    for (const auto& f : {rp, rs, ct}) EXPECT_TRUE(testing::dciodvfy_lines(f, "Error").empty()) << error_lines(f);

    // A plan changed in the program (here a moved isocentre) no longer matches its file: the
    // compact plan is built from the model.
    loader::LoadedStudy moved = st;
    ASSERT_TRUE(moved.plans[0].beams.at(0).isocenter);
    moved.plans[0].beams[0].isocenter->x += 5.0;
    const Slots mslots{&moved, nullptr, nullptr, nullptr};
    auto mplan = ExportPlan::build(mslots, dicom_export::for_study(moved));
    mplan.layout = Layout::Flat;
    TempDir out2;
    ASSERT_TRUE(run(mplan, mslots, out2.path(), progress));
    auto rebuilt = testing::load(first_named(out2.path(), "RP_"));
    ASSERT_TRUE(rebuilt);
    DcmItem& beam = testing::at(*rebuilt->getDataset(), DCM_IonBeamSequence);
    EXPECT_EQ(testing::str(beam, DCM_NumberOfControlPoints), "2");
    EXPECT_EQ(testing::str(beam, DCM_TreatmentMachineName), "EXPORT");
    EXPECT_TRUE(testing::str(testing::at(beam, DCM_IonControlPointSequence), DCM_IsocenterPosition)
                    .starts_with(dicom_export::fmt_ds(moved.plans[0].beams[0].isocenter->x)));
}

// Real photon plans from planning systems: the copies pass the checker (the pydicom plan's own
// meta group names another instance; the copy's is rebuilt) and refer to the exported structures.
TEST(ExportRunExt, RealPlansExportValid) {
    for (const char* folder : {"dicompyler-core-example", "pydicom-rt"}) {
        SCOPED_TRACE(folder);
        progress::Progress progress;
        auto st = load_real(folder);
        ASSERT_TRUE(st);
        ASSERT_EQ(st->plans.size(), 1u);
        const Slots slots{&*st, nullptr, nullptr, nullptr};
        auto plan = ExportPlan::build(slots, dicom_export::for_study(*st));
        plan.set_uid_mode(UidMode::New);
        plan.layout = Layout::Flat;
        TempDir out;
        auto sum = run(plan, slots, out.path(), progress);
        ASSERT_TRUE(sum) << testing::error_text(sum);
        const fs::path rp = first_named(out.path(), "RP_");
        ASSERT_FALSE(rp.empty());
        EXPECT_TRUE(testing::dciodvfy_lines(rp, "Error").empty()) << error_lines(rp);
        auto back = rtplan::load(rp);
        ASSERT_TRUE(back) << testing::error_text(back);
        EXPECT_EQ(back->beams.size(), st->plans[0].beams.size());
        EXPECT_NE(back->sop_instance_uid, st->plans[0].sop_instance_uid);
        // Changed in the program, the photon plan is rebuilt from its summary, with a note that it
        // is not complete (its beam-limiting devices, for one, are not in the summary).
        loader::LoadedStudy moved = *st;
        for (auto& b : moved.plans[0].beams)
            if (b.gantry_angle) *b.gantry_angle += 1.0;
        const Slots mslots{&moved, nullptr, nullptr, nullptr};
        auto mplan = ExportPlan::build(mslots, dicom_export::for_study(moved));
        mplan.layout = Layout::Flat;
        TempDir out2;
        auto msum = run(mplan, mslots, out2.path(), progress);
        ASSERT_TRUE(msum) << testing::error_text(msum);
        const fs::path rebuilt = first_named(out2.path(), "RP_");
        ASSERT_FALSE(rebuilt.empty());
        EXPECT_EQ(testing::str(testing::at(*testing::load(rebuilt)->getDataset(), DCM_BeamSequence),
                               DCM_TreatmentMachineName),
                  "EXPORT");
        const std::string note = fmt::format(
            "“{}” was written from its summary (the program holds no file that matches it): "
            "its control points, beam-limiting devices and other delivery data are left out, "
            "so it is not a complete plan",
            moved.plans[0].label);  // the plan node's name
        EXPECT_TRUE(std::find(msum->notes.begin(), msum->notes.end(), note) != msum->notes.end())
            << fmt::format("{}", fmt::join(msum->notes, "\n"));
        const fs::path rs = first_named(out.path(), "RS_");
        if (!st->plans[0].referenced_structure_set_uid.empty() && !rs.empty()) {
            EXPECT_TRUE(testing::dciodvfy_lines(rs, "Error").empty()) << error_lines(rs);
            auto rsf = testing::load(rs);
            if (st->plans[0].referenced_structure_set_uid == st->structure_sets.at(0).sop_instance_uid) {
                EXPECT_EQ(back->referenced_structure_set_uid, testing::str(*rsf->getDataset(), DCM_SOPInstanceUID));
            }
        }
    }
}

// Every object the export builds (structure sets, SEGs, doses, plans and images rewritten from
// voxels) passes the checker under both UID modes and both structure formats; a SEG names, for
// each frame, the exported image it lies on.
TEST(ExportRunExt, BuiltObjectsPassTheChecker) {
    const auto& st = phantom_study();
    const Slots slots{&st, nullptr, nullptr, nullptr};
    for (const bool seg : {false, true})
        for (const bool fresh : {false, true})
            for (const bool rewrite : {false, true}) {
                SCOPED_TRACE(fmt::format("seg {} new {} rewrite {}", seg, fresh, rewrite));
                auto plan = ExportPlan::build(slots, dicom_export::for_study(st));
                plan.set_uid_mode(fresh ? UidMode::New : UidMode::Keep);
                plan.layout = Layout::Flat;
                plan.rewrite_images = rewrite;
                for (auto& o : plan.workspaces[0].patients[0].studies[0].objects)
                    if (o.kind == ObjKind::Rtstruct) o.format = seg ? StructFormat::Seg : StructFormat::Rtstruct;
                plan.sync_format_uids();
                TempDir out;
                progress::Progress progress;
                auto sum = run(plan, slots, out.path(), progress);
                ASSERT_TRUE(sum) << testing::error_text(sum);
                std::set<std::string> ct_sops;
                for (const auto& f : files_under(out.path())) {
                    const auto n = f.filename().string();
                    if (n.starts_with("CT_"))
                        ct_sops.insert(testing::str(*testing::load(f)->getDataset(), DCM_SOPInstanceUID));
                    const bool built = n.starts_with("RS_") || n.starts_with("SEG_") || n.starts_with("RD_") ||
                                       n.starts_with("RP_") || (rewrite && n == "CT_0000.dcm");
                    if (built) {
                        EXPECT_TRUE(checker_errors(f).empty()) << error_lines(f);
                    }
                }
                if (!seg) continue;
                auto sf = testing::load(first_named(out.path(), "SEG_"));
                ASSERT_TRUE(sf);
                DcmSequenceOfItems* frames = testing::seq(*sf->getDataset(), DCM_PerFrameFunctionalGroupsSequence);
                ASSERT_TRUE(frames != nullptr && frames->card() > 0);
                for (unsigned long i = 0; i < frames->card(); ++i) {
                    DcmItem& source = testing::at(testing::at(*frames->getItem(i), DCM_DerivationImageSequence),
                                                  DCM_SourceImageSequence);
                    EXPECT_TRUE(ct_sops.contains(testing::str(source, DCM_ReferencedSOPInstanceUID))) << i;
                }
            }
}

// The objects built from real studies (structure sets, SEGs, doses) and the plan copies pass the
// checker, with structures written in either format.
TEST(ExportRealDataExt, WrittenObjectsPassTheChecker) {
    const fs::path real(qrv::testing::real_data_dir());
    if (!fs::is_directory(real)) GTEST_SKIP() << "no real data";
    // Not yet valid: structures on a projection image, which has no frame of reference, are
    // written in the volume form with an empty Frame of Reference UID.
    auto no_frame = [](const std::string& line) {
        return line.starts_with("Error - Empty attribute (no value) Type 1 Required Element=<FrameOfReferenceUID>") ||
               line.starts_with(
                   "Error - Empty attribute (no value) Type 1 Required Element=<ReferencedFrameOfReferenceUID>");
    };
    for (const auto& e : fs::directory_iterator(real)) {
        if (!e.is_directory()) continue;
        progress::Progress progress;
        auto st = loader::load_directory(e.path(), progress);
        if (!st) continue;
        const Slots slots{&*st, nullptr, nullptr, nullptr};
        std::set<std::string> source_errors;
        for (const bool seg : {false, true}) {
            SCOPED_TRACE(fmt::format("{} seg {}", e.path().string(), seg));
            auto plan = ExportPlan::build(slots, dicom_export::for_study(*st));
            plan.set_uid_mode(UidMode::New);
            for (auto& p : plan.workspaces[0].patients)
                for (auto& s : p.studies)
                    for (auto& o : s.objects)
                        if (o.kind == ObjKind::Rtstruct || o.kind == ObjKind::Seg)
                            o.format = seg ? StructFormat::Seg : StructFormat::Rtstruct;
            plan.sync_format_uids();
            TempDir out;
            auto sum = run(plan, slots, out.path(), progress);
            ASSERT_TRUE(sum) << testing::error_text(sum);
            // This set's Study ID is one character longer than its representation holds: written
            // cut, and said.
            if (e.path().filename() == "mirp-sts003") {
                EXPECT_TRUE(std::any_of(sum->notes.begin(), sum->notes.end(), [](const std::string& t) {
                    return t.starts_with("StudyID “IBSI_1_STS_003_CT” has 17 characters where SH holds 16");
                })) << fmt::format("{}", fmt::join(sum->notes, "\n"));
            }
            for (const auto& f : files_under(out.path())) {
                const auto n = f.filename().string();
                if (!(n.starts_with("RS_") || n.starts_with("SEG_") || n.starts_with("RD_") || n.starts_with("RP_")))
                    continue;
                auto errors = checker_errors(f);
                if (testing::str(*testing::load(f)->getDataset(), DCM_FrameOfReferenceUID).empty())
                    std::erase_if(errors, no_frame);
                // A dose keeps what its source lacked (a fraction group that a beam dose does
                // not name, a malformed UID it references): only new errors count.
                if (n.starts_with("RD_") && !errors.empty()) {
                    if (source_errors.empty())
                        for (const auto& src : files_under(e.path()))
                            for (auto& l : checker_errors_of_source(src)) source_errors.insert(std::move(l));
                    std::erase_if(errors, [&](const std::string& l) { return source_errors.contains(l); });
                    // Said in the notes: a beam dose is rebuilt without the beams it names.
                    const bool noted = std::any_of(sum->notes.begin(), sum->notes.end(), [](const std::string& t) {
                        return t.find("without the fraction group and beams") != std::string::npos;
                    });
                    std::erase_if(errors, [&](const std::string& l) {
                        return noted && l.find("Element=<ReferencedFractionGroupSequence>") != std::string::npos;
                    });
                }
                EXPECT_TRUE(errors.empty()) << error_lines(f);
            }
        }
    }
}

// The derived objects of a real study with structure sets and SEGs pass the checker.
TEST(ExportDerivedExt, DerivedObjectsPassTheChecker) {
    for (const char* folder : {"dcmqi-seg/ct-3slice", "dicompyler-core-example"}) {
        SCOPED_TRACE(folder);
        progress::Progress progress;
        auto st = load_real(folder);
        ASSERT_TRUE(st);
        TempDir out;
        auto n = export_derived(*st, out / "d", dicom_export::for_study(*st), progress);
        ASSERT_TRUE(n) << testing::error_text(n);
        EXPECT_EQ(*n, st->structure_sets.size() + st->seg_series.size());
        // They name the study's own images, read from its files.
        std::set<std::string> sops;
        for (const auto& s : st->series)
            for (const auto& f : s.files)
                sops.insert(testing::str(*testing::load(f)->getDataset(), DCM_SOPInstanceUID));
        for (const auto& f : files_under(out / "d")) {
            EXPECT_TRUE(testing::dciodvfy_lines(f, "Error").empty()) << error_lines(f);
            auto refs = uids_in(*testing::load(f)->getDataset(), DCM_ReferencedSOPInstanceUID);
            std::erase_if(refs, [&](const std::string& u) {
                return u == testing::str(*testing::load(f)->getDataset(), DCM_StudyInstanceUID);
            });
            EXPECT_FALSE(refs.empty()) << f;
            for (const auto& u : refs) EXPECT_TRUE(sops.contains(u)) << u << " in " << f;
        }
    }
}

// Every folder of real data exports and anonymises, and each result loads back alike.
TEST(ExportRealDataSlow, EveryFolderExportsAndAnonymises) {
    const fs::path real(qrv::testing::real_data_dir());
    if (!fs::is_directory(real)) GTEST_SKIP() << "no real data";
    for (const auto& e : fs::directory_iterator(real)) {
        if (!e.is_directory()) continue;
        SCOPED_TRACE(e.path().string());
        progress::Progress progress;
        auto st = loader::load_directory(e.path(), progress);
        if (!st) continue;  // folders without a loadable study are the loader's business
        const Slots slots{&*st, nullptr, nullptr, nullptr};
        auto plan = ExportPlan::build(slots, dicom_export::for_study(*st));
        TempDir out;
        auto sum = run(plan, slots, out / "export", progress);
        ASSERT_TRUE(sum) << testing::error_text(sum);
        EXPECT_EQ(files_under(out / "export").size(), sum->files);
        if (sum->files > 0) {
            auto back = loader::load_directory(out / "export", progress);
            ASSERT_TRUE(back) << testing::error_text(back);
            EXPECT_EQ(back->volume->dims, st->volume->dims);
            if (back->volume->dims == st->volume->dims) {
                EXPECT_TRUE(
                    std::equal(back->volume->voxels.begin(), back->volume->voxels.end(), st->volume->voxels.begin()));
            }
            EXPECT_EQ(back->structure_sets.size(), st->structure_sets.size());
        }
        auto sc = anonymize::scan(e.path(), progress);
        ASSERT_TRUE(sc) << testing::error_text(sc);
        anonymize::ApplyParams ap;
        ap.replacements = anonymize::rows_of(*sc);
        ap.out_folder = out / "anon";
        auto n = anonymize::apply(sc->files, sc->root, ap, progress);
        ASSERT_TRUE(n) << testing::error_text(n);
        EXPECT_EQ(*n, sc->files.size());
        auto back = loader::load_directory(out / "anon", progress);
        ASSERT_TRUE(back) << testing::error_text(back);
        EXPECT_EQ(back->volume->dims, st->volume->dims);
        if (back->volume->dims == st->volume->dims) {
            EXPECT_TRUE(
                std::equal(back->volume->voxels.begin(), back->volume->voxels.end(), st->volume->voxels.begin()));
        }
        EXPECT_EQ(back->structure_sets.size(), st->structure_sets.size());
        EXPECT_EQ(back->seg_series.size(), st->seg_series.size());
    }
}

}  // namespace
}  // namespace qrv
