// The export tool as a client sees it through Core::call_public: the folders it writes, the
// DICOM in them (checked with dciodvfy and read back), the UID modes and the selection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "export/anonymize.hpp"
#include "export/export.hpp"
#include "mcp/phi.hpp"
#include "support/mcp_fixture.hpp"
#include "support/paths.hpp"

namespace qrv::mcp::tools {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::call;
using qrv::testing::TempDir;

struct Roots {
    TempDir dir;
    fs::path base = fs::canonical(dir.path());
    config::Config config(config::PhiPolicy policy, bool output = true) const {
        config::Config c;
        c.roots = {base / "r1"};
        if (output) c.output_dir = base / "out";
        c.phi_policy = policy;
        return c;
    }
};

// The one session folder under the configured output folder.
fs::path session_dir(const Roots& roots) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(roots.base / "out")) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found[0];
}

std::vector<fs::path> files_in(const fs::path& dir) { return qrv::testing::files_below(dir); }

// Every instance UID value (VR UI, at any depth) of a file; the standard's own UIDs (classes,
// transfer syntaxes) are left out.
void collect_uids(const fs::path& file, std::set<std::string>& out) {
    auto ff = qrv::testing::load(file);
    ASSERT_TRUE(ff) << file;
    DcmStack stack;
    while (ff->getDataset()->nextObject(stack, OFTrue).good()) {
        auto* obj = stack.top();
        if (obj->ident() != EVR_UI) continue;
        OFString v;
        if (static_cast<DcmElement*>(obj)->getOFStringArray(v).bad()) continue;
        std::string s = v.c_str();
        std::size_t start = 0;
        while (start <= s.size()) {
            std::size_t end = s.find('\\', start);
            if (end == std::string::npos) end = s.size();
            std::string one = s.substr(start, end - start);
            if (!one.empty() && !one.starts_with("1.2.840.10008.")) out.insert(one);
            start = end + 1;
        }
    }
}

bool anon_alias(const std::string& s) {
    if (s.size() != 11 || !s.starts_with("anon_")) return false;
    return std::all_of(s.begin() + 5, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

TEST(McpExport, RedactedPhantomWritesValidDicomUnderTheAlias) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);

    const auto first = call(core, "export", {{"dataset", "ds1"}, {"include_images", true}});
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.result["folder"], "output/session/ds1-export");
    EXPECT_EQ(first.result["format"], "SEG");
    EXPECT_EQ(first.result["uid_mode"], "keep");
    EXPECT_EQ(first.result["dataset"], "ds1");
    EXPECT_EQ(first.result["identifiers"],
              "written as the anonymiser writes its copies (qrv-dev anonymize --keep-uids): identifying tags "
              "aliased or emptied, dates set to 20000101 and times to 000000, the de-identification profile's "
              "attributes removed or emptied, every person name emptied, the patient's names taken out of "
              "descriptions, labels, ROI names and texts, private elements removed but 0 on the safe list, each "
              "file marked as de-identified; the objects the export made put through the same rule (policy "
              "redact)");
    EXPECT_EQ(first.result["uids_renewed_for_identifiers"], 0);
    EXPECT_EQ(first.result["kept"], json::parse(R"x(["the study, series and instance UIDs (uid_mode keep)"])x"));
    EXPECT_TRUE(first.result["warnings"].is_array());
    const fs::path out = session_dir(roots) / "ds1-export";
    const auto written = files_in(out);
    // The same check that opening runs finds nothing in what was written: the birth date and the
    // accession number the copied images carried are gone too.
    const phi::PhiVerdict verdict = phi::classify(written);
    EXPECT_TRUE(verdict.tags.empty()) << verdict.describe();
    EXPECT_EQ(verdict.files, written.size());
    EXPECT_EQ(first.result["files"], written.size());
    EXPECT_GE(written.size(), 42u);  // 40 images, the segmentation, the dose (and the plan)
    for (const auto& f : written) {
        auto ff = qrv::testing::load(f);
        ASSERT_TRUE(ff) << f;
        // A dose is checked without its 32-bit pixel data, which the checker cannot read.
        const bool dose = qrv::testing::str(*ff->getDataset(), DCM_Modality) == "RTDOSE";
        auto errors =
            qrv::testing::dciodvfy_lines(dose ? qrv::testing::pixelless_copy(f, roots.base / "pixelless") : f, "Error");
        if (dose) std::erase_if(errors, qrv::testing::pixelless_artifact);
        EXPECT_TRUE(errors.empty()) << f << "\n" << fmt::format("{}", fmt::join(errors, "\n"));
        EXPECT_TRUE(anon_alias(qrv::testing::str(*ff->getDataset(), DCM_PatientName)))
            << f << ": " << qrv::testing::str(*ff->getDataset(), DCM_PatientName);
    }
    // pydicom reads the alias too.
    const auto py = qrv::testing::run_command(
        "/usr/bin/python3 -c \"import pydicom,sys; print(pydicom.dcmread(sys.argv[1]).PatientName)\" " +
        qrv::testing::quoted(written.front()));
    ASSERT_EQ(py.status, 0) << py.output;
    EXPECT_TRUE(py.output.starts_with("anon_")) << py.output;

    const auto second = call(core, "export", {{"dataset", "ds1"}});
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.result["folder"], "output/session/ds1-export-2");
    EXPECT_TRUE(fs::is_directory(session_dir(roots) / "ds1-export-2"));

    const auto named = call(core, "export", {{"dataset", "ds1"}, {"folder", "my export/1"}, {"format", "rtstruct"}});
    ASSERT_TRUE(named.ok) << named.error;
    EXPECT_EQ(named.result["folder"], "output/session/my_export_1");
    EXPECT_EQ(named.result["format"], "RTSTRUCT");

    // Nothing identifying or real in what the client received.
    for (const auto* r : {&first.result, &second.result, &named.result})
        for (const std::string& banned : {std::string("PHANTOM"), std::string("RTTEST001"), roots.base.string()})
            EXPECT_EQ(r->dump().find(banned), std::string::npos) << banned << " in " << r->dump();
}

