// The local study archive: naming, sidecars, listing, import, sidecar rebuild and removal.
#include <filesystem>
#include <fstream>
#include <set>

#include <sys/resource.h>
#include <csignal>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <gtest/gtest.h>

#include "base/fsio.hpp"
#include "base/hash.hpp"
#include "base/progress.hpp"
#include "dicom/dicom_export.hpp"
#include "rt/gen_test_data.hpp"
#include "store/archive.hpp"
#include "store/archive_internal.hpp"
#include "store/settings.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using archive::Archive;

// The tests fill this by position, so the order of the fields matters. The default "CT" holds only
// when the modality is omitted; an explicit "" leaves the element out of the file.
struct Ident {
    std::string sop, study, pid, pname, modality = "CT", date, description;
};

// A small CT-like file with the identity given; empty values are left out.
void write_dicom(const fs::path& path, const Ident& id) {
    dcmtk_setup::ensure();
    DcmFileFormat ff;
    DcmDataset& ds = *ff.getDataset();
    // The SOP class stays CT even for files whose modality says MR or RTSTRUCT, so the modality
    // lists expected below can only come from the Modality element.
    ds.putAndInsertString(DCM_SOPClassUID, UID_CTImageStorage);
    auto put = [&](const DcmTagKey& tag, const std::string& v) {
        if (!v.empty()) ds.putAndInsertString(tag, v.c_str());
    };
    put(DCM_SOPInstanceUID, id.sop);
    put(DCM_StudyInstanceUID, id.study);
    put(DCM_PatientID, id.pid);
    put(DCM_PatientName, id.pname);
    put(DCM_Modality, id.modality);
    put(DCM_StudyDate, id.date);
    put(DCM_StudyDescription, id.description);
    fs::create_directories(path.parent_path());
    // A fatal assertion in a helper leaves only the helper, not the calling test; a test then runs
    // on without this file and fails at its own checks as well.
    ASSERT_TRUE(ff.saveFile(path.c_str(), EXS_LittleEndianExplicit).good()) << path;
}

void write_text(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and can be read back at once. Binary mode keeps "\r\n" and stray bytes as given.
    std::ofstream(p, std::ios::binary) << s;
}

// An unreadable file gives a marker text instead of an error, so a comparison with expected
// content simply fails and prints it.
std::string read(const fs::path& p) { return fsio::read_all(p).value_or("<unreadable>"); }

Result<archive::ImportSummary> import(const Archive& a, const fs::path& src) {
    progress::Progress p;
    return a.import(src, p);
}

fs::path phantom(const fs::path& dir) {
    // Fills the folder with the 47 files the later tests count on. The check is EXPECT and not
    // ASSERT because a fatal assertion cannot be used in a function that returns a value.
    auto n = gen_test_data::generate(dir, {}, [](std::string_view) {});
    EXPECT_TRUE(n) << n.error().chain();
    return dir;
}

