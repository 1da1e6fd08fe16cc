#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include "base/dirwalk.hpp"
#include "export/anonymize.hpp"
#include "support/dicom_testing.hpp"
#include "support/rt_fixture.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(AnonymizeRules, TableAndIdentityTags) {
    const auto rules = anonymize::rules();
    ASSERT_EQ(rules.size(), 36u);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].on_by_default, i < 32) << rules[i].keyword;
        EXPECT_EQ(rules[i].action == anonymize::RuleAction::Keep, i >= 32) << rules[i].keyword;
    }
    EXPECT_STREQ(rules[6].keyword, "PatientWeight");
    const auto ids = anonymize::identity_tags();
    ASSERT_EQ(ids.size(), 17u);
    EXPECT_EQ(ids.front().second, "PatientName");
    EXPECT_EQ(ids.back().second, "InstitutionalDepartmentName");
    for (const auto& [t, k] : ids) EXPECT_TRUE(k != "StudyID" && k != "PatientSex" && k != "StationName") << k;
}

TEST(AnonymizeRules, AliasReferenceValuesAndKey) {
    EXPECT_EQ(anonymize::patient_alias({}), "anon_0c532c");
    EXPECT_EQ(anonymize::patient_alias({"abc"}), "anon_5a251d");
    EXPECT_EQ(anonymize::patient_alias({"abc", "def"}), "anon_135244");
    EXPECT_EQ(anonymize::patient_alias({"def", "abc"}), "anon_149559");
    // A site key changes every alias; the all-zero key is the default.
    const auto key = anonymize::alias_key_from_hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_TRUE(key);
    EXPECT_NE(anonymize::patient_alias({"abc"}, *key), "anon_5a251d");
    EXPECT_EQ(anonymize::patient_alias({"abc"}, anonymize::AliasKey{}), "anon_5a251d");
    EXPECT_EQ(anonymize::alias_key_hex(*key), "000102030405060708090a0b0c0d0e0f");
    // The reference vector of SipHash-1-3 over 0..14 with key 00..0f is not needed here; a wrong
    // key length or a stray character is refused.
    EXPECT_FALSE(anonymize::alias_key_from_hex("0001"));
    EXPECT_FALSE(anonymize::alias_key_from_hex("g00102030405060708090a0b0c0d0e0f"));
}

TEST(AnonymizeRules, LooksAnonymized) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {std::string("   \0\0", 5), true},
        {"anon_5A251D", true},
        {std::string("  anon_5a251d\0", 14), true},
        {"anon_5a251", false},
        {"anon_5a251de", false},
        {"anon_5a251g", false},
        {"ANON_5a251d", false},
        {"Doe^John", false},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(anonymize::looks_anonymized(v), want) << v;
}

// Every element of odd group at any depth.
std::size_t odd_elements(DcmItem& ds) {
    std::size_t n = 0;
    for (unsigned long i = 0; i < ds.card(); ++i) {
        DcmElement* el = ds.getElement(i);
        if (el->getTag().getGroup() % 2 == 1) ++n;
        if (el->ident() == EVR_SQ) {
            auto* sq = static_cast<DcmSequenceOfItems*>(el);
            for (unsigned long k = 0; k < sq->card(); ++k) n += odd_elements(*sq->getItem(k));
        }
    }
    return n;
}

// Copies the phantom, adds private elements (top level and inside a sequence item) to one CT
// slice and a referring physician inside an item of the plan, and puts a text file beside them.
fs::path staged_phantom(const fs::path& dir) {
    fs::copy(testing::phantom(), dir, fs::copy_options::recursive);
    auto ct = testing::load(dir / "CT_005.dcm");
    DcmDataset& ds = *ct->getDataset();
    ds.putAndInsertString(DcmTag(0x0009, 0x0010, EVR_LO), "ACME 1.0");
    ds.putAndInsertString(DcmTag(0x0009, 0x1001, EVR_LO), "secret");
    DcmItem* slot = nullptr;
    EXPECT_TRUE(ds.findOrCreateSequenceItem(DCM_RequestAttributesSequence, slot, -2).good());
    slot->putAndInsertString(DCM_PatientName, "PHANTOM^RT");
    slot->putAndInsertString(DcmTag(0x0011, 0x0010, EVR_LO), "ACME 2.0");
    slot->putAndInsertString(DcmTag(0x0011, 0x1002, EVR_LO), "nested secret");
    EXPECT_TRUE(ct->saveFile((dir / "CT_005.dcm").c_str(), EXS_LittleEndianExplicit).good());
    std::ofstream(dir / "notes.txt") << "plain text, not DICOM\n";
    return dir;
}