// An object the load could not hold in memory is not in the export: the result says it is partial
// and names what it left out; a complete export carries neither.
TEST(McpExport, AnObjectLeftOutForLackOfMemoryMarksTheResultPartial) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Allow));
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    const auto whole = call(core, "export", {{"dataset", "ds1"}});
    ASSERT_TRUE(whole.ok) << whole.error;
    EXPECT_FALSE(whole.result.contains("partial")) << whole.result.dump();
    EXPECT_FALSE(whole.result.contains("not_written")) << whole.result.dump();

    auto ds = core.session().dataset_mut("ds1");
    ASSERT_TRUE(ds);
    (*ds)->study.failed_objects.push_back(
        {roots.base / "r1" / "study" / "RD_big.dcm", "RTDOSE", "RD_big.dcm", "not enough memory to read RD_big.dcm"});
    const auto cut = call(core, "export", {{"dataset", "ds1"}});
    ASSERT_TRUE(cut.ok) << cut.error;
    EXPECT_EQ(cut.result["partial"], true) << cut.result.dump();
    EXPECT_EQ(cut.result["not_written"], json::array({"RTDOSE RD_big.dcm"})) << cut.result.dump();
}

// A call writes in a marked staging folder that takes its final name when complete: what a run
// cut short left (a marked folder no run holds) is removed by the next export or anonymisation,
// which says so without naming it; a user's folder of the same form but unmarked stays.
TEST(McpExport, WhatAKilledRunLeftIsRemovedByTheNext) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    const auto first = call(core, "export", {{"dataset", "ds1"}});
    ASSERT_TRUE(first.ok) << first.error;
    const fs::path out = session_dir(roots);
    const auto left_by_a_killed_run = [&](const std::string& name) {
        // A staging folder whose run is gone: its lock goes with the run, the folder stays.
        auto staged = export_::Staging::begin(out / name);
        EXPECT_TRUE(staged) << fmt::format("{:#}", staged.error());
        if (!staged) return fs::path();
        std::ofstream(staged->dir() / "CT_1.dcm") << "half a file";
        return staged->dir();
    };
    const fs::path user = out / ".mine.export.tmp-1-1";
    fs::create_directories(user);
    std::ofstream(user / "keep.txt") << "a user's own folder";
    for (const auto& [tool, args] :
         {std::pair{"export", json{{"dataset", "ds1"}}}, std::pair{"anonymize", json{{"path", "root1/study"}}}}) {
        SCOPED_TRACE(tool);
        const fs::path stale = left_by_a_killed_run("PHANTOM-export");
        ASSERT_TRUE(fs::is_directory(stale));
        const auto r = call(core, tool, args);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_NE(r.result["warnings"].dump().find("removed 1 unfinished folder(s)"), std::string::npos)
            << r.result.dump();
        EXPECT_EQ(r.result.dump().find("PHANTOM"), std::string::npos) << r.result.dump();
        EXPECT_TRUE(fs::exists(user / "keep.txt"));
        // Nothing of the call itself is left beside its folder.
        for (const auto& e : fs::directory_iterator(out))
            EXPECT_TRUE(!e.path().filename().string().starts_with(".") || e.path() == user) << e.path();
    }
}

// Under the redacting policy a description loses the patient's name as the anonymiser takes it
// out (every part, whatever its case), brackets of its own kept: the file holds what a copy of the
// anonymiser holds, not the redactor's marker.
TEST(McpExport, RedactedDescriptionsLoseTheNameAsTheAnonymiserTakesItOut) {
    Roots roots;
    const fs::path study = roots.base / "r1" / "study";
    qrv::testing::copy_phantom(study);
    std::string cts;
    for (const auto& f : files_in(study))
        if (auto ff = qrv::testing::load(f); ff && qrv::testing::str(*ff->getDataset(), DCM_Modality) == "CT")
            cts += " " + qrv::testing::quoted(f);
    const auto mod = qrv::testing::run_command(
        "dcmodify -nb -m \"(0008,103e)=PHANTOM follow-up rt\" -m \"(0008,1030)=rt [x] PHANTOM plan\"" + cts + " 2>&1");
    ASSERT_EQ(mod.status, 0) << mod.output;
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    const auto r = call(core, "export", {{"dataset", "ds1"}, {"include_images", true}});
    ASSERT_TRUE(r.ok) << r.error;
    std::size_t seen = 0;
    for (const auto& f : files_in(session_dir(roots) / "ds1-export")) {
        auto ff = qrv::testing::load(f);
        ASSERT_TRUE(ff) << f;
        DcmDataset& ds = *ff->getDataset();
        if (qrv::testing::str(ds, DCM_Modality) != "CT") continue;
        ++seen;
        EXPECT_EQ(qrv::testing::str(ds, DCM_SeriesDescription), "follow-up") << f;
        EXPECT_EQ(qrv::testing::str(ds, DCM_StudyDescription), "[x] plan") << f;
    }
    EXPECT_GT(seen, 0u);
}

TEST(McpExport, NewUidsShareNothingWithTheSource) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    const auto kept = call(core, "export", {{"dataset", "ds1"}, {"include_images", true}, {"folder", "kept"}});
    const auto fresh =
        call(core, "export", {{"dataset", "ds1"}, {"include_images", true}, {"uid_mode", "new"}, {"folder", "fresh"}});
    ASSERT_TRUE(kept.ok) << kept.error;
    ASSERT_TRUE(fresh.ok) << fresh.error;
    EXPECT_EQ(fresh.result["uid_mode"], "new");

    std::set<std::string> source, kept_uids, fresh_uids;
    for (const auto& f : files_in(roots.base / "r1" / "study")) collect_uids(f, source);
    for (const auto& f : files_in(session_dir(roots) / "kept")) collect_uids(f, kept_uids);
    for (const auto& f : files_in(session_dir(roots) / "fresh")) collect_uids(f, fresh_uids);
    ASSERT_FALSE(source.empty());
    ASSERT_FALSE(fresh_uids.empty());
    std::vector<std::string> shared;
    std::set_intersection(source.begin(), source.end(), fresh_uids.begin(), fresh_uids.end(),
                          std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << fmt::format("{}", fmt::join(shared, ", "));
    // Keeping them does keep them: the images' instance UIDs are the source's.
    std::vector<std::string> kept_shared;
    std::set_intersection(source.begin(), source.end(), kept_uids.begin(), kept_uids.end(),
                          std::back_inserter(kept_shared));
    EXPECT_GE(kept_shared.size(), 40u);
}

