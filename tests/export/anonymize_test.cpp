#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>
#include <unordered_set>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "export/anonymize.hpp"
#include "export/anonymize_internal.hpp"
#include "rt/rtstruct.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/rt_fixture.hpp"
#include "support/time_budget.hpp"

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
    EXPECT_EQ(sc->notes.front(), "1 non-DICOM file(s) will be left untouched: notes.txt");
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

// Renewed UIDs under a key depend on the source UID and the key alone: two runs under one key
// renew alike, another key or no key renews otherwise, and references stay linked in each run.
TEST(AnonymizeApplyExt, UidsRenewedUnderAKeyDependOnTheKeyAlone) {
    TempDir tmp;
    fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress);
    ASSERT_TRUE(sc);
    const anonymize::AliasKey a{0x0123456789abcdefULL, 0xfedcba9876543210ULL}, b{a.k0, a.k1 ^ 1};
    const auto run = [&](const std::string& name, std::optional<anonymize::AliasKey> key) {
        anonymize::ApplyParams params;
        params.replacements = anonymize::rows_of(*sc);
        params.out_folder = tmp / name;
        params.uid_key = key;
        EXPECT_TRUE(anonymize::apply(sc->files, sc->root, params, progress));
        std::vector<fs::path> written;
        for (const auto& e : fs::recursive_directory_iterator(tmp / name))
            if (e.is_regular_file()) written.push_back(e.path());
        return all_uids(written);
    };
    const auto first = run("a1", a);
    const std::set<std::string> source(sc->uids.begin(), sc->uids.end());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.size(), source.size()) << "one new UID for each old one";
    EXPECT_EQ(run("a2", a), first);
    for (const auto& [name, key] :
         {std::pair{"b", std::optional(b)}, std::pair{"none", std::optional<anonymize::AliasKey>()}}) {
        const auto other = run(name, key);
        std::vector<std::string> shared;
        std::set_intersection(first.begin(), first.end(), other.begin(), other.end(), std::back_inserter(shared));
        EXPECT_TRUE(shared.empty()) << name << ": " << fmt::format("{}", fmt::join(shared, ", "));
    }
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
    // As the server and the driver call it: with the UIDs and headers the scan read.
    auto n = anonymize::apply(*sc, params, progress);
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
    // Copies are named from their new identity: modality, series number, instance number.
    auto rs = testing::load(tmp / "out" / "RTSTRUCT_2" / "RTSTRUCT.dcm");
    std::unordered_set<std::string> rs_uids;
    std::size_t ignored = 0;
    anonymize::walk_stats(*rs->getDataset(), rs_uids, ignored);
    std::size_t resolved = 0;
    for (const auto& u : rs_uids) resolved += sops.contains(u);
    EXPECT_GE(resolved, 40u);
    auto rd = testing::load(tmp / "out" / "RTDOSE_4" / "RTDOSE_0001.dcm");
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

// A file changed between the scan and the writing so that it holds UIDs the scan never saw (one at
// the top, one inside an item), whether the scan kept the data sets it read or not: the changed
// file is read again, every file's UIDs are collected again, and no UID of the files as they are
// when written survives in the copies.
TEST(AnonymizeApplyExt, UidsAddedSinceTheScanAreRenewedToo) {
    for (const std::size_t keep : {std::size_t{0}, anonymize::kKeepForApply}) {
        SCOPED_TRACE(keep);
        TempDir tmp;
        fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
        progress::Progress progress;
        auto sc = anonymize::scan(tmp / "in", progress, {}, keep);
        ASSERT_TRUE(sc) << testing::error_text(sc);
        auto ct = testing::load(tmp / "in" / "CT_007.dcm");
        DcmDataset& ds = *ct->getDataset();
        const std::string top = dicom_export::new_uid(), nested = dicom_export::new_uid();
        ds.putAndInsertString(DCM_SOPInstanceUID, top.c_str());
        DcmItem* ref = nullptr;
        ASSERT_TRUE(ds.findOrCreateSequenceItem(DCM_ReferencedImageSequence, ref, -2).good());
        ref->putAndInsertString(DCM_ReferencedSOPInstanceUID, nested.c_str());
        ASSERT_TRUE(ct->saveFile((tmp / "in" / "CT_007.dcm").c_str(), EXS_LittleEndianExplicit).good());
        const auto old_uids = all_uids(sc->files);
        ASSERT_TRUE(old_uids.contains(top) && old_uids.contains(nested));

        anonymize::ApplyParams params;
        params.replacements = anonymize::rows_of(*sc);
        params.out_folder = tmp / "out";
        auto n = anonymize::apply(*sc, params, progress);
        ASSERT_TRUE(n) << testing::error_text(n);
        EXPECT_EQ(*n, sc->files.size());
        const auto out_files = dirwalk::files(tmp / "out");
        ASSERT_TRUE(out_files);
        EXPECT_EQ(out_files->size(), sc->files.size());  // no temporary of the first attempt is left
        const auto new_uids = all_uids(*out_files);
        for (const auto& u : old_uids) EXPECT_FALSE(new_uids.contains(u)) << u;
        EXPECT_EQ(new_uids.size(), old_uids.size());
        // The copy of the changed slice is the slice as changed.
        std::size_t referencing = 0;
        for (const auto& f : *out_files) {
            auto copy = testing::load(f);
            referencing += copy->getDataset()->tagExists(DCM_ReferencedImageSequence) ? 1 : 0;
        }
        EXPECT_EQ(referencing, 1u);
    }
}

// The profile reaches what the rule table does not name, at every depth: names by their VR,
// dates and times fixed, identifiers and free text removed, labels given a dummy; a description
// the caller keeps loses the patient's name and ID; a row still decides its own attribute.
TEST(AnonymizeProfile, NamesDatesIdentifiersAndTextAtEveryDepth) {
    using dicom_export::put_str;
    using dicom_export::Vr;
    auto ds = dicom_export::new_dataset();
    put_str(*ds, DCM_PatientName, Vr::PN, "Wu^Li");
    put_str(*ds, DCM_PatientID, Vr::LO, "MRN4711");
    put_str(*ds, DCM_SeriesDescription, Vr::LO, "CT Wu Li thorax MRN4711");
    put_str(*ds, DCM_StudyDescription, Vr::LO, "Wuhan trial");  // "Wu" only as a whole word
    put_str(*ds, DCM_ProtocolName, Vr::LO, "Li lung");
    put_str(*ds, DCM_ImageComments, Vr::LT, "for Dr Wu");
    put_str(*ds, DCM_RTPlanLabel, Vr::SH, "WU LI plan");
    put_str(*ds, DCM_RTPlanDescription, Vr::ST, "plan of Wu Li");
    put_str(*ds, DCM_InstanceCreationDate, Vr::DA, "20240102");
    put_str(*ds, DCM_StructureSetTime, Vr::TM, "101112");
    put_str(*ds, DCM_PerformedProcedureStepID, Vr::SH, "PPS77");
    put_str(*ds, DCM_Modality, Vr::CS, "RTPLAN");
    auto other = dicom_export::new_item();
    put_str(*other, DCM_PatientID, Vr::LO, "OTHER-99812");
    dicom_export::put_seq1(*ds, DCM_OtherPatientIDsSequence, std::move(other));
    auto review = dicom_export::new_item();
    put_str(*review, DCM_ReviewerName, Vr::PN, "Smith^Ann");
    put_str(*review, DCM_ReviewDate, Vr::DA, "20240103");
    auto deeper = dicom_export::new_item();
    put_str(*deeper, DCM_RadiopharmaceuticalStartDateTime, Vr::DT, "20240103101112");
    put_str(*deeper, DCM_InstitutionName, Vr::LO, "General Hospital");
    dicom_export::put_seq1(*review, DCM_RadiopharmaceuticalInformationSequence, std::move(deeper));
    dicom_export::put_seq1(*ds, DCM_ReferencedSeriesSequence, std::move(review));

    // The rows the scan would give (the patient's name and ID aliased; the descriptions kept).
    const std::vector<anonymize::Replacement> rows{{DCM_PatientName, Vr::PN, "anon_123456"},
                                                   {DCM_PatientID, Vr::LO, "anon_123456"}};
    anonymize::apply_profile(*ds, rows);
    DcmItem& item = testing::at(*ds, DCM_ReferencedSeriesSequence);
    DcmItem& inner = testing::at(item, DCM_RadiopharmaceuticalInformationSequence);
    const std::tuple<DcmItem*, DcmTagKey, std::string> cases[] = {
        {ds.get(), DCM_PatientName, "Wu^Li"},  // left to its row
        {ds.get(), DCM_SeriesDescription, "CT thorax"},
        {ds.get(), DCM_StudyDescription, "Wuhan trial"},
        {ds.get(), DCM_ProtocolName, "<absent>"},
        {ds.get(), DCM_ImageComments, "<absent>"},
        {ds.get(), DCM_RTPlanLabel, "ANONYMIZED"},
        {ds.get(), DCM_RTPlanDescription, "<absent>"},
        {ds.get(), DCM_InstanceCreationDate, "20000101"},
        {ds.get(), DCM_StructureSetTime, "000000"},
        {ds.get(), DCM_PerformedProcedureStepID, "<absent>"},
        {ds.get(), DCM_Modality, "RTPLAN"},
        {ds.get(), DCM_OtherPatientIDsSequence, "<absent>"},
        {&item, DCM_ReviewerName, ""},
        {&item, DCM_ReviewDate, "20000101"},
        {&inner, DCM_RadiopharmaceuticalStartDateTime, "20000101000000"},
        {&inner, DCM_InstitutionName, ""},  // a rule-table attribute the scan cannot see nested
    };
    for (const auto& [where, tag, want] : cases) EXPECT_EQ(testing::str(*where, tag), want) << DcmTag(tag).getTagName();

    // Cleared by a row, a description is not scrubbed but emptied by that row.
    auto two = dicom_export::new_dataset();
    put_str(*two, DCM_PatientName, Vr::PN, "Wu^Li");
    put_str(*two, DCM_SeriesDescription, Vr::LO, "CT Wu Li thorax");
    anonymize::apply_profile(*two, {{DCM_SeriesDescription, Vr::LO, ""}});
    EXPECT_EQ(testing::str(*two, DCM_SeriesDescription), "CT Wu Li thorax");
}