TEST(Archive, Sanitize) {
    // (An lvalue: g++ 12 at -O1 takes the rvalue concatenation of a temporary for an overflow.)
    const std::string long_a(95, 'a');
    // The cases fix the order of the steps. Characters outside the allowed set become "_" (the two
    // bytes of "ü" give one), then the ends are trimmed, and only then are "", "." and ".." turned
    // into "unknown": " _.._ " trims to ".." first. The cut to 96 comes after the trimming, as the
    // last case shows: 95 letters plus "__b" keep one "_" at the end.
    const std::pair<std::string, std::string> cases[] = {
        {"  ^^Doe John/ ", "Doe_John"},
        {"1.2.840.113619.2.55.3", "1.2.840.113619.2.55.3"},
        {"Müller", "M_ller"},
        {"///", "unknown"},
        {"", "unknown"},
        {std::string(200, '7'), std::string(96, '7')},
        {"..", "unknown"},
        {".", "unknown"},
        {" _.._ ", "unknown"},
        {"...", "..."},
        {"a/../b", "a_.._b"},
        {"\xff"
         "ab",
         "ab"},
        {"x\xe2\x82", "x"},  // a cut-off sequence: one "_" per byte, trimmed
        {"日本", "unknown"},
        {"A 1", "A_1"},
        {long_a + "__b", long_a + "_"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(archive::sanitize(in), out) << in;
}

TEST(Archive, RootFromSetting) {
    EXPECT_EQ(archive::root_from_setting("  /srv/archive  "), fs::path("/srv/archive"));
    // The variable is set in a child so that the environment of the other tests stays as it was.
    // The child answers through the descriptor, and its text arrives as the second value.
    auto [code, said] = testing::in_child([](int fd) {
        ::setenv("XDG_DATA_HOME", "/x/d", 1);
        testing::say(fd, archive::root_from_setting("   ").string());
        return 0;
    });
    EXPECT_EQ(said, "/x/d/Quorvia/archive");
}

TEST(Archive, SidecarsAndTitles) {
    testing::TempDir tmp;
    write_text(tmp / "P/PATIENT.txt", "Name=Doe^John\r\n  ID = 42\n");
    const auto card = archive::read_sidecar(tmp / "P/PATIENT.txt");
    // The entries are taken by position below, so the count has to be right before they are
    // indexed. Keys come back in lower case, and the blanks around keys and values and the "\r"
    // are gone.
    ASSERT_EQ(card.size(), 2u);
    archive::PatientEntry p{card[0].second, card[1].second, tmp / "P", {}};
    EXPECT_EQ(card[0].first, "name");
    EXPECT_EQ(p.title(), "Doe John (42)");
    // The title falls back step by step: name and ID, then the ID alone, then the name alone, then
    // a fixed text. Carets in the name become blanks.
    EXPECT_EQ((archive::PatientEntry{"", "42", {}, {}}.title()), "Patient 42");
    EXPECT_EQ((archive::PatientEntry{"", "", {}, {}}.title()), "Unknown patient");
    EXPECT_EQ((archive::PatientEntry{"A^B", "", {}, {}}.title()), "A B");

    // A line is split at its first "=", so the description keeps "a = b". The line without "=" is
    // dropped, and a repeated key stays in the list in file order, which leaves three entries with
    // 2024 ahead of 2023.
    write_text(tmp / "S.txt", "description = a = b\nno equals here\nDATE = 2024\ndate = 2023\n");
    const auto s = archive::read_sidecar(tmp / "S.txt");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].second, "a = b");
    EXPECT_EQ(s[1], (std::pair<std::string, std::string>{"date", "2024"}));
    // One byte that is not valid UTF-8 makes the whole card read as empty, not just its line.
    write_text(tmp / "bad.txt", "uid = \xff\n");
    EXPECT_TRUE(archive::read_sidecar(tmp / "bad.txt").empty());
    EXPECT_TRUE(archive::read_sidecar(tmp / "missing.txt").empty());
    ::mkfifo((tmp / "fifo").c_str(), 0644);
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain open
    // would hang the test.
    EXPECT_TRUE(archive::read_sidecar(tmp / "fifo").empty());  // returns at once

    archive::StudyEntry st{"u", "20240102", "Chest", {"CT", "RTSTRUCT"}, {}, 12};
    EXPECT_EQ(st.describe(), "20240102 - Chest \u00b7 CT, RTSTRUCT \u00b7 12 files");
    // Missing parts have their own forms: no date reads "undated", an empty description is left
    // out with its dash, no modality reads "?". Only a count of exactly 1 takes the singular.
    EXPECT_EQ((archive::StudyEntry{"", "", "", {}, {}, 1}.describe()), "undated \u00b7 ? \u00b7 1 file");
    EXPECT_EQ((archive::StudyEntry{"", "", "", {}, {}, 0}.describe()), "undated \u00b7 ? \u00b7 0 files");
}