// The output folder is a redaction root of its own: a failure to make the session's folder in it
// names it by its label, never by where it lies.
TEST(McpExport, AnOutputFolderThatCannotBeWrittenIsNamedByItsLabel) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    std::ofstream(roots.base / "out") << "a file where the folder should be";
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    const auto r = call(core, "export", {{"dataset", "ds1"}});
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("create output"), std::string::npos) << r.error;
    EXPECT_EQ(r.error.find(roots.base.string()), std::string::npos) << r.error;
}

TEST(McpExport, RefusalsAndSelection) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    {
        // Without an output folder the refusal comes before the dataset lookup.
        Core none = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact, false));
        EXPECT_EQ(call(none, "export", {{"dataset", "ds9"}}).error,
                  "no output_dir is configured in mcp.toml; nothing can be written");
    }
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Allow));
    EXPECT_EQ(call(core, "export", {{"dataset", "ds9"}}).error, "no open dataset 'ds9'");
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);

    struct Case {
        json args;
        std::string error;
    };
    const std::vector<Case> refused = {
        {{{"dataset", "ds1"}, {"format", "SEG"}}, "format must be seg or rtstruct (got 'SEG')"},
        {{{"dataset", "ds1"}, {"format", "RTSTRUCT"}, {"uid_mode", "fresh"}},
         "format must be seg or rtstruct (got 'RTSTRUCT')"},
        {{{"dataset", "ds1"}, {"uid_mode", "Keep"}}, "uid_mode must be keep or new (got 'Keep')"},
        {{{"dataset", "ds1"}, {"sets_matching", "nosuch"}, {"include_doses", false}, {"include_plans", false}},
         "nothing is selected for export"},
        {{{"dataset", "ds1"},
          {"include_structures", false},
          {"sets_matching", "synth"},
          {"include_doses", false},
          {"include_plans", false}},
         "nothing is selected for export"},
    };
    for (const auto& c : refused) EXPECT_EQ(call(core, "export", c.args).error, c.error) << c.args.dump();

    // Only the structure set, by a case-insensitive part of its label; the study's own identity
    // under the allow policy.
    const auto synth = call(core, "export",
                            {{"dataset", "ds1"},
                             {"sets_matching", "SYNTH"},
                             {"include_doses", false},
                             {"include_plans", false},
                             {"format", "rtstruct"}});
    ASSERT_TRUE(synth.ok) << synth.error;
    EXPECT_EQ(synth.result["files"], 1);
    EXPECT_EQ(synth.result["identifiers"], "the study's own (policy allow)");
    const auto files = files_in(session_dir(roots) / "ds1-export");
    ASSERT_EQ(files.size(), 1u);
    auto ff = qrv::testing::load(files[0]);
    ASSERT_TRUE(ff);
    EXPECT_EQ(qrv::testing::str(*ff->getDataset(), DCM_Modality), "RTSTRUCT");
    EXPECT_EQ(qrv::testing::str(*ff->getDataset(), DCM_StructureSetLabel), "SynthStructs");
    // No folder is left behind by the refusals.
    EXPECT_EQ(std::distance(fs::directory_iterator(session_dir(roots)), fs::directory_iterator()), 1);

    // Under the same policy, a dataset opened without identifying tags is written as loaded.
    ASSERT_TRUE(call(core, "anonymize", {{"path", "root1/study"}}).ok);
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "output/session/anonymized"}}).ok);
    const auto clean = call(core, "export", {{"dataset", "ds2"}});
    ASSERT_TRUE(clean.ok) << clean.error;
    EXPECT_EQ(clean.result["identifiers"], "as loaded (anonymized or aliased)");
}

// The checker's error lines for one file (a dose checked without its 32-bit pixel data, which
// the checker cannot read).
std::set<std::string> checker_errors(const fs::path& file, const fs::path& scratch) {
    const bool dose = qrv::testing::str(*qrv::testing::load(file)->getDataset(), DCM_Modality) == "RTDOSE";
    const fs::path checked = dose ? qrv::testing::pixelless_copy(file, scratch) : file;
    std::set<std::string> out;
    for (auto& line : qrv::testing::dciodvfy_lines(checked, "Error"))
        if (!dose || !qrv::testing::pixelless_artifact(line)) out.insert(line);
    return out;
}