TEST(AnonymizeScan, FindsIdentityPrivateAndNonDicom) {
    TempDir tmp;
    const fs::path root = staged_phantom(tmp / "in");
    progress::Progress progress;
    auto sc = anonymize::scan(root, progress);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    EXPECT_EQ(sc->files.size(), 47u);
    EXPECT_EQ(sc->modalities.at("CT"), 40u);
    EXPECT_EQ(sc->private_count, 4u);  // two creators and two values, one pair inside an item
    ASSERT_FALSE(sc->notes.empty());
    EXPECT_EQ(sc->notes.front(), "1 non-DICOM file(s) will be left untouched");
    std::map<std::string, const anonymize::TagFinding*> by;
    for (const auto& f : sc->findings) by[f.keyword] = &f;
    ASSERT_TRUE(by.contains("PatientName") && by.contains("PatientID") && by.contains("PatientBirthDate"));
    EXPECT_EQ(by["PatientID"]->examples, std::vector<std::string>{"RTTEST001"});
    EXPECT_EQ(by["PatientName"]->suggested, anonymize::patient_alias({"RTTEST001"}));
    EXPECT_EQ(by["PatientName"]->file_count, 47u);
    EXPECT_EQ(by["StudyDate"]->suggested, "20000101");
    EXPECT_GT(sc->uid_count, 40u);
    EXPECT_EQ(progress.get(), "done");

    // Nine patients' names: six examples to show, but every value kept for redaction.
    std::vector<fs::path> cts;
    for (const auto& f : sc->files)
        if (f.filename().string().starts_with("CT")) cts.push_back(f);
    ASSERT_GE(cts.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        auto r =
            testing::run_command(fmt::format("dcmodify -nb -m \"PatientName=NAME{}\" {}", i, testing::quoted(cts[i])));
        ASSERT_EQ(r.status, 0) << r.output;
    }
    auto many = anonymize::scan(root, progress);
    ASSERT_TRUE(many) << testing::error_text(many);
    for (const auto& f : many->findings)
        if (f.keyword == "PatientName") {
            EXPECT_EQ(f.value_count, 9u);
            EXPECT_EQ(f.examples.size(), 6u);
            ASSERT_EQ(f.values.size(), 9u);
            EXPECT_EQ(f.values.front(), "NAME0");
            EXPECT_TRUE(std::equal(f.examples.begin(), f.examples.end(), f.values.begin()));
        }

    TempDir empty;
    auto none = anonymize::scan(empty.path(), progress);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().outer(), fmt::format("No files found in {}", empty.path().string()));
    std::ofstream(empty / "a.txt") << "x";
    auto text_only = anonymize::scan(empty.path(), progress);
    ASSERT_FALSE(text_only);
    EXPECT_EQ(text_only.error().outer(), fmt::format("No DICOM files found in {}", empty.path().string()));
}

// The text dcmdump prints for a file, every nested item included.
std::string dump(const fs::path& f) {
    auto r = testing::run_command("dcmdump -q +L " + testing::quoted(f));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_FALSE(r.output.empty());
    return r.output;
}

std::set<std::string> all_uids(const std::vector<fs::path>& files) {
    std::unordered_set<std::string> u;
    for (const auto& f : files) {
        auto ff = testing::load(f);
        std::size_t ignored = 0;
        anonymize::walk_stats(*ff->getDataset(), u, ignored);
    }
    return {u.begin(), u.end()};
}