TEST(Archive, ScanOrderAndRebuild) {
    testing::TempDir tmp;
    const fs::path root = tmp / "arc";
    auto study = [&](const std::string& patient, const std::string& dir, const std::string& sidecar) {
        fs::create_directories(root / patient / dir);
        if (!sidecar.empty()) write_text(root / patient / dir / "STUDY.txt", sidecar);
    };
    // The study folders of patients a, b and u hold no DICOM files, so there is nothing to rebuild
    // from and their sidecar values reach the list as they are read. That makes them fit to test
    // odd numbers: "+5" reads as 5, while "-1", "1x" and the overflowing count read as 0.
    write_text(root / "b/PATIENT.txt", "name = beta\n");
    study("b", "s2023", "date = 20230101\nfiles = 2\n");
    study("b", "sundated", "files = +5\n");
    // The blank entry between the commas is dropped, which leaves CT and RTDOSE.
    study("b", "s2024", "date = 20240101\nfiles = -1\nmodalities = CT, ,RTDOSE\n");
    write_text(root / "a/PATIENT.txt", "name = Alpha\n");
    study("a", "s", "files = 99999999999999999999999\n");
    study("u", "s", "files = 1x\n");  // no card: "Unknown patient"
    write_text(root / "only-files/x.dcm", "x");  // no study folder: not listed
    write_text(root / "loose.txt", "x");
    fs::create_directories(tmp / "elsewhere/s");
    fs::create_directory_symlink(tmp / "elsewhere", root / "link");  // a link is not a patient folder
    // A study folder without sidecar but with DICOM files gets one written while listing.
    write_dicom(root / "c/s1/1.dcm", {"1.1", "9.9", "C", "Cee^Pat", "MR", "20200202", "Head"});
    write_dicom(root / "c/s1/2.dcm", {"1.2", "9.9", "C", "Cee^Pat", "CT", "20200202", "Head"});

    const auto list = Archive{root}.scan();
    // Listed are a, b, c and u. The folder without a study, the loose file and the link to a
    // folder do not count as patients.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].title(), "Alpha");
    // Patients are ordered by title without regard to case: by bytes, "beta" would come after "Cee
    // Pat" and "Unknown patient".
    EXPECT_EQ(list[1].title(), "beta");
    EXPECT_EQ(list[2].title(), "Cee Pat (C)");
    EXPECT_EQ(list[3].title(), "Unknown patient");
    EXPECT_EQ(list[0].studies[0].files, 0u);  // overflow reads as 0
    ASSERT_EQ(list[1].studies.size(), 3u);
    // Within a patient the newest study comes first and the undated one last.
    EXPECT_EQ(list[1].studies[0].date, "20240101");
    EXPECT_EQ(list[1].studies[0].modalities, (std::vector<std::string>{"CT", "RTDOSE"}));
    EXPECT_EQ(list[1].studies[0].files, 0u);
    EXPECT_EQ(list[1].studies[1].date, "20230101");
    EXPECT_EQ(list[1].studies[2].date, "");
    EXPECT_EQ(list[1].studies[2].files, 5u);
    EXPECT_EQ(list[3].studies[0].describe(), "undated \u00b7 ? \u00b7 0 files");
    // The modalities are written in sorted order and without repeats: the MR file has the lower
    // name, yet CT stands first.
    EXPECT_EQ(read(root / "c/s1/STUDY.txt"),
              "uid = 9.9\ndate = 20200202\ndescription = Head\nmodalities = CT,MR\nfiles = 2\n");
    EXPECT_EQ(list[2].studies[0].files, 2u);
    EXPECT_TRUE(Archive{root}.has_patients());
    EXPECT_FALSE(Archive{tmp / "none"}.has_patients());
    EXPECT_TRUE(Archive{tmp / "none"}.scan().empty());
}

TEST(Archive, RebuildSidecars) {
    testing::TempDir tmp;
    const fs::path s = tmp / "P/S";
    write_dicom(s / "a.dcm", {"1.1", "", "P", "", "CT", "20200101", "first"});  // no study UID: identity not fixed
    write_dicom(s / "b.dcm", {"1.2", "7.7", "P", "Pat", "RTSTRUCT", "20210101", "second"});
    write_dicom(s / "c.dcm", {"1.3", "8.8", "Q", "Other", "CT", "20220101", "third"});
    write_text(s / "STUDY.txt", "old");
    ASSERT_TRUE(Archive::rebuild_sidecars(s));
    // The identity comes from b.dcm, the first name with a study UID, and is taken as a whole:
    // date, description, patient name and ID are its own, not mixed with those of a.dcm or c.dcm.
    // The modalities and the count still cover all three files. The old sidecar is overwritten.
    EXPECT_EQ(read(s / "STUDY.txt"),
              "uid = 7.7\ndate = 20210101\ndescription = second\nmodalities = CT,RTSTRUCT\nfiles = 3\n");
    EXPECT_EQ(read(tmp / "P/PATIENT.txt"), "name = Pat\nid = P\n");
    // Line breaks in DICOM texts stay inside their line.
    const fs::path t = tmp / "R/S";
    write_dicom(t / "a.dcm", {"1.1", "3.3", "R\nid = forged", "Pat\r\nid = forged", "CT", "2020", "Head\nfiles = 99"});
    ASSERT_TRUE(Archive::rebuild_sidecars(t));
    // Each line break character becomes one blank, so "\r\n" leaves two in the name below. Left as
    // it was, the break would start a new line, and read_sidecar would take "files = 99" for an
    // entry of its own.
    EXPECT_EQ(read(t / "STUDY.txt"),
              "uid = 3.3\ndate = 2020\ndescription = Head files = 99\nmodalities = CT\nfiles = 1\n");
    EXPECT_EQ(read(tmp / "R/PATIENT.txt"), "name = Pat  id = forged\nid = R id = forged\n");
    // No DICOM: nothing written, success.
    fs::create_directories(tmp / "Q/empty");
    write_text(tmp / "Q/empty/notes.txt", "hello");
    // A folder without DICOM files is a success that writes neither sidecar, while a folder that
    // does not exist is an error.
    ASSERT_TRUE(Archive::rebuild_sidecars(tmp / "Q/empty"));
    EXPECT_FALSE(fs::exists(tmp / "Q/empty/STUDY.txt"));
    EXPECT_FALSE(fs::exists(tmp / "Q/PATIENT.txt"));
    EXPECT_FALSE(Archive::rebuild_sidecars(tmp / "missing"));
}