TEST(McpAnonymize, CopyPassesTheGateAndIsMarked) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse));
    const auto done = call(core, "anonymize", {{"path", "root1/study"}});
    ASSERT_TRUE(done.ok) << done.error;
    const json& r = done.result;

    progress::Progress progress;
    const auto scan = anonymize::scan(roots.base / "r1" / "study", progress);
    ASSERT_TRUE(scan);
    json defaults = json::array();
    for (const auto& f : scan->findings)
        if (f.apply) defaults.push_back(f.keyword);
    EXPECT_EQ(r["tags_replaced"], defaults);
    EXPECT_TRUE(std::find(defaults.begin(), defaults.end(), "PatientName") != defaults.end());
    EXPECT_EQ(r["uids_remapped"], scan->uid_count);
    EXPECT_EQ(r["private_elements_removed"], scan->private_count);
    EXPECT_EQ(r["files"], scan->files.size());
    EXPECT_EQ(r["folder"], "output/session/anonymized");
    // The pass names what was checked.
    EXPECT_TRUE(r["note"].get<std::string>().starts_with(
        "open the folder with open_dataset; the copy passed the check open_dataset makes: anonymized ("))
        << r["note"];
    EXPECT_NE(r["note"].get<std::string>().find("every person name at any depth"), std::string::npos) << r["note"];
    EXPECT_EQ(r["left_out"], 0);
    EXPECT_EQ(r["warnings"].size(), scan->notes.size());
    for (const std::string& banned : {std::string("PHANTOM"), std::string("RTTEST001"), roots.base.string()})
        EXPECT_EQ(r.dump().find(banned), std::string::npos) << banned << " in " << r.dump();

    const fs::path copy = session_dir(roots) / "anonymized";
    const auto copies = files_in(copy);
    ASSERT_EQ(copies.size(), scan->files.size());
    std::set<std::string> source_uids, copy_uids;
    // Copies are named from their new identity, so they are not paired with their sources: a copy
    // adds no checker error that none of the sources already has.
    std::set<std::string> source_errors;
    for (const auto& f : files_in(roots.base / "r1" / "study")) {
        collect_uids(f, source_uids);
        source_errors.merge(checker_errors(f, roots.base / "pixelless" / "source"));
    }
    for (const auto& f : copies) {
        collect_uids(f, copy_uids);
        auto ff = qrv::testing::load(f);
        ASSERT_TRUE(ff) << f;
        EXPECT_EQ(qrv::testing::str(*ff->getDataset(), DCM_PatientIdentityRemoved), "YES");
        EXPECT_EQ(qrv::testing::str(*ff->getDataset(), DCM_DeidentificationMethod), "quorvia anonymizer");
        for (const auto& line : checker_errors(f, roots.base / "pixelless" / "copy"))
            EXPECT_TRUE(source_errors.contains(line)) << f << ": " << line;
    }
    std::vector<std::string> shared;
    std::set_intersection(source_uids.begin(), source_uids.end(), copy_uids.begin(), copy_uids.end(),
                          std::back_inserter(shared));
    EXPECT_TRUE(shared.empty()) << fmt::format("{}", fmt::join(shared, ", "));

    // The copy opens under the refusing policy, through the label the result showed.
    const auto opened = call(core, "open_dataset", {{"path", "output/session/anonymized"}});
    ASSERT_TRUE(opened.ok) << opened.error;

    // The same folder again goes next to the first; UIDs kept on request; descriptions cleared
    // but not listed.
    const auto again =
        call(core, "anonymize",
             {{"path", "root1/study"}, {"remap_uids", false}, {"clear_descriptions", true}, {"remove_private", false}});
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.result["folder"], "output/session/anonymized-2");
    EXPECT_EQ(again.result["uids_remapped"], 0);
    EXPECT_EQ(again.result["private_elements_removed"], 0);
    EXPECT_EQ(again.result["tags_replaced"], defaults);
    std::set<std::string> kept_uids;
    for (const auto& f : files_in(session_dir(roots) / "anonymized-2")) {
        collect_uids(f, kept_uids);
        auto ff = qrv::testing::load(f);
        ASSERT_TRUE(ff) << f;
        for (const DcmTagKey& t : {DCM_StudyDescription, DCM_SeriesDescription}) {
            const std::string v = qrv::testing::str(*ff->getDataset(), t);
            EXPECT_TRUE(v.empty() || v == "<absent>") << f << " " << t.toString().c_str() << ": " << v;
        }
    }
    EXPECT_EQ(kept_uids, source_uids);
}

// A copy that still identifies (private elements kept: a text, and one of an unknown kind holding
// the patient's name) fails the check the copy is put through and is not kept: the call does not
// report success. A private text identifies whatever it holds, read with its dictionary or not.
TEST(McpAnonymize, ACopyThatStillIdentifiesIsNotKept) {
    Roots roots;
    const fs::path study = roots.base / "r1" / "study";
    qrv::testing::copy_phantom(study);
    for (const auto& f : files_in(study)) {
        auto ff = qrv::testing::load(f);
        if (!ff || qrv::testing::str(*ff->getDataset(), DCM_Modality) != "CT") continue;
        ff->getDataset()->putAndInsertString(DcmTag(0x0011, 0x0010, EVR_LO), "SALTED PLANNING");
        const std::string seen = "seen by Phantom ";
        auto* unknown = new DcmOtherByteOtherWord(DcmTag(0x0011, 0x1010, EVR_UN));
        ASSERT_TRUE(unknown->putUint8Array(reinterpret_cast<const Uint8*>(seen.data()), seen.size()).good());
        ASSERT_TRUE(ff->getDataset()->insert(unknown, true).good());
        // The unknown bytes lose the name and are text all the same.
        ff->getDataset()->putAndInsertString(DcmTag(0x0011, 0x1011, EVR_LO), "bed 12");
        ASSERT_TRUE(ff->saveFile(f.c_str()).good());
    }
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse));
    const auto kept = call(core, "anonymize", {{"path", "root1/study"}, {"remove_private", false}});
    EXPECT_FALSE(kept.ok);
    EXPECT_NE(kept.error.find("private element (0011,1011) of \"SALTED PLANNING\""), std::string::npos) << kept.error;
    EXPECT_NE(kept.error.find("private element (0011,1010) of \"SALTED PLANNING\""), std::string::npos) << kept.error;
    EXPECT_NE(kept.error.find("it was not kept"), std::string::npos) << kept.error;
    EXPECT_EQ(kept.error.find("Phantom"), std::string::npos) << kept.error;
    EXPECT_FALSE(fs::exists(session_dir(roots) / "anonymized"));
    EXPECT_FALSE(fs::exists(session_dir(roots) / "anonymized.incomplete"));
    // With the private elements removed (the default) the copy passes.
    const auto removed = call(core, "anonymize", {{"path", "root1/study"}});
    ASSERT_TRUE(removed.ok) << removed.error;
}