// The independent check (pydicom walking every element against GDCM's table of the basic
// profile and the current table's attributes) finds nothing in the anonymised phantom and real
// sets: no source value, no source UID, no identifier in a file or folder name, references
// resolving as well as in the source.
TEST(AnonymizeApplyExt, IndependentProfileCheck) {
    std::vector<fs::path> sources{testing::phantom()};
    const fs::path real(qrv::testing::real_data_dir());
    if (fs::is_directory(real))
        for (const auto& e : fs::directory_iterator(real))
            if (e.is_directory()) sources.push_back(e.path());
    for (const auto& src : sources) {
        SCOPED_TRACE(src.string());
        progress::Progress progress;
        auto sc = anonymize::scan(src, progress);
        if (!sc) continue;  // a folder without DICOM
        anonymize::ApplyParams params;
        params.replacements = anonymize::rows_of(*sc);
        TempDir out;
        params.out_folder = out / "copy";
        auto n = anonymize::apply(sc->files, sc->root, params, progress);
        ASSERT_TRUE(n) << testing::error_text(n);
        const auto r = testing::run_command(
            "/usr/bin/python3 " +
            testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/export/deid_check.py") + " " +
            testing::quoted(src) + " " + testing::quoted(out / "copy") + " 2>&1");
        if (r.status == 77) GTEST_SKIP() << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("0 finding(s)"), std::string::npos) << r.output;
        // The copies of structure sets, segmentations, plans and doses add no checker error to
        // those their sources have (doses checked without their 32-bit pixel data).
        auto errors = [&](const fs::path& f, const fs::path& scratch) {
            std::set<std::string> out;
            auto ff = testing::load(f);
            if (!ff) return out;
            const std::string modality = testing::str(*ff->getDataset(), DCM_Modality);
            if (modality != "RTSTRUCT" && modality != "SEG" && modality != "RTPLAN" && modality != "RTDOSE") return out;
            const bool dose = modality == "RTDOSE";
            const fs::path checked = dose ? testing::pixelless_copy(f, scratch) : f;
            // A UID a line quotes is renewed in the copy: lines are compared without it.
            static const std::regex uid("<[0-9.]+>");
            for (auto& l : testing::dciodvfy_lines(checked, "Error"))
                if (!dose || !testing::pixelless_artifact(l)) out.insert(std::regex_replace(l, uid, "<uid>"));
            return out;
        };
        std::set<std::string> before;
        for (const auto& f : sc->files) before.merge(errors(f, out / "scratch_source"));
        const auto copies = dirwalk::files(out / "copy");
        ASSERT_TRUE(copies);
        for (const auto& f : *copies)
            for (const auto& l : errors(f, out / "scratch_copy")) EXPECT_TRUE(before.contains(l)) << f << ": " << l;
    }
    // The check can fail: the source itself, compared with itself, is full of findings.
    const auto self = testing::run_command(
        "/usr/bin/python3 " + testing::quoted(std::string(qrv::testing::source_dir()) + "/tests/export/deid_check.py") +
        " " + testing::quoted(testing::phantom()) + " " + testing::quoted(testing::phantom()) + " 2>&1");
    if (self.status == 77) GTEST_SKIP() << self.output;
    EXPECT_EQ(self.status, 1) << self.output;
    for (const char* what : {"PatientName", "StudyDate", "keeps the source UID"})
        EXPECT_NE(self.output.find(what), std::string::npos) << what;
}

// A media directory (DICOMDIR) beside the files is recognised: it is named with the reason and left
// out of the copy (its records name files by names the copies do not keep), and a rewrite in place
// counts it among the files still holding identifying data.
TEST(AnonymizeApplyExt, AMediaDirectoryIsNamedAndLeftOut) {
    const fs::path dicomdir("/usr/lib/python3/dist-packages/pydicom/data/test_files/dicomdirtests/DICOMDIR");
    if (!fs::exists(dicomdir)) GTEST_SKIP() << "python3-pydicom's test files are not installed";
    TempDir tmp;
    fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
    fs::copy_file(dicomdir, tmp / "in" / "DICOMDIR");
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    EXPECT_EQ(sc->files.size(), 47u);
    const std::string why = "DICOMDIR was left out: it is a media directory (DICOMDIR)";
    EXPECT_TRUE(std::any_of(sc->notes.begin(), sc->notes.end(), [&](const auto& n) { return n.starts_with(why); }))
        << fmt::format("{}", fmt::join(sc->notes, "\n"));
    ASSERT_EQ(sc->unreadable.size(), 1u);
    EXPECT_TRUE(sc->unreadable[0].starts_with("DICOMDIR (it is a media directory")) << sc->unreadable[0];
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.out_folder = tmp / "copy";
    auto n = anonymize::apply(*sc, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(*n, 47u);
    EXPECT_EQ(dirwalk::files(tmp / "copy")->size(), 47u);
    EXPECT_TRUE(fs::exists(tmp / "in" / "DICOMDIR"));  // a copy leaves the source as it is

    // In place the directory, whose records name the files by the names they no longer have and
    // the patients, is removed and named.
    auto again = anonymize::scan(tmp / "in", progress, {}, anonymize::kKeepForApply);
    ASSERT_TRUE(again) << testing::error_text(again);
    anonymize::ApplyParams in_place;
    in_place.replacements = anonymize::rows_of(*again);
    anonymize::ApplyReport report;
    in_place.report = &report;
    ASSERT_TRUE(anonymize::apply(*again, in_place, progress));
    EXPECT_FALSE(fs::exists(tmp / "in" / "DICOMDIR"));
    EXPECT_EQ(report.removed_media, std::vector<std::string>{"DICOMDIR"});
    EXPECT_EQ(dirwalk::files(tmp / "in")->size(), 47u);
}

// Slices whose whole read is refused though their headers read well (pixel data far longer than
// the image needs, a deflated data set that inflates past its bound, the excess after the pixel
// data): the scan names each with why and leaves it out, and the copy of the rest goes on.
TEST(AnonymizeApplyExt, ASliceTheCopyWouldRefuseIsLeftOutByTheScan) {
    TempDir tmp;
    fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
    std::vector<fs::path> cts;
    for (const auto& e : fs::directory_iterator(tmp / "in"))
        if (e.path().filename().string().starts_with("CT_")) cts.push_back(e.path());
    std::sort(cts.begin(), cts.end());
    ASSERT_GE(cts.size(), 3u);
    const std::size_t all = dirwalk::files(tmp / "in")->size();
    const std::string script = R"PY(
import sys, pydicom
from pydicom.uid import DeflatedExplicitVRLittleEndian
long_px, deflated = sys.argv[1], sys.argv[2]
ds = pydicom.dcmread(long_px)
ds.PixelData = ds.PixelData + bytes(4 << 20)
ds.save_as(long_px)
padded = sys.argv[3]
ds = pydicom.dcmread(padded)
ds.PixelData = ds.PixelData + b'MRN 123456' * 100
ds.save_as(padded)
ds = pydicom.dcmread(deflated)
ds.add_new(0xFFFCFFFC, 'OB', bytes(24 << 20))
ds.file_meta.TransferSyntaxUID = DeflatedExplicitVRLittleEndian
ds.save_as(deflated, write_like_original=False)
)PY";
    std::ofstream(tmp / "make.py") << script;
    const auto made =
        testing::run_command("/usr/bin/python3 " + testing::quoted(tmp / "make.py") + " " + testing::quoted(cts[0]) +
                             " " + testing::quoted(cts[1]) + " " + testing::quoted(cts[2]) + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;

    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    EXPECT_EQ(sc->files.size(), all - 2);
    const struct {
        fs::path file;
        std::string why;
    } cases[] = {
        {cts[0], "was left out: it is damaged: the file is damaged: its pixel data"},
        {cts[1], "was left out: it cannot be copied: its deflated data set of"},
    };
    for (const auto& c : cases) {
        const std::string note = c.file.filename().string() + " " + c.why;
        EXPECT_TRUE(std::any_of(sc->notes.begin(), sc->notes.end(), [&](const auto& n) { return n.starts_with(note); }))
            << note << "\n"
            << fmt::format("{}", fmt::join(sc->notes, "\n"));
        EXPECT_TRUE(std::any_of(sc->unreadable.begin(), sc->unreadable.end(), [&](const auto& u) {
            return u.starts_with(c.file.filename().string() + " (");
        })) << fmt::format("{}", fmt::join(sc->unreadable, "\n"));
    }
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.out_folder = tmp / "copy";
    anonymize::ApplyReport report;
    params.report = &report;
    auto n = anonymize::apply(*sc, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(*n, all - 2);
    EXPECT_EQ(dirwalk::files(tmp / "copy")->size(), all - 2);
    // Padding within what a read lets through is cut from the copy, by name; the image is whole.
    ASSERT_EQ(report.trimmed_pixels.size(), 1u);
    auto copy = testing::load(tmp / "copy" / report.trimmed_pixels[0]);
    ASSERT_TRUE(copy);
    auto source = testing::load(testing::phantom() / cts[2].filename());
    ASSERT_TRUE(source);
    const Uint8* a = nullptr;
    const Uint8* b = nullptr;
    unsigned long na = 0, nb = 0;
    ASSERT_TRUE(copy->getDataset()->findAndGetUint8Array(DCM_PixelData, a, &na).good());
    ASSERT_TRUE(source->getDataset()->findAndGetUint8Array(DCM_PixelData, b, &nb).good());
    ASSERT_EQ(na, nb);
    EXPECT_EQ(std::memcmp(a, b, na), 0);
}

// A study holding the patient's name and ID (as written, upper and lower case, glued, spaced,
// decomposed, transliterated, in Cyrillic) in every attribute of an independent table of the
// profile, in an Other Patient IDs Sequence and in private elements: the copy and the in-place
// rewrite leave none of them, and none of the attributes the profile removes, by the
// independent check.
TEST(AnonymizeApplyExt, EveryProfileAttributeOfASaltedStudyIsTakenOut) {
    const std::string tests = std::string(qrv::testing::source_dir()) + "/tests/export/";
    TempDir tmp;
    const auto salted =
        testing::run_command("/usr/bin/python3 " + testing::quoted(tests + "salt_identity.py") + " " +
                             testing::quoted(testing::phantom()) + " " + testing::quoted(tmp / "salted") + " 2>&1");
    if (salted.status == 77) GTEST_SKIP() << salted.output;
    ASSERT_EQ(salted.status, 0) << salted.output;
    fs::copy(tmp / "salted", tmp / "in_place", fs::copy_options::recursive);
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "copy");
        const fs::path src = in_place ? tmp / "in_place" : tmp / "salted";
        progress::Progress progress;
        auto sc = anonymize::scan(src, progress);
        ASSERT_TRUE(sc) << testing::error_text(sc);
        anonymize::ApplyParams params;
        params.replacements = anonymize::rows_of(*sc);
        if (!in_place) params.out_folder = tmp / "copy";
        auto n = anonymize::apply(sc->files, sc->root, params, progress);
        ASSERT_TRUE(n) << testing::error_text(n);
        const auto r = testing::run_command("/usr/bin/python3 " + testing::quoted(tests + "deid_check.py") + " " +
                                            testing::quoted(tmp / "salted") + " " +
                                            testing::quoted(in_place ? src : tmp / "copy") + " 2>/dev/null");
        if (r.status == 77) GTEST_SKIP() << r.output;
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(" 0 finding(s)"), std::string::npos) << r.output;
    }
    // The check sees each kind of leak: the salted study against itself.
    const auto self =
        testing::run_command("/usr/bin/python3 " + testing::quoted(tests + "deid_check.py") + " " +
                             testing::quoted(tmp / "salted") + " " + testing::quoted(tmp / "salted") + " 2>/dev/null");
    EXPECT_EQ(self.status, 1) << self.output;
    for (const char* what : {"OtherPatientIDsSequence is left", "OtherPatientNames", "private element",
                             "PatientMotherBirthName", "ImageComments is left"})
        EXPECT_NE(self.output.find(what), std::string::npos) << what;
}