TEST(Archive, ReimportTellsWhatDiffersAndSidecarsFollowTheFiles) {
    testing::TempDir tmp;
    const fs::path src = tmp / "src";
    write_dicom(src / "a.dcm", {"1.2.3.1", "1.2.3", "P7", "DOE^JANE", "CT", "20240101", "first"});
    write_dicom(src / "b.dcm", {"1.2.3.2", "1.2.3", "P7", "DOE^JANE", "CT", "20240101", "first"});
    const Archive a{tmp / "arc"};
    auto first = import(a, src);
    ASSERT_TRUE(first) << first.error().chain();
    EXPECT_EQ(first->filed, 2u);

    // The same SOP Instance UID with other content (a renamed structure, say) replaces the copy
    // and is told; the unchanged one is already there.
    write_dicom(src / "a.dcm", {"1.2.3.1", "1.2.3", "P7", "DOE^JANE", "CT", "20240101", "edited"});
    auto second = import(a, src);
    ASSERT_TRUE(second) << second.error().chain();
    // The replaced file is counted twice, as filed and as differing, which is why the summary
    // speaks of 1 file filed and 1 that differs although the source holds two files.
    EXPECT_EQ(second->differ, 1u);
    EXPECT_EQ(second->already_there, 1u);
    EXPECT_EQ(second->describe(),
              "1 file(s) filed under 1 patient(s) / 1 study(ies), 1 file(s) differ from the archived copy (replaced "
              "by the new one), 1 already there");
    const fs::path study = a.scan().at(0).studies.at(0).dir;
    // A copy is named after its SOP Instance UID, not after the source file, so the edited a.dcm
    // lands on the name of the first copy and replaces it byte for byte.
    EXPECT_EQ(*fsio::read_all(study / "1.2.3.1.dcm"), *fsio::read_all(src / "a.dcm"));
    EXPECT_TRUE(second->warnings.empty());

    // The patient ID met with another name: a warning naming both.
    write_dicom(tmp / "other" / "c.dcm", {"1.2.4.1", "1.2.4", "P7", "ROE^RICHARD", "CT", "20240202", "x"});
    auto third = import(a, tmp / "other");
    ASSERT_TRUE(third) << third.error().chain();
    // The other name does not stop the import or open a second patient folder, since the ID
    // decides where files go. It is only told, and counted in naming_warnings too.
    ASSERT_EQ(third->warnings.size(), 1u);
    EXPECT_EQ(third->naming_warnings, 1u);
    EXPECT_EQ(third->warnings[0],
              "patient ID P7 is filed under the name 'DOE^JANE'; files of this import name it 'ROE^RICHARD'");
    // The patient's card follows the files the latest import filed, and a false card (another
    // patient's ID, or none) is written again from the files before it is listed.
    ASSERT_EQ(a.scan().size(), 1u);
    EXPECT_EQ(a.scan().at(0).title(), "ROE RICHARD (P7)");
    const fs::path card = study.parent_path() / "PATIENT.txt";
    // Three ways for a card to be false: another patient's ID, empty values, and no entries at
    // all. Only the ID is checked afterwards, because this folder now holds files under two names.
    for (const std::string lie : {"name = SMITH^JOHN\nid = Q9\n", "name = \nid = \n", ""}) {
        write_text(card, lie);
        const auto listed = a.scan();
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed.at(0).id, "P7") << lie;
        // The card on disk has to be corrected as well, not just the entry in the list.
        EXPECT_NE(read(card).find("id = P7"), std::string::npos) << lie;
    }

    // A sidecar whose contents are false is written again from the files before it is listed.
    for (const std::string lie : {"uid = 9.9.9\ndate = 19990101\ndescription = lie\nmodalities = MR\nfiles = 2\n",
                                  "uid = 1.2.3\ndate = 19990101\ndescription = lie\nmodalities = MR\nfiles = 7\n"}) {
        write_text(study / "STUDY.txt", lie);
        const auto listed = a.scan();
        const auto& entry = listed.at(0).studies;
        // The patient has two studies by now and the newer one is listed first, so the entry is
        // looked up by its folder instead of by position.
        const auto it = std::find_if(entry.begin(), entry.end(), [&](const auto& e) { return e.dir == study; });
        ASSERT_NE(it, entry.end());
        EXPECT_EQ(it->uid, "1.2.3") << lie;
        EXPECT_EQ(it->files, 2u) << lie;
        EXPECT_EQ(it->date, "20240101") << lie;
    }
}