// The copy is taken under the folder's in-place lock: while another run holds it (a thread here,
// a command-line in-place run below), the copy is refused naming that run, and beside ten in-place
// runs of qrv-dev every copy is whole or refused so, never a mix of before and after.
TEST(McpAnonymize, ACopyBesideAnInPlaceRunIsWholeOrRefusedByName) {
    Roots roots;
    const fs::path study = roots.base / "r1" / "study";
    qrv::testing::copy_phantom(study);
    progress::Progress progress;
    const auto scan = anonymize::scan(study, progress);
    ASSERT_TRUE(scan);
    const std::size_t whole = scan->files.size();
    std::set<std::string> source_series;
    for (const auto& h : scan->heads) source_series.insert(h.series);
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse));
    {
        std::promise<void> held;
        std::promise<void> release;
        std::thread holder([&, go = release.get_future()] {
            auto lock = anonymize::InPlaceLock::take(study);
            held.set_value();
            go.wait();
        });
        held.get_future().wait();
        const auto refused = call(core, "anonymize", {{"path", "root1/study"}, {"folder", "held"}});
        release.set_value();
        holder.join();
        ASSERT_FALSE(refused.ok);
        EXPECT_NE(refused.error.find(
                      fmt::format("root1/study is being anonymised in place by another run (process {} (", ::getpid())),
                  std::string::npos)
            << refused.error;
        EXPECT_FALSE(fs::exists(session_dir(roots) / "held"));
    }

    std::atomic<bool> stop = false;
    std::atomic<int> in_place_runs = 0;
    std::thread rewriter([&] {
        while (!stop) {
            const auto r = qrv::testing::run_command(std::string(qrv::testing::dev_exe()) + " anonymize " +
                                                     qrv::testing::quoted(study) + " --in-place --again");
            if (r.status == 0) ++in_place_runs;
        }
    });
    std::vector<std::string> outcomes;
    for (int run = 0; run < 10; ++run) {
        const std::string folder = fmt::format("copy{}", run);
        const auto r = call(core, "anonymize", {{"path", "root1/study"}, {"folder", folder}});
        if (!r.ok) {
            EXPECT_NE(r.error.find("root1/study is being anonymised in place by another run (process "),
                      std::string::npos)
                << r.error;
            EXPECT_FALSE(fs::exists(session_dir(roots) / folder));
            outcomes.push_back("refused");
            continue;
        }
        EXPECT_EQ(r.result["files"], whole) << folder;
        const auto copies = files_in(session_dir(roots) / folder);
        EXPECT_EQ(copies.size(), whole) << folder;
        std::set<std::string> series;
        for (const auto& f : copies)
            if (auto ff = qrv::testing::load(f))
                series.insert(qrv::testing::str(*ff->getDataset(), DCM_SeriesInstanceUID));
        EXPECT_EQ(series.size(), source_series.size()) << folder;
        outcomes.push_back("whole");
    }
    stop = true;
    rewriter.join();
    EXPECT_GT(in_place_runs, 0);
    RecordProperty("outcomes", fmt::format("{}", fmt::join(outcomes, " ")));
}

TEST(McpAnonymize, Refusals) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    {
        // Without an output folder the values are learned first, then the call is refused.
        Core none = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse, false));
        EXPECT_EQ(call(none, "describe_session", json::object()).result["identifying_values_known"], 0);
        EXPECT_EQ(call(none, "anonymize", {{"path", "root1/study"}}).error,
                  "no output_dir is configured in mcp.toml; nothing can be written");
        EXPECT_GT(call(none, "describe_session", json::object()).result["identifying_values_known"], 0);
    }
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse));
    EXPECT_EQ(call(core, "anonymize", {{"path", "root1/study/RD_synth.dcm"}}).error,
              "'root1/study/RD_synth.dcm' is not a folder");
    fs::create_directories(roots.base / "r1" / "empty");
    EXPECT_TRUE(call(core, "anonymize", {{"path", "root1/empty"}}).error.starts_with("No files found in "));
    EXPECT_EQ(call(core, "anonymize", {{"path", roots.base.string()}}).error,
              fmt::format("'{}' is outside the configured roots (1 configured)", roots.base.string()));
    const auto named = call(core, "anonymize", {{"path", "root1/study"}, {"folder", "copy 1"}});
    ASSERT_TRUE(named.ok) << named.error;
    EXPECT_EQ(named.result["folder"], "output/session/copy_1");
}

using qrv::testing::UserFolders;

// One patient ID under two names: the warning quotes both names and the ID only under the policy
// that allows identifying data; under the others it says how many IDs, with no name or ID.
TEST(McpArchive, AnIdUnderTwoNamesIsWarnedWithoutTheNamesUnlessAllowed) {
    for (const auto policy : {config::PhiPolicy::Redact, config::PhiPolicy::Refuse, config::PhiPolicy::Allow}) {
        SCOPED_TRACE(config::policy_name(policy));
        Roots roots;
        UserFolders user(roots.base);
        qrv::testing::copy_phantom(roots.base / "r1" / "a");
        qrv::testing::copy_phantom(roots.base / "r1" / "b");
        std::string files;
        for (const auto& f : files_in(roots.base / "r1" / "b")) files += " " + qrv::testing::quoted(f);
        const auto mod =
            qrv::testing::run_command("dcmodify -nb -m \"(0010,0010)=KOWALSKI^JAROSLAW\"" + files + " 2>&1");
        ASSERT_EQ(mod.status, 0) << mod.output;
        Core core = qrv::testing::core_with(roots.config(policy));
        ASSERT_TRUE(call(core, "import_to_archive", {{"path", "root1/a"}}).ok);
        const auto second = call(core, "import_to_archive", {{"path", "root1/b"}});
        ASSERT_TRUE(second.ok) << second.error;
        const std::string text = second.result["warnings"].dump();
        if (policy == config::PhiPolicy::Allow) {
            EXPECT_NE(text.find("KOWALSKI"), std::string::npos) << text;
            continue;
        }
        for (const char* banned : {"KOWALSKI", "JAROSLAW", "PHANTOM", "RTTEST001"})
            EXPECT_EQ(text.find(banned), std::string::npos) << banned << " in " << text;
        EXPECT_NE(text.find("1 patient ID(s) of this import are filed in the archive under another name"),
                  std::string::npos)
            << text;
    }
}