// The lock taken on a full disk (a tmpfs of the test's own, filled): refused with the system's
// reason, and no lock file is left beside the folder; with room again it is taken and given back.
TEST(AnonymizeApplyExt, ALockOnAFullDiskLeavesNoLockFile) {
    TempDir tmp;
    const fs::path mnt = tmp / "disk";
    fs::create_directories(mnt);
    const auto mounted = testing::run_command("mount -t tmpfs -o size=1m tmpfs " + testing::quoted(mnt) + " 2>&1");
    if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mounted.output;
    struct Unmount {
        fs::path p;
        ~Unmount() { testing::run_command("umount " + testing::quoted(p)); }
    } unmount{mnt};
    fs::create_directories(mnt / "in");
    {
        std::ofstream fill(mnt / "filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
        }
    }
    const auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(mnt)) out.insert(e.path().filename().string());
        return out;
    };
    const auto before = names();
    auto taken = anonymize::InPlaceLock::take(mnt / "in");
    ASSERT_FALSE(taken);
    EXPECT_NE(testing::error_text(taken).find(std::strerror(ENOSPC)), std::string::npos) << testing::error_text(taken);
    EXPECT_EQ(names(), before);
    fs::remove(mnt / "filler");
    {
        auto again = anonymize::InPlaceLock::take(mnt / "in");
        ASSERT_TRUE(again) << testing::error_text(again);
        EXPECT_TRUE(fs::exists(anonymize::journal::lock_for(fs::canonical(mnt / "in"))));
    }
    EXPECT_EQ(names(), std::set<std::string>{"in"});
}

// In place on a disk too small for the temporaries (a tmpfs of the test's own): nothing is
// changed, no temporary is left, and the error gives the system's reason. With room, every
// file is de-identified.
TEST(AnonymizeApplyExt, InPlaceOnAFullDiskChangesNothing) {
    TempDir tmp;
    const fs::path mnt = tmp / "disk";
    fs::create_directories(mnt);
    const auto mounted = testing::run_command("mount -t tmpfs -o size=3m tmpfs " + testing::quoted(mnt) + " 2>&1");
    if (mounted.status != 0) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mounted.output;
    struct Unmount {
        fs::path p;
        ~Unmount() { testing::run_command("umount " + testing::quoted(p)); }
    } unmount{mnt};
    fs::copy(testing::phantom(), mnt / "in", fs::copy_options::recursive);
    auto bytes = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    std::map<fs::path, std::string> before;
    const auto listed = dirwalk::files(mnt / "in");
    ASSERT_TRUE(listed);
    for (const auto& f : *listed) before[f] = bytes(f);
    progress::Progress progress;
    auto sc = anonymize::scan(mnt / "in", progress);
    ASSERT_TRUE(sc);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    auto full = anonymize::apply(sc->files, sc->root, params, progress);
    ASSERT_FALSE(full);
    const std::string text = testing::error_text(full);
    EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
    EXPECT_NE(text.find("no file was changed"), std::string::npos) << text;
    auto after = dirwalk::files(mnt / "in");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->size(), before.size());  // no temporary left behind
    for (const auto& f : *after) EXPECT_EQ(bytes(f), before[f]) << f;

    // With room for the temporaries, every file is de-identified.
    ASSERT_EQ(testing::run_command("mount -o remount,size=16m " + testing::quoted(mnt)).status, 0);
    auto ok = anonymize::apply(sc->files, sc->root, params, progress);
    ASSERT_TRUE(ok) << testing::error_text(ok);
    const auto rewritten = dirwalk::files(mnt / "in");
    ASSERT_TRUE(rewritten);
    for (const auto& f : *rewritten)
        EXPECT_EQ(testing::str(*testing::load(f)->getDataset(), DCM_PatientIdentityRemoved), "YES") << f;
    EXPECT_EQ(dirwalk::files(mnt / "in")->size(), before.size());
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
    // The slice keeps its folder and takes a name from its identity; it is found by its kept UID.
    fs::path renamed;
    for (const auto& f : *listed)
        if (f.extension() == ".dcm" && testing::str(*testing::load(f)->getDataset(), DCM_SOPInstanceUID) == sop_before)
            renamed = f;
    ASSERT_FALSE(renamed.empty());
    EXPECT_FALSE(fs::exists(tmp / "in" / "CT_000.dcm"));
    EXPECT_EQ(renamed.parent_path(), tmp / "in");
    EXPECT_TRUE(renamed.filename().string().starts_with("CT_")) << renamed;
    auto ct = testing::load(renamed);
    EXPECT_EQ(testing::str(*ct->getDataset(), DCM_PatientID), anonymize::patient_alias({"RTTEST001"}));
    std::ifstream txt(tmp / "in" / "readme.txt");
    std::string line;
    std::getline(txt, line);
    EXPECT_EQ(line, "left alone");
}

// Images whose Burned In Annotation says YES are named by the scan (any case of the value), and
// only those: text in their pixels stays whatever the headers say.
TEST(AnonymizeScan, ImagesWithTextBurnedInAreNamed) {
    TempDir tmp;
    const fs::path in = tmp / "in";
    fs::create_directories(in);
    const std::vector<std::pair<const char*, const char*>> marks = {
        {"CT_000.dcm", "YES"}, {"CT_001.dcm", "NO"}, {"CT_002.dcm", ""}, {"CT_003.dcm", "yes"}};
    for (const auto& [f, mark] : marks) {
        auto ff = testing::load(testing::phantom() / f);
        ASSERT_TRUE(ff);
        if (*mark) {
            ASSERT_TRUE(ff->getDataset()->putAndInsertString(DCM_BurnedInAnnotation, mark).good());
        }
        ASSERT_TRUE(ff->saveFile((in / f).c_str(), EXS_LittleEndianExplicit).good());
    }
    progress::Progress progress;
    auto sc = anonymize::scan(in, progress);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    EXPECT_NE(sc->burned_in.find("2 image file(s) say Burned In Annotation YES"), std::string::npos) << sc->burned_in;
    for (const auto& [f, mark] : marks)
        EXPECT_EQ(sc->burned_in.find(f) != std::string::npos, text::upper(mark) == "YES") << f << ": " << sc->burned_in;
    EXPECT_NE(std::find(sc->notes.begin(), sc->notes.end(), sc->burned_in), sc->notes.end());
    auto none = anonymize::scan(testing::phantom(), progress);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->burned_in, "");
}

// The copy options as every channel takes them (copy_params): whether the files are marked as
// de-identified, and, with the UIDs kept, which carry a digit run of an identifier the scan found
// (the patient's ID, or an Other Patient ID) and so are renewed in every file.
TEST(AnonymizeApply, TheCopyOptionsAreWrittenAsAsked) {
    struct Case {
        const char* name;
        bool mark;
        const char* other_ids;  // put in the source's Other Patient IDs
        bool renewed;           // the study UID, which carries 7731902, renewed in the copy
    };
    const std::vector<Case> cases = {
        {"marked, no identifier in the UID", true, "", false},
        {"not marked", false, "", false},
        {"an Other Patient ID's digits in the UID", true, "MRN7731902", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path in = tmp / "in";
        fs::create_directories(in);
        const std::string study = "1.2.826.0.1.3680043.2.1143.7731902.5";
        for (const char* f : {"CT_000.dcm", "CT_001.dcm"}) {
            auto ff = testing::load(testing::phantom() / f);
            ASSERT_TRUE(ff);
            DcmDataset& ds = *ff->getDataset();
            ASSERT_TRUE(ds.putAndInsertString(DCM_StudyInstanceUID, study.c_str()).good());
            ds.findAndDeleteElement(DCM_PatientIdentityRemoved);
            ds.findAndDeleteElement(DCM_DeidentificationMethod);
            if (*c.other_ids) {
                ASSERT_TRUE(ds.putAndInsertString(DCM_RETIRED_OtherPatientIDs, c.other_ids).good());
            }
            ASSERT_TRUE(ff->saveFile((in / f).c_str(), EXS_LittleEndianExplicit).good());
        }
        progress::Progress progress;
        auto sc = anonymize::scan(in, progress);
        ASSERT_TRUE(sc) << testing::error_text(sc);
        anonymize::ApplyParams params = anonymize::copy_params(*sc, {.remap_uids = false, .mark_deidentified = c.mark});
        params.out_folder = tmp / "out";
        auto n = anonymize::apply(*sc, params, progress);
        ASSERT_TRUE(n) << testing::error_text(n);
        const auto written = dirwalk::files(tmp / "out");
        ASSERT_TRUE(written);
        ASSERT_EQ(written->size(), 2u);
        std::set<std::string> studies;
        for (const auto& f : *written) {
            auto ff = testing::load(f);
            ASSERT_TRUE(ff) << f;
            DcmDataset& ds = *ff->getDataset();
            EXPECT_EQ(testing::str(ds, DCM_PatientIdentityRemoved), c.mark ? "YES" : "<absent>") << f;
            EXPECT_EQ(ds.tagExists(DCM_DeidentificationMethod), c.mark) << f;
            studies.insert(testing::str(ds, DCM_StudyInstanceUID));
        }
        ASSERT_EQ(studies.size(), 1u);  // renewed alike in every file, or kept in every file
        EXPECT_EQ(*studies.begin() != study, c.renewed) << *studies.begin();
        EXPECT_EQ(studies.begin()->find("7731902") == std::string::npos, c.renewed) << *studies.begin();
    }
}

// The bytes of every regular file below `dir`, by path relative to it.
std::map<fs::path, std::string> contents_below(const fs::path& dir) {
    std::map<fs::path, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) out[it->path().lexically_relative(dir)] = fsio::read_all(it->path()).value_or("");
    return out;
}