TEST(Archive, ImportTwice) {
    testing::TempDir tmp;
    const fs::path src = phantom(tmp / "phantom");
    const Archive a{tmp / "arc"};
    auto first = import(a, src);
    ASSERT_TRUE(first) << first.error().chain();
    // By position: filed files come first, those already there second, patients and studies last.
    EXPECT_EQ(*first, (archive::ImportSummary{47, 0, 0, 1, 1}));
    EXPECT_EQ(first->describe(), "47 file(s) filed under 1 patient(s) / 1 study(ies)");
    // A sidecar lost since: the second import writes it again.
    ASSERT_TRUE(fs::remove(a.scan().at(0).studies.at(0).dir / "STUDY.txt"));
    auto second = import(a, src);
    ASSERT_TRUE(second);
    // Nothing is filed the second time and no patient is counted, but the study still is: its
    // files were met, and its lost sidecar is written again.
    EXPECT_EQ(*second, (archive::ImportSummary{0, 47, 0, 0, 1}));
    EXPECT_EQ(second->describe(), "0 file(s) filed under 0 patient(s) / 1 study(ies), 47 already there");
    const auto list = a.scan();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title(), "PHANTOM RT (RTTEST001)");
    ASSERT_EQ(list[0].studies.size(), 1u);
    EXPECT_EQ(list[0].studies[0].files, 47u);  // the sidecar was written again
    // Every copy equals its source byte for byte.
    std::size_t compared = 0;
    // The walk goes over the source and finds each copy through the SOP Instance UID read from the
    // file, cleaned the way the archive names its files.
    for (const auto& e : fs::directory_iterator(src)) {
        auto ff = testing::load(e.path());
        ASSERT_TRUE(ff);
        const std::string sop = testing::str(*ff->getDataset(), 0x0008, 0x0018);
        const fs::path copy = list[0].studies[0].dir / (archive::sanitize(sop) + ".dcm");
        EXPECT_EQ(read(copy), read(e.path())) << copy;
        ++compared;
    }
    // Without this count the loop would also pass on an empty source folder.
    EXPECT_EQ(compared, 47u);
}

TEST(Archive, ImportCases) {
    testing::TempDir tmp;
    const fs::path src = tmp / "src";
    write_text(src / "readme.txt", "not DICOM");
    write_dicom(src / "nosop.dcm", {"", "5.5", "X", "", "CT", "", ""});
    write_dicom(src / "ok.dcm", {"1.2.3", "5.5", "A/1", "Doe^Jane", "CT", "20200101", ""});
    // Same identity and same bytes as ok.dcm, so the result does not depend on which of the two is
    // met first.
    write_dicom(src / "dup.dcm", {"1.2.3", "5.5", "A/1", "Doe^Jane", "CT", "20200101", ""});
    write_dicom(src / "named.dcm", {"2.1", "6.6", "", "Doe^Jane", "CT", "", ""});
    write_dicom(src / "anon.dcm", {"3.1", "7.7", "", "", "CT", "", ""});
    write_dicom(src / "dots.dcm", {"..", ".", "..", "", "CT", "", ""});
    // A link to a folder outside the source is walked like a sub-folder.
    write_dicom(tmp / "outside/linked.dcm", {"4.1", "8.8", "L", "Linked", "MR", "", ""});
    fs::create_directory_symlink(tmp / "outside", src / "link");
    ::mkfifo((src / "fifo").c_str(), 0644);  // never opened

    const Archive a{tmp / "arc"};
    auto r = import(a, src);
    ASSERT_TRUE(r) << r.error().chain();
    // Filed are one of ok.dcm and dup.dcm, then named.dcm, anon.dcm, dots.dcm and linked.dcm. The
    // other twin is already there. Not DICOM are the text file and nosop.dcm, which has no SOP
    // Instance UID to be filed under; the FIFO is in none of the counts.
    EXPECT_EQ(r->filed, 5u);
    EXPECT_EQ(r->already_there, 1u);
    EXPECT_EQ(r->not_dicom, 2u);
    EXPECT_EQ(r->patients, 5u);  // ".." has a folder of its own, apart from no identity
    EXPECT_EQ(r->describe(), "5 file(s) filed under 5 patient(s) / 5 study(ies), 1 already there, 2 not DICOM");
    EXPECT_TRUE(fs::is_regular_file(a.root / "A_1/5.5/1.2.3.dcm"));
    EXPECT_EQ(read(a.root / "A_1/PATIENT.txt"), "name = Doe^Jane\nid = A/1\n");
    // Without a patient ID the name becomes the folder; without either, the folder is "unknown".
    EXPECT_TRUE(fs::is_regular_file(a.root / "Doe_Jane/6.6/2.1.dcm"));
    EXPECT_TRUE(fs::is_regular_file(a.root / "unknown/7.7/3.1.dcm"));
    EXPECT_TRUE(fs::is_regular_file(a.root / "L/8.8/4.1.dcm"));
    // "..", "." as identity stay inside the archive.
    EXPECT_TRUE(fs::is_regular_file(a.root / archive::patient_folder("..") / "unknown/unknown.dcm"));
    for (const auto& e : fs::recursive_directory_iterator(tmp / "arc"))
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();

    // A single file.
    auto one = import(Archive{tmp / "arc2"}, src / "ok.dcm");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->filed, 1u);

    // A folder with nothing to file gives its summary; a source that cannot be listed an error.
    fs::create_directories(tmp / "textonly");
    write_text(tmp / "textonly/a.txt", "x");
    // The source could be listed, so finding nothing is a summary of zeros and not an error.
    auto none = import(a, tmp / "textonly");
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_EQ(none->describe(), "0 file(s) filed under 0 patient(s) / 0 study(ies), 1 not DICOM");
    auto missing = import(a, tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "No DICOM files found in " + (tmp / "missing").string());
}