// Two files of one SOP Instance UID with other content: the server counts the second as differing
// and names the UID and both files, under its labels and with no patient's name or ID; the
// archive keeps the first one's content.
TEST(McpArchive, ADuplicateUidWithOtherContentIsCountedAsDiffering) {
    for (const auto policy : {config::PhiPolicy::Redact, config::PhiPolicy::Refuse}) {
        SCOPED_TRACE(config::policy_name(policy));
        Roots roots;
        UserFolders user(roots.base);
        qrv::testing::copy_phantom(roots.base / "phantom");
        const fs::path one = files_in(roots.base / "phantom").front();
        const fs::path dup = roots.base / "r1" / "dup";
        fs::create_directories(dup);
        fs::copy_file(one, dup / "a.dcm");
        fs::copy_file(one, dup / "b.dcm");
        const auto mod = qrv::testing::run_command("dcmodify -nb -m \"(0008,1030)=edited\" " +
                                                   qrv::testing::quoted(dup / "b.dcm") + " 2>&1");
        ASSERT_EQ(mod.status, 0) << mod.output;
        auto a = qrv::testing::load(dup / "a.dcm");
        ASSERT_TRUE(a);
        const std::string uid = qrv::testing::str(*a->getDataset(), DCM_SOPInstanceUID);
        Core core = qrv::testing::core_with(roots.config(policy));
        const auto r = call(core, "import_to_archive", {{"path", "root1/dup"}});
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.result["summary"],
                  "1 file(s) filed under 1 patient(s) / 1 study(ies), 1 file(s) differ from another file of this "
                  "import with their SOP Instance UID (not filed)");
        EXPECT_EQ(r.result["warnings"],
                  json::array({fmt::format("SOP Instance UID {}: root1/dup/b.dcm differs from root1/dup/a.dcm of "
                                           "this import and is not filed (the archive keeps the first one)",
                                           uid)}));
        const std::string text = r.result.dump();
        for (const char* banned : {"PHANTOM", "RTTEST001"})
            EXPECT_EQ(text.find(banned), std::string::npos) << banned << " in " << text;
        std::vector<fs::path> archived;
        for (const auto& f : files_in(roots.base / "data" / "Quorvia" / "archive"))
            if (f.extension() == ".dcm") archived.push_back(f);
        ASSERT_EQ(archived.size(), 1u);
        std::ifstream x(archived[0], std::ios::binary), y(dup / "a.dcm", std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(x), {}),
                  std::string(std::istreambuf_iterator<char>(y), {}));
    }
}

TEST(McpArchive, ExportFiledTwiceThenShownUnderItsLabel) {
    Roots roots;
    UserFolders user(roots.base);
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Redact));
    ASSERT_TRUE(call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    const auto exported = call(core, "export", {{"dataset", "ds1"}, {"include_images", true}});
    ASSERT_TRUE(exported.ok) << exported.error;
    const auto n = exported.result["files"].get<std::size_t>();

    const auto first = call(core, "import_to_archive", {{"path", "output/session/ds1-export"}});
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.result["imported_from"], "output/session/ds1-export");
    EXPECT_EQ(first.result["summary"], fmt::format("{} file(s) filed under 1 patient(s) / 1 study(ies)", n));
    const auto second = call(core, "import_to_archive", {{"path", "output/session/ds1-export"}});
    ASSERT_TRUE(second.ok) << second.error;
    // Long summaries are shortened like every text the server passes on.
    EXPECT_EQ(second.result["summary"],
              phi::clean_text(fmt::format("0 file(s) filed under 0 patient(s) / 1 study(ies), {} already there", n)));
    EXPECT_TRUE(second.result["summary"].get<std::string>().starts_with(
        fmt::format("0 file(s) filed under 0 patient(s) / 1 study(ies), {} already", n)));

    // The archive's real folder now reaches the client under its label only.
    const fs::path archive = roots.base / "data" / "Quorvia" / "archive";
    ASSERT_TRUE(fs::is_directory(archive)) << archive;
    const auto outside = call(core, "open_dataset", {{"path", archive.string()}});
    ASSERT_FALSE(outside.ok);
    EXPECT_TRUE(outside.error.starts_with("'archive' is outside the configured roots")) << outside.error;

    EXPECT_EQ(call(core, "import_to_archive", {{"path", "root1/study/RD_synth.dcm"}}).error,
              "'root1/study/RD_synth.dcm' is not a folder");
}