// A snapshot made of hard links, as link-based backups make one: every regular file below `from`
// linked at the same place below `to`. A file renamed away meanwhile is passed over.
void link_snapshot(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        const fs::path at = to / it->path().lexically_relative(from);
        fs::create_directories(at.parent_path(), ec);
        fs::create_hard_link(it->path(), at, ec);
    }
}

// The parameters of a run that applies the scan's rows and keeps the UIDs.
anonymize::ApplyParams keeping_uids(const anonymize::ScanResult& scan) {
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(scan);
    params.remap_uids = false;
    return params;
}

// In place every file is replaced whole by a new file under its own name: none keeps its inode, a
// hard link to it elsewhere keeps the original bytes, and each takes its source's permissions (a
// read-only file, small or large, stays read-only). A stage file an earlier run left beside the
// folder is removed.
TEST(AnonymizeApply, InPlaceReplacesEachFileByANewOneUnderItsName) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    fs::copy(testing::phantom(), root, fs::copy_options::recursive);
    fs::create_hard_link(root / "CT_001.dcm", tmp / "elsewhere.dcm");
    const std::string linked = fsio::read_all(tmp / "elsewhere.dcm").value_or("");
    const fs::path stale = tmp / ".in.quorvia-anonymize-stage.1-0.tmp_anon";
    std::ofstream(stale) << "left by a run cut short";
    const auto originals = dirwalk::files(root);
    ASSERT_TRUE(originals);
    const fs::path largest = *std::max_element(originals->begin(), originals->end(), [](const auto& a, const auto& b) {
        return fs::file_size(a) < fs::file_size(b);
    });
    ASSERT_GT(fs::file_size(largest), 64u << 10);
    // The modes given, by file; every other file keeps 0644.
    const std::map<fs::path, unsigned> mode_given = {
        {root / "CT_002.dcm", 0444}, {root / "CT_003.dcm", 0640}, {root / "CT_004.dcm", 0600}, {largest, 0400}};
    for (const auto& [f, mode] : mode_given) ASSERT_EQ(::chmod(f.c_str(), mode), 0) << f;
    struct Was {
        ino_t inode;
        unsigned mode;
    };
    std::map<std::string, Was> was;  // by SOP Instance UID
    std::set<ino_t> inodes_before;
    for (const auto& f : *originals) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        was[testing::str(*testing::load(f)->getDataset(), DCM_SOPInstanceUID)] = {st.st_ino, st.st_mode & 0777U};
        inodes_before.insert(st.st_ino);
    }
    progress::Progress progress;
    auto sc = anonymize::scan(root, progress);
    ASSERT_TRUE(sc);
    auto params = keeping_uids(*sc);
    auto n = anonymize::apply(*sc, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    const auto listed = dirwalk::files(root);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), originals->size());
    std::size_t read_only = 0;
    for (const auto& f : *listed) {
        struct stat st{};
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        const auto uid = testing::str(*testing::load(f)->getDataset(), DCM_SOPInstanceUID);
        ASSERT_TRUE(was.contains(uid)) << f;
        EXPECT_FALSE(inodes_before.contains(st.st_ino)) << f << " was written over, not replaced";
        EXPECT_EQ(st.st_mode & 0777U, was.at(uid).mode) << f;
        read_only += (st.st_mode & 0222U) == 0;
    }
    EXPECT_EQ(read_only, 2u);
    EXPECT_EQ(fsio::read_all(tmp / "elsewhere.dcm").value_or(""), linked);
    for (const auto& e : fs::directory_iterator(tmp.path()))
        EXPECT_EQ(e.path().filename().string().find("quorvia-anonymize-stage"), std::string::npos) << e.path();
}

// Beside an in-place run, snapshots made of hard links (taken in a loop while it runs) and a
// reader that takes no lock: every snapshot keeps, under each name, the file's original bytes or
// its de-identified ones, and every read of a name gives one of the two whole, never a mix. Decided
// by the bytes alone; the loops only give the run's every step a chance to be seen.
TEST(AnonymizeApply, InPlaceBesideLinkSnapshotsAndReadersNoFileIsTornOrWrittenThrough) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    fs::copy(testing::phantom(), root, fs::copy_options::recursive);
    const auto before = contents_below(root);
    progress::Progress progress;
    auto sc = anonymize::scan(root, progress);
    ASSERT_TRUE(sc);
    auto params = keeping_uids(*sc);
    std::atomic<bool> running{true};
    std::vector<std::pair<fs::path, std::string>> reads;  // name, bytes
    std::thread reader([&] {
        for (std::size_t round = 0; running && round < 2000; ++round)
            for (const auto& [name, bytes] : before) {
                (void)bytes;
                auto got = fsio::read_all(root / name);
                if (got) reads.emplace_back(name, std::move(*got));
            }
    });
    auto run = std::async(std::launch::async, [&] { return anonymize::apply(*sc, params, progress); });
    // Snapshots from when the new files are being written (the sources' links counted, the
    // files chosen) to the end of the commit, each kept to the end and read then.
    while (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           !progress.get().starts_with("Anonymizing"))
        std::this_thread::yield();
    std::size_t snapshots = 0;
    while (run.wait_for(std::chrono::seconds(0)) != std::future_status::ready && snapshots < 60)
        link_snapshot(root, tmp / "snap" / std::to_string(snapshots++));
    auto n = run.get();
    running = false;
    reader.join();
    ASSERT_TRUE(n) << testing::error_text(n);
    const auto after = contents_below(root);
    ASSERT_EQ(after.size(), before.size());
    // A run's new file not yet renamed, ".{name}.{pid}-{n}.tmp_anon", stands for the file it becomes.
    const auto named = [](const fs::path& name) {
        std::string f = name.filename().string();
        if (!f.starts_with('.') || !f.ends_with(".tmp_anon")) return name;
        f = f.substr(1, f.size() - 1 - std::string_view(".tmp_anon").size());
        return name.parent_path() / f.substr(0, f.rfind('.'));
    };
    const auto whole = [&](const fs::path& as, const std::string& bytes) {
        const fs::path name = named(as);
        const auto b = before.find(name), a = after.find(name);
        return (b != before.end() && b->second == bytes) || (a != after.end() && a->second == bytes);
    };
    std::size_t torn = 0, written_through = 0;
    for (const auto& [name, bytes] : reads) torn += !whole(name, bytes);
    for (std::size_t k = 0; k < snapshots; ++k)
        for (const auto& [name, bytes] : contents_below(tmp / "snap" / std::to_string(k)))
            written_through += !whole(name, bytes);
    EXPECT_EQ(torn, 0u) << "of " << reads.size() << " reads";
    EXPECT_EQ(written_through, 0u) << "files in " << snapshots << " snapshots";
}