// Patient keys that clean to nothing, to "." or "..", or that hold characters outside ASCII get
// a folder of their own, named by a stable token; a key that cleans without loss keeps its
// plain name.
TEST(Archive, OddPatientKeysEachGetTheirOwnFolder) {
    // The token is the first 8 hex digits of the SHA-256 of the raw key, so the same key leads to
    // the same folder on every import. A replaced "/" alone brings no token: "A/1" becomes plain
    // "A_1". The empty key and the key "unknown" share one folder.
    const std::pair<std::string, std::string> names[] = {
        {"A/1", "A_1"},
        {"PAT7", "PAT7"},
        {"", "unknown"},
        {"unknown", "unknown"},
        {"..", "unknown-" + hash::sha256("..").substr(0, 8)},
        {"Müller^Jürgen", "M_ller_J_rgen-" + hash::sha256("Müller^Jürgen").substr(0, 8)},
    };
    for (const auto& [key, want] : names) EXPECT_EQ(archive::patient_folder(key), want) << key;

    testing::TempDir tmp;
    const fs::path src = tmp / "src";
    // The first three keys would share the folder "unknown" with the last patient if only the
    // cleaned text counted; the tokens keep the six apart.
    const std::vector<std::pair<std::string, std::string>> patients{
        {"..", ""}, {"/", ""}, {".", ""}, {"", "Müller^Jürgen"}, {"", "Müller^Jörg"}, {"", ""}};
    for (std::size_t i = 0; i < patients.size(); ++i)
        write_dicom(src / fmt::format("{}.dcm", i), {fmt::format("9.{}", i + 1), fmt::format("8.{}", i + 1),
                                                     patients[i].first, patients[i].second, "CT", "", ""});
    const Archive a{tmp / "arc"};
    auto r = import(a, src);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->filed, patients.size());
    EXPECT_EQ(r->patients, patients.size());
    std::set<std::string> folders;
    for (const auto& e : fs::directory_iterator(a.root)) folders.insert(e.path().filename().string());
    EXPECT_EQ(folders.size(), patients.size()) << fmt::format("{}", fmt::join(folders, " "));
    // The bytes are read as unsigned char because a plain char may be signed, and bytes from 0x80
    // up would then be negative and pass the comparison.
    for (const auto& f : folders)
        for (unsigned char c : f) EXPECT_LT(c, 0x80) << f;

    // A second import rewrites the sidecars of the studies it meets.
    const fs::path study = a.root / archive::patient_folder("..") / "8.1";
    // Study 8.1 belongs to the first patient, whose ID is "..". The import below files nothing new
    // there, yet the sidecar has to be written again.
    write_text(study / "STUDY.txt", "stale");
    auto again = import(a, src);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->already_there, patients.size());
    EXPECT_TRUE(read(study / "STUDY.txt").starts_with("uid = 8.1\n")) << read(study / "STUDY.txt");
}