// A stand-in viewer that records its process ID, arguments, folder and open descriptors.
fs::path stand_in(const fs::path& dir) {
    fs::create_directories(dir);
    const fs::path script = dir / "viewer.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                          // A child lists the shell's descriptors, so no redirection of the
                          // shell itself shows up among them.
                          << "sh -c 'ls -l /proc/$1/fd > \"$2\"' x $$ '" << (dir / "fds").string() << "'\n"
                          << "{ echo \"pid $$\"; echo \"cwd $(pwd)\"; echo \"env $QRV_STAND_IN\";"
                          << " for a in \"$@\"; do echo \"arg $a\"; done; } > '" << (dir / "record.tmp").string()
                          << "'\n"
                          << "mv '" << (dir / "record.tmp").string() << "' '" << (dir / "record").string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(McpViewer, StandInStartsDetachedOnTheNullDevice) {
    Roots roots;
    qrv::testing::copy_phantom(roots.base / "r1" / "study");
    fs::create_directories(roots.base / "r1" / "other");
    const fs::path rec = roots.base / "rec";
    config::Config c = roots.config(config::PhiPolicy::Refuse);
    c.viewer_exe = stand_in(rec);
    Core core = qrv::testing::core_with(c);
    ::setenv("QRV_STAND_IN", "inherited", 1);

    const auto one = call(core, "open_in_viewer", {{"path", "root1/study"}});
    ASSERT_TRUE(one.ok) << one.error;
    EXPECT_EQ(one.result["launched"], true);
    EXPECT_EQ(one.result["b"], nullptr);
    EXPECT_EQ(one.result["a"], "root1/study");
    const auto pid = one.result["pid"].get<long>();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(rec / "record") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(rec / "record"));
    const auto record = lines_of(rec / "record");
    const std::vector<std::string> expected = {fmt::format("pid {}", pid),
                                               fmt::format("cwd {}", fs::current_path().string()), "env inherited",
                                               fmt::format("arg {}", (roots.base / "r1" / "study").string())};
    EXPECT_EQ(record, expected);
    // 0-2 on the null device; the only other descriptor is the shell's own hold on its script.
    std::set<int> null_fds;
    for (const auto& line : lines_of(rec / "fds")) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const auto space = line.rfind(' ', arrow - 1);
        const int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
        const std::string target = line.substr(arrow + 4);
        if (target == "/dev/null")
            null_fds.insert(fd);
        else
            EXPECT_TRUE(fd > 2 && target == c.viewer_exe->string()) << line;
    }
    EXPECT_EQ(null_fds, (std::set<int>{0, 1, 2}));
    // Once it has ended, no defunct process is left.
    const fs::path proc = fmt::format("/proc/{}", pid);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        gone = !fs::exists(proc);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << "process " << pid << " still listed (defunct?)";

    fs::remove(rec / "record");
    const auto two = call(core, "open_in_viewer", {{"path", "root1/study"}, {"path_b", "root1/other"}});
    ASSERT_TRUE(two.ok) << two.error;
    EXPECT_EQ(two.result["b"], "root1/other");
    while (!fs::exists(rec / "record") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto record2 = lines_of(rec / "record");
    ASSERT_EQ(record2.size(), 5u);
    EXPECT_EQ(record2[4], fmt::format("arg {}", (roots.base / "r1" / "other").string()));

    // Refusals start nothing.
    fs::remove(rec / "record");
    EXPECT_EQ(call(core, "open_in_viewer", {{"path", "root1/study"}, {"path_b", "root1/study/RD_synth.dcm"}}).error,
              "'root1/study/RD_synth.dcm' is not a folder");
    c.viewer_exe = rec;
    Core folder_exe = qrv::testing::core_with(c);
    EXPECT_EQ(call(folder_exe, "open_in_viewer", {{"path", "root1/study"}}).error,
              "viewer_exe in mcp.toml does not exist");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(rec / "record"));
    ::unsetenv("QRV_STAND_IN");
}