// In place, folders named after their patients are renamed without the names, each to a name of
// its own: two patients' folders never merge into one, and each keeps its own patient's files.
TEST(AnonymizeApply, InPlaceEachPatientKeepsAFolderOfItsOwn) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    struct Patient {
        const char* folder;
        const char* name;
        const char* id;
        std::vector<const char*> files;
    };
    const std::vector<Patient> patients = {
        {"Mueller_Juergen", "MUELLER^JUERGEN", "PA118822", {"CT_000.dcm", "CT_001.dcm"}},
        {"Kowalski Jan", "KOWALSKI^JAN", "PB339944", {"CT_002.dcm", "CT_003.dcm"}},
        {"scans", "NOWAK^EWA", "PC551166", {"CT_004.dcm"}},  // a name that stays
    };
    for (const auto& p : patients) {
        fs::create_directories(root / p.folder);
        for (const char* f : p.files) {
            DcmFileFormat ff;
            ASSERT_TRUE(ff.loadFile((testing::phantom() / f).c_str()).good());
            ASSERT_TRUE(ff.getDataset()->putAndInsertString(DCM_PatientName, p.name).good());
            ASSERT_TRUE(ff.getDataset()->putAndInsertString(DCM_PatientID, p.id).good());
            ASSERT_TRUE(ff.saveFile((root / p.folder / f).c_str()).good());
        }
    }
    fs::create_directories(root / "redacted");  // a folder of that name there already
    std::ofstream(root / "redacted" / "notes.txt") << "kept apart";
    progress::Progress progress;
    auto sc = anonymize::scan(root, progress);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    ASSERT_TRUE(sc->several_patients);
    auto params = keeping_uids(*sc);
    auto n = anonymize::apply(*sc, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    std::map<std::string, std::set<std::string>> ids_in;  // folder → the patient IDs its files hold
    std::map<std::string, std::size_t> count_in;
    const auto listed = dirwalk::files(root);
    ASSERT_TRUE(listed);
    for (const auto& f : *listed) {
        if (f.extension() != ".dcm") continue;
        const std::string folder = f.parent_path().lexically_relative(root).string();
        ids_in[folder].insert(testing::str(*testing::load(f)->getDataset(), DCM_PatientID));
        ++count_in[folder];
    }
    const std::map<std::string, std::size_t> expected = {{"redacted_2", 2}, {"redacted_3", 2}, {"scans", 1}};
    EXPECT_EQ(count_in, expected);
    std::set<std::string> all;
    for (const auto& [folder, ids] : ids_in) {
        EXPECT_EQ(ids.size(), 1u) << folder;
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(fsio::read_all(root / "redacted" / "notes.txt").value_or(""), "kept apart");
    EXPECT_EQ(dirwalk::files(root / "redacted")->size(), 1u);
}

// A commit cut short is completed from its journal: every temporary still there takes its target
// (one of them the source of another file of the run), a temporary renamed before the cut is
// passed over, each source no target replaced is removed with the folder it leaves empty, and the
// journal then says finished. A staged file is written over its source, whatever the cut left
// there, and takes its target's name. Completing the same plan again changes nothing.
TEST(AnonymizeJournal, ACommitCutShortIsCompletedAndCompletingItAgainChangesNothing) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    fs::create_directories(root / "deep");
    auto put = [](const fs::path& f, const std::string& text) { std::ofstream(f, std::ios::binary) << text; };
    auto text_of = [](const fs::path& f) {
        std::ifstream in(f, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    for (const char* name : {"a.dcm", "b.dcm", "c.dcm"}) put(root / name, std::string("old ") + name);
    put(root / "deep" / "d.dcm", "old d.dcm");
    namespace journal = anonymize::journal;
    journal::Journal plan;
    plan.state = journal::State::Commit;
    struct Planned {
        fs::path source, temp, target;
        const char* content;  // of the temporary; null: renamed onto its target before the cut
    };
    const std::vector<Planned> planned = {
        {root / "a.dcm", root / ".b.tmp", root / "b.dcm", "new a"},  // onto the next file's source
        {root / "b.dcm", root / ".n2.tmp", root / "CT_2.dcm", "new b"},
        {root / "c.dcm", root / ".n3.tmp", root / "CT_3.dcm", nullptr},
        {root / "deep" / "d.dcm", root / ".n4.tmp", root / "CT_4.dcm", "new d"},
    };
    for (const auto& p : planned) {
        put(p.content ? p.temp : p.target, p.content ? p.content : "new c");
        plan.entries.push_back({p.source, p.temp, p.target});
    }
    // Staged files, their de-identified forms one after another in one stage file.
    fs::create_directories(root / "deep2");
    struct Staged {
        fs::path source, target;
        std::string content;  // the staged form
        const char* left;     // what the cut left where: at the source (renamed: at the target)
        bool renamed;
    };
    const std::vector<Staged> staged = {
        {root / "e.dcm", root / "CT_5.dcm", "new e", "old e.dcm", false},
        // The rename reached the disk but the data written over did not: the original is back.
        {root / "f.dcm", root / "CT_6.dcm", "new f", "old f.dcm", true},
        {root / "g.dcm", root / "g.dcm", "new g", "old g.dcm, longer than its new form", false},  // name kept
        {root / "deep2" / "h.dcm", root / "CT_8.dcm", "new h", "new h", false},  // written before the cut
    };
    const fs::path stage = journal::stage_for(root, 0);
    std::string stage_text = "?";  // the forms need not start at the beginning
    plan.stages.push_back(stage);
    for (const auto& p : staged) {
        put(p.renamed ? p.target : p.source, p.left);
        journal::Entry e{p.source, {}, p.target};
        e.stage = 0;
        e.offset = stage_text.size();
        e.length = p.content.size();
        stage_text += p.content;
        plan.entries.push_back(std::move(e));
    }
    const fs::path jpath = journal::path_for(root);
    ASSERT_TRUE(journal::write(jpath, plan));
    const std::map<fs::path, std::string> expected = {{root / "b.dcm", "new a"},    {root / "CT_2.dcm", "new b"},
                                                      {root / "CT_3.dcm", "new c"}, {root / "CT_4.dcm", "new d"},
                                                      {root / "CT_5.dcm", "new e"}, {root / "CT_6.dcm", "new f"},
                                                      {root / "g.dcm", "new g"},    {root / "CT_8.dcm", "new h"}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "completed" : "completed again");
        put(stage, stage_text);  // a completion that says finished removes it
        const auto read_back = journal::read(jpath);
        ASSERT_TRUE(read_back && *read_back);
        ASSERT_EQ((*read_back)->stages, plan.stages);
        ASSERT_EQ((*read_back)->entries.size(), plan.entries.size());
        journal::Journal j = round == 0 ? **read_back : plan;
        const auto done = journal::finish_commit(jpath, j, root);
        ASSERT_TRUE(done) << done.error().chain();
        std::map<fs::path, std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(root)) left[e.path()] = text_of(e.path());
        EXPECT_EQ(left, expected);  // no source, temporary or emptied folder is left
        const auto read = journal::read(jpath);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->state, journal::State::Finished);
        std::set<fs::path> known;
        for (const auto& d : (*read)->done) known.insert(d.path);
        EXPECT_EQ(known.size(), expected.size());
        for (const auto& [path, text] : expected) EXPECT_TRUE(known.contains(path)) << path;
        EXPECT_FALSE(fs::exists(stage));
        ASSERT_TRUE(journal::write(jpath, plan));  // cut short again, before it said finished
    }
}

// A plan that cannot be completed whole is refused before any file is written: a stage file
// shorter than the plan says (a file written over in part could not be written again), a file
// outside the folder, a stage not beside it.
TEST(AnonymizeJournal, APlanThatCannotBeCompletedWholeChangesNoFile) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    fs::create_directories(root);
    namespace journal = anonymize::journal;
    struct Case {
        const char* name;
        std::string stage_text;  // the forms of a.dcm (5 bytes) and b.dcm (9 bytes), one after the other
        fs::path b_target;
        fs::path stage;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a stage cut short", "new anew b", root / "CT_b.dcm", journal::stage_for(root, 0), "cut short"},
        {"a target outside", "new anew b.dcm", root / ".." / "CT_b.dcm", journal::stage_for(root, 0), "outside"},
        {"a stage elsewhere", "new anew b.dcm", root / "CT_b.dcm", root / "stage", "not its folder's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* name : {"a.dcm", "b.dcm"}) std::ofstream(root / name) << "old " << name;
        journal::Journal plan;
        plan.state = journal::State::Commit;
        plan.stages.push_back(c.stage);
        std::ofstream(c.stage) << c.stage_text;
        for (const auto& [name, target, offset, length] :
             {std::tuple{"a.dcm", root / "CT_a.dcm", 0, 5}, std::tuple{"b.dcm", c.b_target, 5, 9}}) {
            journal::Entry e{root / name, {}, target};
            e.stage = 0;
            e.offset = static_cast<std::uint64_t>(offset);
            e.length = static_cast<std::uint64_t>(length);
            plan.entries.push_back(std::move(e));
        }
        const fs::path jpath = journal::path_for(root);
        ASSERT_TRUE(journal::write(jpath, plan));
        journal::Journal j = plan;
        const auto done = journal::finish_commit(jpath, j, root);
        ASSERT_FALSE(done);
        EXPECT_NE(done.error().chain().find(c.says), std::string::npos) << done.error().chain();
        for (const char* name : {"a.dcm", "b.dcm"})
            EXPECT_EQ(fsio::read_all(root / name).value_or(""), fmt::format("old {}", name));
        EXPECT_FALSE(fs::exists(root / "CT_a.dcm"));
        EXPECT_FALSE(fs::exists(tmp / "CT_b.dcm"));
        const auto read = journal::read(jpath);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ((*read)->state, journal::State::Commit);  // left for a later completion
        fs::remove(c.stage);
    }
}

// A completion writes no byte through a file another name shares: with a hard link to every
// source made elsewhere and a snapshot of links taken just before it (the moment the commit
// starts), the links and the snapshot keep every original byte, for files held by a temporary and
// staged files alike; each new file takes its source's permissions.
TEST(AnonymizeJournal, ACompletionWritesNoByteThroughAFileAnotherNameShares) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    fs::create_directories(root);
    fs::create_directories(tmp / "outside");
    namespace journal = anonymize::journal;
    journal::Journal plan;
    plan.state = journal::State::Commit;
    struct Planned {
        const char* name;
        const char* target;
        bool staged;
        unsigned mode;
    };
    const std::vector<Planned> planned = {
        {"a.dcm", "CT_1.dcm", false, 0644},
        {"b.dcm", "b.dcm", true, 0444},  // keeps its name
        {"c.dcm", "CT_3.dcm", true, 0640},
        {"d.dcm", "CT_4.dcm", true, 0400},
    };
    const fs::path stage = journal::stage_for(root, 0);
    std::string stage_text;
    plan.stages.push_back(stage);
    for (const auto& p : planned) {
        const fs::path source = root / p.name;
        std::ofstream(source, std::ios::binary) << "old " << p.name << ", longer than its new form";
        ASSERT_EQ(::chmod(source.c_str(), p.mode), 0);
        const std::string form = fmt::format("new {}", p.name);
        if (p.staged) {
            journal::Entry e{source, {}, root / p.target};
            e.stage = 0;
            e.offset = stage_text.size();
            e.length = form.size();
            stage_text += form;
            plan.entries.push_back(std::move(e));
        } else {
            const fs::path temp = root / fmt::format(".{}.1-0.tmp_anon", p.target);
            std::ofstream(temp, std::ios::binary) << form;
            ASSERT_EQ(::chmod(temp.c_str(), p.mode), 0);
            plan.entries.push_back({source, temp, root / p.target});
        }
        fs::create_hard_link(source, tmp / "outside" / p.name);
    }
    std::ofstream(stage, std::ios::binary) << stage_text;
    const auto outside = contents_below(tmp / "outside");
    const auto originals = contents_below(root);
    link_snapshot(root, tmp / "snapshot");
    const fs::path jpath = journal::path_for(root);
    ASSERT_TRUE(journal::write(jpath, plan));
    journal::Journal j = plan;
    const auto done = journal::finish_commit(jpath, j, root);
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(contents_below(tmp / "outside"), outside);
    EXPECT_EQ(contents_below(tmp / "snapshot"), originals);
    for (const auto& p : planned) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(fsio::read_all(root / p.target).value_or(""), fmt::format("new {}", p.name));
        struct stat st{};
        ASSERT_EQ(::stat((root / p.target).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777U, p.mode);
    }
    EXPECT_EQ(contents_below(root).size(), planned.size());  // no source or new file left beside
}