// A copy that the file system refuses leaves nothing under the final name, and a later import
// files it properly.
TEST(Archive, RefusedCopyLeavesNoFinalFile) {
    testing::ChildTempDir tmp;
    const fs::path src = phantom(tmp / "phantom");
    const fs::path root = tmp / "arc";
    // The limit is set in a child because it holds for the whole process and would hit the other
    // tests too. Assertions inside would not reach this process, so the outcome is sent back as
    // text.
    auto [code, said] = testing::in_child([&](int fd) {
        // By default this signal ends the process when a write goes past the limit. Ignored, it
        // lets the write fail with an error that the import can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};  // CT slices are larger; sidecars and cards are smaller
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = import(Archive{root}, src);
        testing::say(fd, r ? "imported" : fmt::format("{:#}", r.error()));
        return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_NE(said.find(" into the archive: "), std::string::npos) << said;
    EXPECT_TRUE(said.starts_with("copy " + src.string())) << said;
    // Files small enough for the limit may have been filed before the first refused one, so .dcm
    // files are allowed here, but none above 4096 bytes and no temporary files.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        if (e.path().extension() == ".dcm") {
            EXPECT_LE(e.file_size(), 4096u) << e.path();
        }
    }
    auto again = import(Archive{root}, src);
    ASSERT_TRUE(again);
    // The split between the two counts depends on how far the first run came; only the sum is
    // fixed.
    EXPECT_EQ(again->filed + again->already_there, 47u);
    EXPECT_EQ(Archive{root}.scan().at(0).studies.at(0).files, 47u);
}

// An archive on a full file system (a 64 KiB tmpfs): the copy that does not fit leaves no file
// under its final name and no temporary file.
TEST(Archive, FullFileSystemLeavesNoFinalFile) {
    testing::ChildTempDir tmp;
    const fs::path src = phantom(tmp / "phantom");
    const fs::path root = tmp / "arc";
    fs::create_directories(root);
    // What is left in the archive is inspected inside the callback, where the small file system is
    // the one in use. Each finding is added to the report after a "|", so the check at the end
    // only has to look for that character.
    auto [code, said] = testing::in_small_tmpfs(root.string(), 64, [&](int fd) {
        auto r = import(Archive{root}, src);
        std::string report = r ? "imported" : fmt::format("{:#}", r.error());
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (!e.is_regular_file()) continue;
            const std::string name = e.path().filename().string();
            if (name.find(".tmp-") != std::string::npos) report += "|temporary " + name;
            if (e.path().extension() == ".dcm") {
                // A .dcm file in the archive has to equal one of the sources in full; a copy cut
                // short matches none and is reported as torn.
                auto copy = fsio::read_all(e.path()).value_or("");
                bool matched = false;
                for (const auto& s : fs::directory_iterator(src))
                    if (fsio::read_all(s.path()).value_or("") == copy) matched = true;
                if (!matched) report += "|torn " + name;
            }
        }
        testing::say(fd, report);
        return 0;
    });
    // Code 77 stands for a tmpfs that could not be mounted, which says nothing about the archive,
    // so the test is skipped and not failed.
    if (code == 77) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    ASSERT_EQ(code, 0);
    EXPECT_TRUE(said.starts_with("copy " + src.string())) << said;
    EXPECT_EQ(said.find("|"), std::string::npos) << said;
}

TEST(Archive, Remove) {
    testing::TempDir tmp;
    const fs::path root = tmp / "arc";
    fs::create_directories(root / "P1/S1");
    fs::create_directories(root / "P1/S2");
    fs::create_directories(tmp / "outside");
    const Archive a{root};
    struct Refused {
        fs::path path;
    };
    // Four of these are the archive itself in other spellings, which must not be removable as a
    // whole; the rest lie outside. One of those does not exist and still gets the refusal, so the
    // place is judged before existence. The message repeats the path as it was given, not as it
    // resolves.
    for (const fs::path& p : {root, root / ".", root / "P1/..", tmp / "outside", root / "P1/../../outside",
                              root / "P1/../../nothing-here", root / "../arc", fs::path("/")}) {
        auto r = a.remove(p);
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error().chain(), p.string() + " is not inside the archive");
    }
    EXPECT_TRUE(fs::exists(tmp / "outside"));
    // A ".." in the path is no reason to refuse: what counts is where the path leads, here to
    // P1/S1, and the sibling S2 stays.
    ASSERT_TRUE(a.remove(root / "P1/../P1/S1"));
    EXPECT_FALSE(fs::exists(root / "P1/S1"));
    EXPECT_TRUE(fs::exists(root / "P1/S2"));
    auto missing = a.remove(root / "P1/S9");
    ASSERT_FALSE(missing);
    // A missing path inside the archive passes the check of its place and fails at the removal
    // itself, so the error carries the "remove" context.
    EXPECT_EQ(missing.error().outer(), "remove " + (root / "P1/S9").string());
    // A link inside the archive to a folder outside resolves outside and is refused.
    fs::create_directory_symlink(tmp / "outside", root / "P2");
    EXPECT_FALSE(a.remove(root / "P2"));
    EXPECT_TRUE(fs::exists(tmp / "outside"));
    // Removing a patient takes the studies still in it along, here S2.
    ASSERT_TRUE(a.remove(root / "P1"));
    EXPECT_FALSE(fs::exists(root / "P1"));
}