TEST(AnonymizeApplyExt, CopiesCarryNoIdentifyingValue) {
    TempDir tmp;
    const fs::path root = staged_phantom(tmp / "in");
    progress::Progress progress;
    auto sc = anonymize::scan(root, progress);
    ASSERT_TRUE(sc);
    const auto old_uids = all_uids(sc->files);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.out_folder = tmp / "out";
    auto n = anonymize::apply(sc->files, sc->root, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(*n, 47u);

    auto out_files = dirwalk::files(tmp / "out");
    ASSERT_TRUE(out_files);
    EXPECT_EQ(out_files->size(), 47u);  // no text file, no temporary
    for (const auto& f : *out_files) EXPECT_EQ(f.extension(), ".dcm") << f;

    // Renewed UIDs: none of the old ones survives, and every reference still resolves.
    const auto new_uids = all_uids(*out_files);
    std::set<std::string> sops;
    const std::string alias = anonymize::patient_alias({"RTTEST001"});
    for (const auto& f : *out_files) {
        auto ff = testing::load(f);
        DcmDataset& ds = *ff->getDataset();
        sops.insert(testing::str(ds, DCM_SOPInstanceUID));
        EXPECT_EQ(odd_elements(ds), 0u) << f;
        EXPECT_EQ(testing::str(ds, DCM_PatientIdentityRemoved), "YES");
        EXPECT_EQ(testing::str(ds, DCM_DeidentificationMethod), "quorvia anonymizer");
        EXPECT_EQ(testing::str(ds, DCM_PatientName), alias);
        EXPECT_EQ(testing::str(ds, DCM_PatientID), alias);
        EXPECT_TRUE(testing::str(ds, DCM_SOPClassUID).starts_with("1.2.840.10008.")) << f;
        EXPECT_EQ(testing::str(*ff->getMetaInfo(), DCM_MediaStorageSOPInstanceUID),
                  testing::str(ds, DCM_SOPInstanceUID));
    }
    for (const auto& u : old_uids) EXPECT_FALSE(new_uids.contains(u)) << u;
    EXPECT_EQ(new_uids.size(), old_uids.size());
    // The structure set's contour images and the plan's and dose's references name copies.
    auto rs = testing::load(tmp / "out" / "RS_synth.dcm");
    std::unordered_set<std::string> rs_uids;
    std::size_t ignored = 0;
    anonymize::walk_stats(*rs->getDataset(), rs_uids, ignored);
    std::size_t resolved = 0;
    for (const auto& u : rs_uids) resolved += sops.contains(u);
    EXPECT_GE(resolved, 40u);
    auto rd = testing::load(tmp / "out" / "RD_synth.dcm");
    EXPECT_TRUE(sops.contains(
        testing::str(testing::at(*rd->getDataset(), DCM_ReferencedRTPlanSequence), DCM_ReferencedSOPInstanceUID)));

    // The residual check: no original identifying value in any dump, nested items included. Values
    // of four characters or more must appear nowhere; shorter ones (an accession number "1") must
    // not appear under their own tag at any depth.
    std::vector<std::string> anywhere{"PHANTOM^RT", "RTTEST001", "19700101", "secret", "ACME"};
    std::vector<std::pair<std::string, std::string>> under_tag;  // "(gggg,eeee)", "[value]"
    const auto identity_tags = anonymize::identity_tags();
    for (const auto& f : sc->findings) {
        const bool identity =
            std::any_of(identity_tags.begin(), identity_tags.end(), [&](const auto& p) { return p.first == f.tag; });
        if (!identity) continue;
        for (const auto& e : f.examples) {
            if (e.empty()) continue;
            under_tag.emplace_back(fmt::format("({:04x},{:04x})", f.tag.getGroup(), f.tag.getElement()), "[" + e + "]");
            if (e.size() >= 4) anywhere.push_back(e);
        }
    }
    ASSERT_FALSE(under_tag.empty());
    for (const auto& f : *out_files) {
        const std::string text = dump(f);
        for (const auto& v : anywhere) EXPECT_EQ(text.find(v), std::string::npos) << v << " in " << f;
        std::size_t b = 0;
        while (b < text.size()) {
            std::size_t e = text.find('\n', b);
            if (e == std::string::npos) e = text.size();
            const std::string_view line(text.data() + b, e - b);
            for (const auto& [tag, v] : under_tag) {
                if (line.find(tag) != std::string_view::npos) {
                    EXPECT_EQ(line.find(v), std::string_view::npos) << line;
                }
            }
            b = e + 1;
        }
        for (const auto& u : old_uids) EXPECT_EQ(text.find("[" + u + "]"), std::string::npos) << u << " in " << f;
    }
}

TEST(AnonymizeApply, InPlaceRewritesThroughRename) {
    TempDir tmp;
    fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
    std::ofstream(tmp / "in" / "readme.txt") << "left alone";
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress);
    ASSERT_TRUE(sc);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.remap_uids = false;
    const std::string sop_before =
        testing::str(*testing::load(tmp / "in" / "CT_000.dcm")->getDataset(), DCM_SOPInstanceUID);
    auto n = anonymize::apply(sc->files, sc->root, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(*n, 47u);
    auto listed = dirwalk::files(tmp / "in");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 48u);  // nothing added, nothing lost
    auto ct = testing::load(tmp / "in" / "CT_000.dcm");
    EXPECT_EQ(testing::str(*ct->getDataset(), DCM_PatientID), anonymize::patient_alias({"RTTEST001"}));
    EXPECT_EQ(testing::str(*ct->getDataset(), DCM_SOPInstanceUID), sop_before);
    std::ifstream txt(tmp / "in" / "readme.txt");
    std::string line;
    std::getline(txt, line);
    EXPECT_EQ(line, "left alone");
}