// A file of the folder swapped, over and over, between a regular file and a link to a patient
// outside the readable folders while the walking tools run: what they open, file or write never
// holds the outside file. The inside file is a one-slice series of its own, so that an open
// dataset holding it reads it again when that series is reconstructed (the session's volumes,
// which registrations, structure tools and the 4D runs read) and when it is exported.
TEST(McpConfinedSlow, ASwapBetweenAFileAndALinkOutReachesNothingOutside) {
    using namespace std::chrono_literals;
    Roots roots;
    UserFolders user(roots.base);
    const fs::path study = roots.base / "r1" / "study";
    qrv::testing::copy_phantom(study);
    fs::path slice;
    for (const auto& f : files_in(study))
        if (f.filename().string().starts_with("CT")) slice = f;
    ASSERT_FALSE(slice.empty());
    // The outside patient and the file that takes its place inside: each its own instance.
    const auto variant = [&](const fs::path& to, const char* sop, const char* description, const char* id,
                             const char* series, bool flat) {
        auto ff = qrv::testing::load(slice);
        ASSERT_TRUE(ff);
        DcmDataset* ds = ff->getDataset();
        ds->putAndInsertString(DCM_SOPInstanceUID, sop);
        ds->putAndInsertString(DCM_SeriesDescription, description);
        ds->putAndInsertString(DCM_PatientID, id);
        ds->putAndInsertString(DCM_SeriesInstanceUID, series);
        ds->putAndInsertString(DCM_SeriesNumber, flat ? "99" : "98");
        // The outside slice holds one value only: a volume read from it is flat.
        if (flat) {
            const Uint16* pixels = nullptr;
            unsigned long count = 0;
            ASSERT_TRUE(ds->findAndGetUint16Array(DCM_PixelData, pixels, &count).good());
            const std::vector<Uint16> same(count, 1234);
            ASSERT_TRUE(ds->putAndInsertUint16Array(DCM_PixelData, same.data(), count).good());
        }
        ASSERT_TRUE(ff->saveFile(to.c_str(), EXS_LittleEndianExplicit).good());
    };
    fs::create_directories(roots.base / "outside");
    fs::create_directories(roots.base / "r1" / "tmp");
    const fs::path outside = roots.base / "outside" / "x.dcm";
    const fs::path inside = roots.base / "r1" / "tmp" / "inside.dcm";
    // The outside slice is a series of its own, so a load that read it would list it.
    variant(outside, "1.2.826.0.1.3680043.10.999.1", "OUTSIDE SLICE", "OUT0001", "1.2.826.0.1.3680043.10.999.3", true);
    variant(inside, "1.2.826.0.1.3680043.10.999.2", "INSIDE SLICE", "PHANTOM001", "1.2.826.0.1.3680043.10.999.4",
            false);

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> swaps{0};
    std::thread swapper([&] {
        const fs::path swap = study / "swap.dcm";
        const fs::path as_file = roots.base / "r1" / "tmp" / "f.tmp";
        const fs::path as_link = roots.base / "r1" / "tmp" / "l.tmp";
        while (!stop) {
            std::error_code ec;
            fs::copy_file(inside, as_file, fs::copy_options::overwrite_existing, ec);
            fs::rename(as_file, swap, ec);
            fs::remove(as_link, ec);
            fs::create_symlink(outside, as_link, ec);
            fs::rename(as_link, swap, ec);
            ++swaps;
        }
    });
    // The swapper stops however the test ends (a failed assertion returns early).
    struct Stopper {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Stopper() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } stopper{stop, swapper};
    const auto holds_outside = [](const fs::path& dir) {
        for (const auto& f : files_in(dir)) {
            auto ff = qrv::testing::load(f);
            if (!ff) continue;
            OFString sop, description, id;
            DcmDataset* ds = ff->getDataset();
            ds->findAndGetOFString(DCM_SOPInstanceUID, sop);
            ds->findAndGetOFString(DCM_SeriesDescription, description);
            ds->findAndGetOFString(DCM_PatientID, id);
            if (sop == "1.2.826.0.1.3680043.10.999.1" || description == "OUTSIDE SLICE" || id == "OUT0001")
                return f.string();
        }
        return std::string();
    };
    Core core = qrv::testing::core_with(roots.config(config::PhiPolicy::Refuse));
    // The phantom names its patient: the open runs under the allowing policy, which shows it.
    // Its exports go to an output folder of their own.
    config::Config allow = roots.config(config::PhiPolicy::Allow);
    allow.output_dir = roots.base / "out-allowing";
    Core allowing = qrv::testing::core_with(allow);
    const fs::path archive = roots.base / "data" / "Quorvia" / "archive";
    std::size_t opens = 0, imports = 0, copies = 0;
    // Each open reads every header, the volume's slices and the identity check's sample: none of
    // it from outside (the outside patient's ID would show in the load's warnings, among the
    // values the check learned, and its series would be listed).
    for (const auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until;) {
        const auto r = call(allowing, "open_dataset", {{"path", "root1/study"}});
        ASSERT_TRUE(r.ok) << "round " << opens << ": " << r.error;
        const std::string handle = r.result["dataset"];
        for (const auto& series : r.result["series"]) ASSERT_NE(series["description"], "OUTSIDE SLICE") << opens;
        const auto d = allowing.session().dataset(handle);
        ASSERT_TRUE(d);
        for (const auto& w : (*d)->study.warnings) ASSERT_EQ(w.find("OUT0001"), std::string::npos) << w;
        for (const auto& series : (*d)->study.series) ASSERT_NE(series.patient_id, "OUT0001");
        const auto& values = (*d)->identifying_values;
        ASSERT_EQ(std::find(values.begin(), values.end(), "OUT0001"), values.end()) << opens;
        ASSERT_TRUE(call(allowing, "close_dataset", {{"dataset", handle}}).ok);
        ++opens;
    }
    for (const auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until;) {
        const auto r = call(core, "import_to_archive", {{"path", "root1/study"}});
        ASSERT_TRUE(r.ok) << r.error;
        ++imports;
    }
    EXPECT_EQ(holds_outside(archive), "");
    for (const auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until;) {
        const auto r = call(core, "anonymize", {{"path", "root1/study"}, {"folder", fmt::format("a{}", copies)}});
        ASSERT_TRUE(r.ok) << r.error;
        const fs::path written = session_dir(roots) / fmt::format("a{}", copies);
        ASSERT_EQ(holds_outside(written), "") << "round " << copies;
        fs::remove_all(written);
        ++copies;
    }
    // A dataset opened while the inside file was there: its one-slice series is reconstructed
    // (once per open: the session keeps the volume) and the dataset exported, over and over, each
    // read going through the readable folder again.
    std::size_t volumes = 0, refused_volumes = 0, exports = 0, refused_exports = 0, tries = 0;
    const auto export_once = [&](const std::string& handle) {
        const std::string folder = fmt::format("e{}", exports + refused_exports);
        const auto e = call(allowing, "export", {{"dataset", handle}, {"folder", folder}, {"include_images", true}});
        if (e.ok) {
            ++exports;
        } else {
            EXPECT_NE(e.error.find("lead outside the readable folders"), std::string::npos) << e.error;
            ++refused_exports;
        }
        for (const auto& session : fs::directory_iterator(roots.base / "out-allowing"))
            if (fs::exists(session.path() / folder)) {
                ASSERT_EQ(holds_outside(session.path() / folder), "") << "export " << exports + refused_exports;
                fs::remove_all(session.path() / folder);
            }
    };
    std::string kept;
    // The swapper leaves the link in place most of the time, so an open that holds the inside file
    // is the rarer case: the phase goes on past its 12 s (to four minutes at most: a loaded
    // machine opens a few times a minute) until one series was rebuilt from it.
    const auto rebuilt_from = std::chrono::steady_clock::now();
    for (auto now = rebuilt_from; now < rebuilt_from + 12s || (volumes == 0 && now < rebuilt_from + 240s);
         now = std::chrono::steady_clock::now()) {
        const auto r = call(allowing, "open_dataset", {{"path", "root1/study"}});
        ASSERT_TRUE(r.ok) << r.error;
        const std::string handle = r.result["dataset"];
        const auto d = allowing.session().dataset(handle);
        ASSERT_TRUE(d);
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < (*d)->study.series.size(); ++i)
            if ((*d)->study.series[i].description == "INSIDE SLICE") index = i;
        ++tries;
        if (index && *index != (*d)->study.active_series) {
            progress::Progress p;
            const auto v = allowing.session().volume(handle, *index, p);
            if (v) {
                const auto [lo, hi] = std::minmax_element((*v)->voxels.begin(), (*v)->voxels.end());
                ASSERT_NE(*lo, *hi) << "the outside slice was read into the series' volume";
                ++volumes;
            } else {
                ++refused_volumes;
            }
            if (kept.empty()) {
                kept = handle;  // exported below
                continue;
            }
        }
        ASSERT_TRUE(call(allowing, "close_dataset", {{"dataset", handle}}).ok);
    }
    ASSERT_FALSE(kept.empty()) << "no open held the inside file";
    for (const auto until = std::chrono::steady_clock::now() + 12s; std::chrono::steady_clock::now() < until;)
        export_once(kept);
    stop = true;
    swapper.join();
    EXPECT_GT(volumes, 0u);
    EXPECT_GT(exports, 0u);
    std::printf("confined race: %zu volumes rebuilt (%zu refused), %zu exports (%zu refused) in %zu opens\n", volumes,
                refused_volumes, exports, refused_exports, tries);
    EXPECT_GT(opens, 10u);
    EXPECT_GT(swaps.load(), 100u);
    std::printf("confined race: %zu opens, %zu imports and %zu anonymisations over %llu swaps\n", opens, imports,
                copies, static_cast<unsigned long long>(swaps.load()));
}

}  // namespace
}  // namespace qrv::mcp::tools