TEST(Archive, RealSetsImportAndList) {
    testing::TempDir tmp;
    const fs::path real = qrv::testing::real_data_dir();
    std::size_t sets = 0;
    for (const auto& set : fs::directory_iterator(real)) {
        if (!set.is_directory()) continue;
        ++sets;
        // Each set gets an archive of its own, so the files listed afterwards can be compared with
        // what this one import filed.
        const Archive a{tmp / set.path().filename()};
        auto r = import(a, set.path());
        ASSERT_TRUE(r) << set.path() << ": " << r.error().chain();
        EXPECT_GT(r->filed, 0u) << set.path();
        const auto list = a.scan();
        std::uint64_t listed = 0;
        for (const auto& p : list)
            for (const auto& s : p.studies) listed += s.files;
        // Ties two separate counts together: the import's own and the sum of the file counts in
        // the listed studies.
        EXPECT_EQ(listed, r->filed) << set.path();
    }
    // Keeps the test from passing on an empty or half-filled data folder.
    EXPECT_GE(sets, 7u);
}

// The fast header reader gives what the toolkit gives, on every file it takes.
TEST(Archive, FastHeadersEqualTheToolkit) {
    testing::TempDir tmp;
    phantom(tmp / "phantom");
    // Blanks inside and around the values and a backslash in the description: cases where a reader
    // that trims or splits in its own way would differ from the toolkit.
    write_dicom(tmp / "odd/blanks.dcm", {" 1.2 .3 ", "4.5", "  id  ", "Doe^Jane ", "CT", "2020", " a\\b "});
    std::size_t fast = 0, all = 0;
    for (const fs::path& dir : {fs::path(qrv::testing::real_data_dir()), tmp.path()})
        for (const auto& e : fs::recursive_directory_iterator(dir)) {
            if (!e.is_regular_file()) continue;
            ++all;
            const auto toolkit = archive::detail::header_toolkit(e.path());
            // The fast reader may decline a file by returning nothing, and then there is nothing
            // to compare. When it does answer, the toolkit must call the file DICOM too and every
            // compared field must agree.
            if (auto h = archive::detail::header_fast(e.path())) {
                ++fast;
                EXPECT_TRUE(toolkit.dicom) << e.path();
                EXPECT_EQ(*h, toolkit) << e.path();
            }
        }
    EXPECT_GT(fast, 50u);
    // At least one file has to be declined, so the data also covers the way round the fast reader;
    // the check above makes sure that it takes more than 50.
    EXPECT_GT(all, fast);
}

// Copies read back in dcmdump and equal their sources under cmp.
TEST(ArchiveExt, CopiesReadInDcmdump) {
    testing::TempDir tmp;
    const fs::path src = phantom(tmp / "phantom");
    const Archive a{tmp / "arc"};
    ASSERT_TRUE(import(a, src));
    const auto list = a.scan();
    ASSERT_EQ(list.size(), 1u);
    std::size_t checked = 0;
    for (const auto& e : fs::directory_iterator(src)) {
        auto ff = testing::load(e.path());
        ASSERT_TRUE(ff);
        const fs::path copy =
            list[0].studies[0].dir / (archive::sanitize(testing::str(*ff->getDataset(), 0x0008, 0x0018)) + ".dcm");
        // cmp gives status 0 only for identical bytes. Paths are quoted because the command goes
        // through a shell.
        auto cmp = testing::run_command("cmp " + testing::quoted(e.path()) + " " + testing::quoted(copy));
        EXPECT_EQ(cmp.status, 0) << cmp.output;
        auto dump = testing::run_command("dcmdump -q " + testing::quoted(copy));
        EXPECT_EQ(dump.status, 0) << dump.output;
        // The SOP Instance UID has to show up in the dump, so a run that prints nothing and still
        // ends with status 0 does not pass.
        EXPECT_NE(dump.output.find("(0008,0018)"), std::string::npos);
        ++checked;
    }
    EXPECT_EQ(checked, 47u);
}

}  // namespace
}  // namespace qrv