TEST(AnonymizeApply, NeverLeavesTheChosenFolders) {
    TempDir tmp;
    fs::create_directories(tmp / "in");
    fs::create_directories(tmp / "elsewhere");
    fs::copy_file(testing::phantom() / "CT_000.dcm", tmp / "in" / "CT_000.dcm");
    fs::copy_file(testing::phantom() / "CT_001.dcm", tmp / "elsewhere" / "CT_001.dcm");
    fs::create_symlink(tmp / "elsewhere", tmp / "in" / "link");
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress);
    ASSERT_TRUE(sc);
    EXPECT_EQ(sc->files.size(), 1u);  // the linked file outside is not read
    ASSERT_FALSE(sc->notes.empty());
    EXPECT_NE(sc->notes.back().find("outside the folder"), std::string::npos);

    // A file outside the scanned folder is refused before anything is written.
    anonymize::ApplyParams params;
    params.out_folder = tmp / "out";
    auto bad = anonymize::apply({tmp / "in" / "link" / "CT_001.dcm"}, tmp / "in", params, progress);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().outer().find("lies outside"), std::string::npos);

    // A link inside the output folder does not carry a copy out of it.
    fs::create_directories(tmp / "in" / "sub");
    fs::copy_file(testing::phantom() / "CT_002.dcm", tmp / "in" / "sub" / "CT_002.dcm");
    fs::create_directories(tmp / "out2");
    fs::create_symlink(tmp / "elsewhere", tmp / "out2" / "sub");
    params.out_folder = tmp / "out2";
    auto escaped = anonymize::apply({tmp / "in" / "sub" / "CT_002.dcm"}, tmp / "in", params, progress);
    ASSERT_FALSE(escaped);
    EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "CT_002.dcm"));
}

TEST(AnonymizeApply, TransformKeepsStandardUidsAndMapsMultiValues) {
    auto ds = dicom_export::new_dataset();
    dicom_export::put_str(*ds, DCM_SOPClassUID, dicom_export::Vr::UI, "1.2.840.10008.5.1.4.1.1.2");
    dicom_export::put_str(*ds, DCM_RelatedGeneralSOPClassUID, dicom_export::Vr::UI, "1.2.3.4\\1.2.840.10008.1.1");
    dicom_export::put_str(*ds, DCM_SeriesInstanceUID, dicom_export::Vr::UI, "9.9.9");
    anonymize::UidMap map{{"1.2.3.4", "2.25.1"}};
    anonymize::transform(*ds, true, true, map);
    EXPECT_EQ(testing::str(*ds, DCM_SOPClassUID), "1.2.840.10008.5.1.4.1.1.2");
    OFString v;
    ds->findAndGetOFStringArray(DCM_RelatedGeneralSOPClassUID, v);
    EXPECT_EQ(std::string(v.c_str()), "2.25.1\\1.2.840.10008.1.1");
    EXPECT_EQ(testing::str(*ds, DCM_SeriesInstanceUID), "9.9.9");
}

}  // namespace
}  // namespace qrv