// A journal found beside the folder is outside input: one naming a file outside the folder (by
// "..", or through a link inside it that leads out) is refused at recovery, and nothing inside or
// outside the folder changes.
TEST(AnonymizeJournal, APlantedJournalNamingAFileOutsideIsRefusedAtRecovery) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    const fs::path out = tmp / "outside";
    fs::create_directories(root);
    fs::create_directories(out);
    fs::create_directory_symlink(out, root / "link");
    namespace journal = anonymize::journal;
    struct Case {
        const char* name;
        fs::path source, temp, target;
    };
    const std::vector<Case> cases = {
        {"a temporary by ..", root / "a.dcm", root / ".." / "outside" / "kept.txt", root / "CT_1.dcm"},
        {"a temporary through a link", root / "a.dcm", root / "link" / "kept.txt", root / "CT_1.dcm"},
        {"a source through a link", root / "link" / "kept.txt", root / ".CT_1.dcm.1-0.tmp_anon", root / "CT_1.dcm"},
        {"a target through a link", root / "a.dcm", root / ".CT_1.dcm.1-0.tmp_anon", root / "link" / "kept.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(out / "kept.txt") << "an outside file";
        std::ofstream(root / "a.dcm") << "old a";
        std::ofstream(root / ".CT_1.dcm.1-0.tmp_anon") << "new a";
        const auto outside = contents_below(out);
        const auto inside = contents_below(root);
        journal::Journal plan;
        plan.state = journal::State::Commit;
        plan.entries.push_back({c.source, c.temp, c.target});
        ASSERT_TRUE(journal::write(journal::path_for(root), plan));
        const auto told = anonymize::recover(root);
        ASSERT_FALSE(told);
        EXPECT_NE(told.error().chain().find("outside"), std::string::npos) << told.error().chain();
        EXPECT_EQ(contents_below(out), outside);
        EXPECT_EQ(contents_below(root), inside);
        fs::remove(journal::path_for(root));
    }
}

// An in-place run keeps its journal saying commit until its record is written and the journal
// removed. Cut short after its last rename, the run is completed again by the next one, which
// changes no file and takes each file for de-identified.
TEST(AnonymizeJournal, ARunCutShortAfterItsRenamesIsCompletedWithoutChange) {
    TempDir tmp;
    const fs::path root = tmp / "in";
    fs::copy(testing::phantom(), root, fs::copy_options::recursive);
    const auto originals = dirwalk::files(root);
    ASSERT_TRUE(originals);
    progress::Progress progress;
    auto sc = anonymize::scan(root, progress);
    ASSERT_TRUE(sc);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    ASSERT_TRUE(anonymize::apply(*sc, params, progress));
    namespace journal = anonymize::journal;
    const fs::path canon = fs::canonical(root);
    const auto record = journal::read(journal::record_for(canon));
    ASSERT_TRUE(record && *record);
    ASSERT_EQ((*record)->done.size(), originals->size());
    std::map<fs::path, std::string> before;
    for (const auto& d : (*record)->done) before[d.path] = fsio::read_all(d.path).value_or("");

    // The state a kill after the last rename leaves: the plan saying commit, its temporaries
    // renamed, its sources removed, no record yet.
    journal::Journal plan;
    plan.state = journal::State::Commit;
    for (std::size_t i = 0; i < originals->size(); ++i)
        plan.entries.push_back(
            {canon / (*originals)[i].filename(), canon / fmt::format(".gone{}.tmp", i), (*record)->done[i].path});
    ASSERT_TRUE(journal::write(journal::path_for(canon), plan));
    fs::remove(journal::record_for(canon));

    auto told = anonymize::recover(root);
    ASSERT_TRUE(told) << told.error().chain();
    ASSERT_EQ(told->size(), 1u);
    EXPECT_NE(told->front().find("it was completed"), std::string::npos) << told->front();
    const auto left = dirwalk::files(root);
    ASSERT_TRUE(left);
    std::map<fs::path, std::string> after;
    for (const auto& f : *left) after[fs::canonical(f)] = fsio::read_all(f).value_or("");
    EXPECT_EQ(after, before);
    // The next in-place run finds every file done and rewrites none.
    auto again = anonymize::scan(root, progress);
    ASSERT_TRUE(again);
    params.replacements = anonymize::rows_of(*again);
    auto n = anonymize::apply(*again, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(*n, originals->size());
    for (const auto& [path, text] : before) EXPECT_EQ(fsio::read_all(path).value_or(""), text) << path;
    EXPECT_FALSE(fs::exists(journal::path_for(canon)));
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
    fs::create_symlink(tmp / "elsewhere", tmp / "out2" / "CT_1");  // the copy's series folder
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

// Kept on request, a private text of an implicit-VR file (read as bytes of an unknown kind) loses
// the patient's names as every other text does, in any case.
TEST(AnonymizeApply, KeptPrivateTextsOfImplicitFilesLoseTheName) {
    TempDir tmp;
    fs::create_directories(tmp / "in");
    {
        DcmFileFormat ff;
        DcmDataset& ds = *ff.getDataset();
        ds.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
        ds.putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.2.1143.1");
        ds.putAndInsertString(DCM_Modality, "CT");
        ds.putAndInsertString(DCM_PatientName, "KOWALCZYK^JAN");
        ds.putAndInsertString(DCM_PatientID, "PID482913");
        ds.putAndInsertString(DcmTag(0x0011, 0x0010, EVR_LO), "ACME 1.0");
        ds.putAndInsertString(DcmTag(0x0011, 0x1010, EVR_LO), "seen by Kowalczyk PID482913");
        ASSERT_TRUE(ff.saveFile((tmp / "in" / "a.dcm").c_str(), EXS_LittleEndianImplicit).good());
    }
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.out_folder = tmp / "out";
    params.remove_private = false;
    ASSERT_TRUE(anonymize::apply(*sc, params, progress));
    const auto copies = dirwalk::files(tmp / "out");
    ASSERT_TRUE(copies);
    ASSERT_EQ(copies->size(), 1u);
    auto back = testing::load(copies->front());
    ASSERT_TRUE(back);
    DcmElement* el = nullptr;
    ASSERT_TRUE(back->getDataset()->findAndGetElement(DcmTagKey(0x0011, 0x1010), el).good());
    Uint8* bytes = nullptr;
    ASSERT_TRUE(el->getUint8Array(bytes).good());
    const std::string kept(reinterpret_cast<const char*>(bytes), el->getLength());
    EXPECT_EQ(std::string(text::trim(kept)), "seen by") << kept;
}

// Two patients in one folder: each copy takes its own patient's alias, the one a folder of that
// patient alone would give, and the scan says so.
TEST(AnonymizeApply, SeveralPatientsInOneFolderGetOneAliasEach) {
    TempDir tmp;
    fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
    const auto sources = dirwalk::files(tmp / "in");
    ASSERT_TRUE(sources);
    for (const auto& f : *sources) {
        auto ff = testing::load(f);
        if (!ff || testing::str(*ff->getDataset(), DCM_Modality) != "RTSTRUCT") continue;
        ff->getDataset()->putAndInsertString(DCM_PatientID, "OTHER002");
        ASSERT_TRUE(ff->saveFile(f.c_str()).good());
    }
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress, {}, anonymize::kKeepForApply);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    EXPECT_TRUE(std::any_of(sc->notes.begin(), sc->notes.end(), [](const std::string& n) {
        return n.starts_with("2 distinct patients in this folder - each receives an alias of its own");
    })) << fmt::format("{}", fmt::join(sc->notes, "\n"));
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    params.out_folder = tmp / "out";
    ASSERT_TRUE(anonymize::apply(*sc, params, progress));
    std::map<std::string, std::set<std::string>> aliases;  // by modality
    const auto copies = dirwalk::files(tmp / "out");
    ASSERT_TRUE(copies);
    for (const auto& f : *copies) {
        auto ff = testing::load(f);
        ASSERT_TRUE(ff) << f;
        DcmDataset& ds = *ff->getDataset();
        EXPECT_EQ(testing::str(ds, DCM_PatientName), testing::str(ds, DCM_PatientID)) << f;
        aliases[testing::str(ds, DCM_Modality)].insert(testing::str(ds, DCM_PatientID));
    }
    EXPECT_EQ(aliases["RTSTRUCT"], std::set<std::string>{anonymize::patient_alias({"OTHER002"})});
    EXPECT_EQ(aliases["CT"], std::set<std::string>{anonymize::patient_alias({"RTTEST001"})});
}

// In place, folders named after the patient are renamed without the name and ID as their files
// are renamed; a folder that holds nothing else then goes, and no path below the root names him.
TEST(AnonymizeApply, InPlaceRenamesIdentifyingFolders) {
    TempDir tmp;
    const fs::path inner = tmp / "in" / "Phantom RT RTTEST001 scans" / "CT_rttest001";
    fs::create_directories(inner.parent_path());
    fs::copy(testing::phantom(), inner, fs::copy_options::recursive);
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress, {}, anonymize::kKeepForApply);
    ASSERT_TRUE(sc) << testing::error_text(sc);
    anonymize::ApplyParams params;
    params.replacements = anonymize::rows_of(*sc);
    auto n = anonymize::apply(*sc, params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(*n, 47u);
    std::size_t dicom = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "in")) {
        const std::string rel = text::lower(text::lossy_utf8(e.path().lexically_relative(tmp / "in")));
        EXPECT_EQ(rel.find("phantom"), std::string::npos) << rel;
        EXPECT_EQ(rel.find("rttest001"), std::string::npos) << rel;
        if (e.is_regular_file() && e.path().extension() == ".dcm") ++dicom;
    }
    EXPECT_EQ(dicom, 47u);
    EXPECT_TRUE(fs::is_directory(tmp / "in" / "scans" / "CT")) << "the folders keep what is not the patient's";
}

// A text loses the patient's name in whatever form it is written: any case, composed or
// decomposed, umlauts written out or left off, full-width letters, parts glued; other words stay.
TEST(AnonymizeProfile, TextsLoseTheNameInEveryForm) {
    const std::vector<std::string> mueller{"M\xc3\xbcller^J\xc3\xbcrgen", "PID482913"};
    const std::vector<std::string> zhukov{"\xd0\x96\xd0\xa3\xd0\x9a\xd0\x9e\xd0\x92^\xd0\xae\xd1\x80\xd0\xb8\xd0\xb9",
                                          "PID482913"};  // ЖУКОВ^Юрий
    const std::vector<std::string> ignatiev{
        "\xd0\x98\xd0\xb3\xd0\xbd\xd0\xb0\xd1\x82\xd1\x8c\xd0\xb5\xd0\xb2"};  // Игнатьев
    struct Case {
        const std::vector<std::string>& name;
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {mueller, "GTV_M\xc3\x9cLLER", "GTV_"},
        {mueller, "gtv_mu\xcc\x88ller", "gtv_"},
        {mueller, "PTV Mueller", "PTV"},
        {mueller, "PTV Muller", "PTV"},
        {mueller, "GTV_\xef\xbc\xad\xc3\x9c\xef\xbc\xac\xef\xbc\xac\xef\xbc\xa5\xef\xbc\xb2", "GTV_"},  // full width
        {mueller, "JuergenMueller boost", "boost"},
        {mueller, "Lung PID482913", "Lung"},
        {mueller, "Muellerstrasse phantom", "Muellerstrasse phantom"},  // not the name as a word
        {mueller, "Lung_L", "Lung_L"},
        // A Cyrillic name in the Latin letters of the common transliterations.
        {zhukov, "GTV_\xd0\x96\xd1\x83\xd0\xba\xd0\xbe\xd0\xb2", "GTV_"},  // Жуков
        {zhukov, "GTV_Zhukov", "GTV_"},
        {zhukov, "PTV ZUKOV", "PTV"},
        {zhukov, "Yuriy_CTV", "_CTV"},
        {zhukov, "\xc5\xbdukov boost", "boost"},  // Žukov
        {zhukov, "Zhukovsky phantom", "Zhukovsky phantom"},
        {ignatiev, "CT Ignatev", "CT"},
        {ignatiev, "CT Ignatyev", "CT"},
        {ignatiev, "CT Ignatiev", "CT"},
        {zhukov, "Yuri_CTV", "_CTV"},
        {zhukov, "PTV IURII", "PTV"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(anonymize::scrub_words(c.text, anonymize::identity_words(c.name)), c.want) << c.text;
}

// Every UID but the standard's own (under 1.2.840.10008) is renewable: instance UIDs rooted at a
// maker's arc under 1.2.840 (1.2.840.113619…) are renewed like any other.
TEST(AnonymizeApply, VendorRootedUidsAreRenewable) {
    auto ds = dicom_export::new_dataset();
    dicom_export::put_str(*ds, DCM_SOPClassUID, dicom_export::Vr::UI, "1.2.840.10008.5.1.4.1.1.2");
    dicom_export::put_str(*ds, DCM_SOPInstanceUID, dicom_export::Vr::UI, "1.2.840.113619.2.55.3.604688119.1");
    dicom_export::put_str(*ds, DCM_SeriesInstanceUID, dicom_export::Vr::UI, "1.2.840.1136.7");
    std::unordered_set<std::string> uids;
    std::size_t private_count = 0;
    anonymize::walk_stats(*ds, uids, private_count);
    EXPECT_EQ(uids, (std::unordered_set<std::string>{"1.2.840.113619.2.55.3.604688119.1", "1.2.840.1136.7"}));
}

// Private elements go but those of the short safe list, and only when numeric; a creator stays
// only for a block that keeps an element. A table of (creator, element, value representation).
TEST(AnonymizeApply, PrivateElementsGoButTheSafeList) {
    auto ds = dicom_export::new_dataset();
    ds->putAndInsertString(DcmTag(0x0019, 0x0010, EVR_LO), "SIEMENS MR HEADER");
    ds->putAndInsertString(DcmTag(0x0019, 0x100C, EVR_IS), "1000");                  // b-value: kept
    ds->putAndInsertString(DcmTag(0x0019, 0x1010, EVR_LO), "KOWALSKI^JAROSLAW");     // not listed
    ds->putAndInsertString(DcmTag(0x0019, 0x0011, EVR_LO), "SALTED PLANNING");
    ds->putAndInsertString(DcmTag(0x0019, 0x110C, EVR_IS), "1000");                  // wrong creator
    ds->putAndInsertString(DcmTag(0x2005, 0x0010, EVR_LO), "Philips MR Imaging DD 001");
    ds->putAndInsertString(DcmTag(0x2005, 0x100E, EVR_LO), "Mueller");               // listed, not numeric
    DcmItem* nested = nullptr;
    ds->findOrCreateSequenceItem(DCM_ReferencedImageSequence, nested, -2);
    ASSERT_NE(nested, nullptr);
    nested->putAndInsertString(DcmTag(0x0043, 0x0010, EVR_LO), "GEMS_PARM_01");
    nested->putAndInsertString(DcmTag(0x0043, 0x1039, EVR_IS), "800");                // kept at depth
    nested->putAndInsertString(DcmTag(0x0043, 0x1040, EVR_LT), "J\u00fcrgen");
    anonymize::transform(*ds, true, false, {});
    struct Case {
        DcmItem* item;
        DcmTagKey tag;
        bool kept;
    };
    const std::vector<Case> cases = {
        {ds.get(), {0x0019, 0x0010}, true},  {ds.get(), {0x0019, 0x100C}, true},  {ds.get(), {0x0019, 0x1010}, false},
        {ds.get(), {0x0019, 0x0011}, false}, {ds.get(), {0x0019, 0x110C}, false}, {ds.get(), {0x2005, 0x0010}, false},
        {ds.get(), {0x2005, 0x100E}, false}, {nested, {0x0043, 0x0010}, true},    {nested, {0x0043, 0x1039}, true},
        {nested, {0x0043, 0x1040}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.item->tagExists(c.tag), c.kept) << DcmTag(c.tag).toString().c_str();
}

// A UID carrying six or more digits of an identifier is renewed even when UIDs are kept, alike in
// every file (a reference stays whole); other UIDs stay. The report counts them.
TEST(AnonymizeApply, UidsCarryingAnIdentifierAreRenewedWhenUidsAreKept) {
    EXPECT_TRUE(anonymize::uid_embeds("1.2.826.0.1.7731902.1", {"MRN7731902"}));
    EXPECT_FALSE(anonymize::uid_embeds("1.2.826.0.1.773190.1", {"MRN7731902"}));
    EXPECT_FALSE(anonymize::uid_embeds("1.2.840.10008.7731902", {"MRN7731902"}));
    EXPECT_FALSE(anonymize::uid_embeds("1.2.826.0.1.12345.1", {"12345"}));  // too short to tell
    EXPECT_TRUE(anonymize::uid_embeds("1.2.826.0.1.482913.7", {"482913"}));  // six digits: the whole ID
    EXPECT_TRUE(anonymize::uid_embeds("1.2.826.0.1.5482913", {"P482913"}));

    TempDir tmp;
    fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
    const std::string series = "1.2.826.0.1.7731902.5";
    std::string kept_study;
    std::size_t cts = 0;
    const auto sources = dirwalk::files(tmp / "in");
    ASSERT_TRUE(sources);
    for (const auto& f : *sources) {
        auto ff = testing::load(f);
        if (!ff) continue;
        DcmDataset& ds = *ff->getDataset();
        if (testing::str(ds, DCM_Modality) != "CT") continue;
        ++cts;
        kept_study = testing::str(ds, DCM_StudyInstanceUID);
        ds.putAndInsertString(DCM_SeriesInstanceUID, series.c_str());
        ASSERT_TRUE(ff->saveFile(f.c_str()).good());
    }
    ASSERT_GT(cts, 1u);
    progress::Progress progress;
    anonymize::ApplyParams params;
    params.out_folder = tmp / "out";
    params.remap_uids = false;
    params.uid_identifiers = {"MRN7731902"};
    anonymize::ApplyReport report;
    params.report = &report;
    auto n = anonymize::apply(*sources, tmp / "in", params, progress);
    ASSERT_TRUE(n) << testing::error_text(n);
    EXPECT_EQ(report.embedding_uids, std::vector<std::string>{series});
    std::set<std::string> renewed;
    const auto copies = dirwalk::files(tmp / "out");
    ASSERT_TRUE(copies);
    for (const auto& f : *copies) {
        auto ff = testing::load(f);
        if (!ff) continue;
        DcmDataset& ds = *ff->getDataset();
        if (testing::str(ds, DCM_Modality) != "CT") continue;
        renewed.insert(testing::str(ds, DCM_SeriesInstanceUID));
        EXPECT_EQ(testing::str(ds, DCM_StudyInstanceUID), kept_study);
    }
    ASSERT_EQ(renewed.size(), 1u);
    EXPECT_EQ(renewed.begin()->find("7731902"), std::string::npos) << *renewed.begin();
    EXPECT_TRUE(renewed.begin()->starts_with("2.25.")) << *renewed.begin();
}

// ---- long sequences --------------------------------------------------------------------------------

double seconds_of(const std::function<void()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The phantom's structure set with its first ROI drawn in `contours` contours.
fs::path long_structure_set(const fs::path& dir, std::size_t contours) {
    auto ff = testing::load(testing::phantom() / "RS_synth.dcm");
    DcmItem& roi = testing::at(*ff->getDataset(), DCM_ROIContourSequence);
    DcmSequenceOfItems* seq = testing::seq(roi, DCM_ContourSequence);
    EXPECT_NE(seq, nullptr);
    const DcmItem first(*seq->getItem(0));
    for (std::size_t k = seq->card(); k < contours; ++k) seq->insert(new DcmItem(first));
    fs::create_directories(dir);
    const fs::path out = dir / "RS_long.dcm";
    EXPECT_TRUE(ff->saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
    return out;
}

// A slice of the phantom with a private sequence of `items` empty items.
fs::path long_private_sequence(const fs::path& dir, std::size_t items) {
    auto ff = testing::load(testing::phantom() / "CT_000.dcm");
    DcmDataset& ds = *ff->getDataset();
    ds.putAndInsertString(DcmTagKey(0x0009, 0x0010), "QRV TEST");
    auto* sq = new DcmSequenceOfItems(DcmTag(0x0009, 0x1010, EVR_SQ));
    for (std::size_t k = 0; k < items; ++k) sq->insert(new DcmItem());
    EXPECT_TRUE(ds.insert(sq, true).good());
    fs::create_directories(dir);
    const fs::path out = dir / "CT_private.dcm";
    EXPECT_TRUE(ff->saveFile(out.c_str(), EXS_LittleEndianExplicit).good());
    return out;
}

// Sequences of many items are scanned and anonymised, as the server and the driver do it, within
// twice the time to load them: every walk goes from item to item, never by index, and no file is
// read more often than needed (the scan keeps what the writer needs). The constant is the fixed
// cost of a run (folders, temporaries, renames) and grows under a sanitizer.
TEST(AnonymizeLongSequences, LinearInTheItemCount) {
    TempDir tmp;
    const fs::path rs = long_structure_set(tmp / "rs", 40'000);
    const fs::path ct = long_private_sequence(tmp / "ct", 100'000);
    struct Case {
        fs::path file;
        bool keep_private;
    };
    for (const Case& c : {Case{rs, false}, Case{ct, true}}) {
        // Timings on a busy machine wander: the best of three runs is judged (a walk gone
        // quadratic misses the bound in every one).
        double best_excess = 1e9;
        for (int attempt = 0; attempt < 3 && best_excess > 0.0; ++attempt) {
            double load = 0.0;
            if (c.file == rs)
                load = seconds_of([&] { ASSERT_TRUE(rtstruct::load(c.file)); });
            else
                load = seconds_of([&] { ASSERT_TRUE(dicomfile::open(c.file)); });
            progress::Progress progress;
            Result<anonymize::ScanResult> sc = fail("not run");
            const double scan =
                seconds_of([&] { sc = anonymize::scan(c.file.parent_path(), progress, {}, anonymize::kKeepForApply); });
            ASSERT_TRUE(sc) << testing::error_text(sc);
            anonymize::ApplyParams params;
            params.replacements = anonymize::rows_of(*sc);
            params.remove_private = !c.keep_private;
            params.out_folder = tmp / fmt::format("out_{}_{}", c.file.stem().string(), attempt);
            Result<std::size_t> n = fail("not run");
            const double write = seconds_of([&] { n = anonymize::apply(*sc, params, progress); });
            ASSERT_TRUE(n) << testing::error_text(n);
            EXPECT_EQ(*n, 1u);
            std::printf("%s: load %.3f s, scan %.3f s, anonymise %.3f s\n", c.file.filename().c_str(), load, scan,
                        write);
            best_excess = std::min(best_excess, scan + write - (2.0 * load + testing::budget(0.25)));
        }
        EXPECT_LE(best_excess, 0.0) << c.file << ": scan and anonymisation took longer than twice the load";
    }
}

// A cancel while a file of many items is read or written stops the run within a second (more
// under a sanitizer), and nothing is written: through the call on a list of files, which reads
// the file again (the cancel comes while it is read), and on a scan that kept the data set (as
// the server and the driver call it). A run that ended before the canceller thread got to send its
// cancel (a busy machine may keep that thread waiting) proves nothing and is made again.
TEST(AnonymizeLongSequences, ACancelStopsWithinASecondAndWritesNothing) {
    TempDir tmp;
    const fs::path ct = long_private_sequence(tmp / "ct", 400'000);
    for (const bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "the scan's data set" : "the files read again");
        bool stopped = false;
        for (int attempt = 0; attempt < 3 && !stopped; ++attempt) {
            progress::Progress progress;
            // The file's items take more than the scan keeps by default: a budget that holds them.
            auto sc = anonymize::scan(ct.parent_path(), progress, {}, kept ? std::size_t{1} << 30 : 0);
            ASSERT_TRUE(sc) << testing::error_text(sc);
            anonymize::ApplyParams params;
            params.replacements = anonymize::rows_of(*sc);
            params.remove_private = false;
            const fs::path out = tmp / fmt::format("out_{}_{}", kept, attempt);
            params.out_folder = out;
            std::atomic<bool> stop_seen{false};
            std::chrono::steady_clock::time_point cancelled_at;
            std::thread canceller([&] {
                while (!progress.get().starts_with("Anonymizing") && !stop_seen.load()) std::this_thread::yield();
                cancelled_at = std::chrono::steady_clock::now();
                progress.cancel();
            });
            auto n = kept ? anonymize::apply(*sc, params, progress)
                          : anonymize::apply(sc->files, sc->root, params, progress);
            const auto returned = std::chrono::steady_clock::now();
            stop_seen = true;
            canceller.join();
            if (n) {
                std::printf("the run ended before the cancel (attempt %d)\n", attempt + 1);
                fs::remove_all(out);
                continue;
            }
            stopped = true;
            EXPECT_TRUE(is_cancelled(n.error())) << testing::error_text(n);
            EXPECT_LT(std::chrono::duration<double>(returned - cancelled_at).count(), testing::budget(1.0));
            // No copy, no temporary, and not the folders the run made for them.
            EXPECT_FALSE(fs::exists(out));
            EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), {}), 1) << "only the source folder";
        }
        EXPECT_TRUE(stopped) << "every run ended before its cancel";
    }
}

}  // namespace
}  // namespace qrv

namespace qrv {
namespace {

// The folder's lock is exclusive: while a run holds it (here another thread, which takes it as
// another process would), a second in-place run and a copy are refused naming the holder, and
// nothing is written; once it is given back, each goes through.
TEST(AnonymizeLock, AHeldFolderRefusesEveryOtherRunByItsHolder) {
    TempDir tmp;
    fs::copy(testing::phantom(), tmp / "in", fs::copy_options::recursive);
    progress::Progress progress;
    auto sc = anonymize::scan(tmp / "in", progress);
    ASSERT_TRUE(sc) << testing::error_text(sc);

    std::promise<void> held;
    std::promise<void> release;
    std::string holder_error;
    std::thread holder([&, go = release.get_future()] {
        auto lock = anonymize::InPlaceLock::take(tmp / "in");
        if (!lock) holder_error = testing::error_text(lock);
        held.set_value();
        go.wait();
    });
    held.get_future().wait();
    const std::string by = fmt::format("is being anonymised in place by another run (process {} (", ::getpid());
    const auto refused = [&](const std::string& what) { EXPECT_NE(what.find(by), std::string::npos) << what; };
    auto again = anonymize::InPlaceLock::take(tmp / "in");
    anonymize::ApplyParams copy;
    copy.replacements = anonymize::rows_of(*sc);
    copy.out_folder = tmp / "out";
    auto copied = anonymize::apply(sc->files, sc->root, copy, progress);
    anonymize::ApplyParams in_place;
    in_place.replacements = anonymize::rows_of(*sc);
    auto rewritten = anonymize::apply(sc->files, sc->root, in_place, progress);
    release.set_value();
    holder.join();
    ASSERT_EQ(holder_error, "");
    ASSERT_FALSE(again);
    refused(testing::error_text(again));
    ASSERT_FALSE(copied);
    refused(testing::error_text(copied));
    EXPECT_FALSE(fs::exists(tmp / "out") && !fs::is_empty(tmp / "out"));
    ASSERT_FALSE(rewritten);
    refused(testing::error_text(rewritten));
    EXPECT_TRUE(fs::exists(tmp / "in" / "CT_000.dcm"));  // not renamed: nothing was rewritten

    auto now = anonymize::apply(sc->files, sc->root, copy, progress);
    ASSERT_TRUE(now) << testing::error_text(now);
    EXPECT_EQ(*now, sc->files.size());
}

// The folder holding the lock file swapped for another while the lock is held (a root renamed
// away and a real folder put in its place): the lock file is removed from the folder it was made
// in, and nothing is made or left in the one now under that name.
TEST(AnonymizeLock, AParentSwappedWhileHeldKeepsItsLockFileToItself) {
    TempDir tmp;
    fs::create_directories(tmp / "root" / "study");
    fs::create_directories(tmp / "other" / "study");
    const std::string lock_name = ".study.quorvia-anonymize-lock";
    {
        auto lock = anonymize::InPlaceLock::take(tmp / "root" / "study");
        ASSERT_TRUE(lock) << testing::error_text(lock);
        ASSERT_TRUE(fs::exists(tmp / "root" / lock_name));
        fs::rename(tmp / "root", tmp / "away");
        fs::rename(tmp / "other", tmp / "root");
    }
    EXPECT_FALSE(fs::exists(tmp / "away" / lock_name));
    EXPECT_FALSE(fs::exists(tmp / "root" / lock_name));
    EXPECT_TRUE(fs::is_directory(tmp / "root" / "study"));
}

// A path field of the journal keeps its tabs, line feeds and backslashes through a write and a
// read: an escaped tab read back as a "t" would name another file.
TEST(AnonymizeJournal, EscapedFieldsReadBackAsWritten) {
    TempDir tmp;
    namespace journal = anonymize::journal;
    journal::Journal j;
    j.state = journal::State::Finished;
    const fs::path odd = tmp / "a\tb\\c\nd t" / "x\t.dcm";
    j.entries.push_back({odd, tmp / "tmp\t1", tmp / "target\\\t"});
    j.done.push_back({odd, 12, 345});
    const fs::path at = tmp / "journal";
    ASSERT_TRUE(journal::write(at, j));
    const auto back = journal::read(at);
    ASSERT_TRUE(back) << testing::error_text(back);
    ASSERT_TRUE(back->has_value());
    ASSERT_EQ((*back)->entries.size(), 1u);
    EXPECT_EQ((*back)->entries[0].source, odd);
    EXPECT_EQ((*back)->entries[0].temp, tmp / "tmp\t1");
    EXPECT_EQ((*back)->entries[0].target, tmp / "target\\\t");
    ASSERT_EQ((*back)->done.size(), 1u);
    EXPECT_EQ((*back)->done[0].path, odd);
    EXPECT_EQ((*back)->done[0].size, 12u);
}

}  // namespace
}  // namespace qrv
