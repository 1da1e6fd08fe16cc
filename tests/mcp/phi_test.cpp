// The redactor's orders and matches, text cleaning, and the identifying-data check.
#include <filesystem>
#include <functional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/par.hpp"
#include "base/progress.hpp"
#include "base/text.hpp"
#include "mcp/phi.hpp"
#include "rt/gen_test_data.hpp"
#include "study/loader.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::mcp::phi {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using qrv::testing::TempDir;

TEST(McpRedactor, FolderPathsTakeTheirLabelsLongestFirst) {
    Redactor r;
    r.add_root("/data/dicom/", "root1");
    // The root was given with a closing slash, yet the slash after the match survives: the result
    // is "root1/sub/file", not "root1sub/file".
    EXPECT_EQ(r.text("/Data/Dicom/sub/file"), "root1/sub/file");
    EXPECT_EQ(r.text("C:\\x \\data\\dicom\\a"), "C:\\x root1\\a");
    Redactor win;
    // Unescaped, this root is \\?\D:\scans\, the Windows long-path form. Texts usually carry the
    // plain D: form, so the prefix must not be needed for a match.
    win.add_root("\\\\?\\D:\\scans\\", "root1");
    EXPECT_EQ(win.text("D:/scans/p1 and D:\\scans\\p2"), "root1/p1 and root1\\p2");

    // The shorter root is added first on purpose. Replacing in the order of the calls would turn
    // "/a/b/c/x" into "root1/c/x" and show a folder name that has its own label.
    Redactor nested;
    nested.add_root("/a/b", "root1");
    nested.add_root("/a/b/c", "root2");
    EXPECT_EQ(nested.text("/a/b/c/x and /a/b/y"), "root2/x and root1/y");
    // The same rule for an output folder inside a data root: "/data/out/x.dcm" must not come out
    // as "root1/out/x.dcm".
    Redactor out_in_root;
    out_in_root.add_root("/data", "root1");
    out_in_root.add_root("/data/out", "output");
    EXPECT_EQ(out_in_root.text("/data/out/x.dcm"), "output/x.dcm");
}

// The order of values() matters to the result, because a short value replaced first can break up a
// longer one that contains it.
TEST(McpRedactor, ValuesAreSortedAndReplacedWhole) {
    Redactor r;
    r.add_values({"ABD", "ABC", "ABCD"});
    // Longer values come first and those of equal length go in byte order, so ABCD leads although
    // it was added last.
    EXPECT_EQ(r.values(), (std::vector<std::string>{"ABCD", "ABC", "ABD"}));

    // With SMITH tried first the text would become "patient [redacted] JOHN here" and the given
    // name would stay readable.
    Redactor names;
    names.add_values({"SMITH", "SMITH JOHN"});
    EXPECT_EQ(names.text("patient SMITH JOHN here"), "patient [redacted] here");

    // A value with a caret is stored as given, with a space for the caret, and as its single
    // parts. "DOE JOHN" precedes "DOE^JOHN" because both have eight characters and a space sorts
    // before a caret.
    Redactor pn;
    pn.add_values({"DOE^JOHN"});
    EXPECT_EQ(pn.values(), (std::vector<std::string>{"DOE JOHN", "DOE^JOHN", "JOHN", "DOE"}));
    pn.add_values({"Doe^John", "^", "x"});
    EXPECT_EQ(pn.values().size(), 5u);  // "^" adds the empty text; the rest are repeats or too short
    // Both spellings go as one mark each. The comparison ignores case, which is also why
    // "Doe^John" counted as a repeat of "DOE^JOHN" above.
    EXPECT_EQ(pn.text("Doe^John, doe john"), "[redacted], [redacted]");

    Redactor latin1;  // a value that is not UTF-8 still matches the text it came from
    latin1.add_values({"M\xdcLLER^HANS"});
    EXPECT_EQ(latin1.text("Patient M\xdcLLER HANS, m\xdcller"), "Patient [redacted], [redacted]");

    // The parts LI and WU are not stored on their own, unlike the three-letter DOE above. As plain
    // values, two letters would hit too much ordinary text.
    Redactor li;
    li.add_values({"LI^WU"});
    EXPECT_EQ(li.values(), (std::vector<std::string>{"LI WU", "LI^WU"}));
}

// Names go in through the second list of add_values, which learns more than the first: glued
// parts, parts in either order, and other separators such as underscore, hyphen or comma.
TEST(McpRedactor, NamesAreLearnedAsPeopleWriteThem) {
    struct Case {
        std::string name;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases = {
        {"Johnny Anonymous",
         {"Johnny thorax", "ANONYMOUS_ct", "CT johnnyanonymous", "AnonymousJohnny", "Anonymous, J"}},
        {"DOE^JANE", {"DOEJANE_ct", "CT janedoe", "JANEDOE", "Jane_Doe", "doe-jane", "Doe Jane", "jane doe"}},
        {"Lee-May^Ann", {"20060128_Lee_May_follow-up", "LeeMay", "AnnLee", "may.ann"}},
        {"Li^Pan", {"1_CT_Li_Pan_CT", "LiPan", "PanLi", "pan li", "Pan"}},
        {"Smith, Jo", {"SmithJo", "jo_smith", "smith"}},
        // A name written glued, met with a space inside it.
        {"ANONYMOUS^JOHNNY", {"GTV Anony mous", "CT_ANONY MOUS_JOHN NY", "an onymous"}},
    };
    for (const Case& c : cases) {
        Redactor r;
        // The first list stays empty so that a match can come only from the name rule, not from
        // the plain value rule.
        r.add_values({}, {c.name});
        for (const std::string& t : c.texts) {
            const std::string out = r.text(t);
            EXPECT_NE(out, t) << c.name << " in " << t;
            // A changed text is not enough, since one part could go and another stay. The output
            // is lowered and searched for the longer parts of the names above; the two-letter "li"
            // and "jo" are left out here and have their own test below.
            for (std::string_view part : {"johnny", "anonymous", "doe", "jane", "lee", "may", "ann", "pan", "smith"})
                EXPECT_EQ(text::lower(out).find(part), std::string::npos) << c.name << ": " << t << " -> " << out;
        }
    }
    // Only names are split: an institution keeps its words, an ID's digits are not learned alone.
    Redactor other;
    // These go into the first list, so "General Hospital" is known only as a whole and "hospital"
    // alone is kept.
    other.add_values({"General Hospital", "12-345"});
    EXPECT_EQ(other.text("the hospital, 345 slices"), "the hospital, 345 slices");
    EXPECT_EQ(other.text("General Hospital 12-345"), "[redacted] [redacted]");
}

// A two-letter name part goes wherever it stands as a word (camel-case and digit changes make
// word boundaries), never from inside a longer word; one that is also a common English word
// ("Do", "An") only where it is written with a capital, and modality codes and titles ("RT",
// "Dr") not at all, so that ordinary text stays readable.
TEST(McpRedactor, TwoLetterNamePartsGoOnlyAsWords) {
    struct Case {
        std::string name, text, expected;
    };
    // In "CTLi" the boundary lies between T and L, because "Li" starts a new capitalised word;
    // "LIVER" has no such break after LI. Parts written together or next to each other, as in
    // "XiaoLi" or "Do An", give one mark, not two. For "Dr Li Pan" the title is taken along where
    // it stands before a learnt part, though it is not learnt alone.
    const std::vector<Case> cases = {
        {"LI^XIAO", "Li_GTV", "[redacted]_GTV"},
        {"LI^XIAO", "CT Li", "CT [redacted]"},
        {"LI^XIAO", "CTLi", "CT[redacted]"},
        {"LI^XIAO", "LI", "[redacted]"},
        {"LI^XIAO", "li 2", "[redacted] 2"},
        {"LI^XIAO", "LIVER", "LIVER"},
        {"LI^XIAO", "Lipid, limit, Lung_Lt", "Lipid, limit, Lung_Lt"},
        {"LI^XIAO", "XiaoLi", "[redacted]"},
        {"LI^XIAO", "LiXiao_CT", "[redacted]_CT"},
        {"Smith, Jo", "Jo", "[redacted]"},
        {"Smith, Jo", "jo", "[redacted]"},
        {"Smith, Jo", "Joint, major", "Joint, major"},
        {"DO^AN", "Do", "[redacted]"},
        {"DO^AN", "AN_CT", "[redacted]_CT"},
        {"DO^AN", "Do An", "[redacted]"},
        {"DO^AN", "we do an export: it is an error, do not retry", "we do an export: it is an error, do not retry"},
        {"DO^AN", "DOAN", "[redacted]"},
        {"PHANTOM^RT", "RT Dose of Phantom", "RT Dose of [redacted]"},
        {"Dr Li Pan", "Dr Li's MR series, Dr Pan", "[redacted]'s MR series, [redacted]"},
    };
    for (const Case& c : cases) {
        Redactor r;
        r.add_values({}, {c.name});
        EXPECT_EQ(r.text(c.text), c.expected) << c.name << " in " << c.text;
    }
    // Met as a value of its own (a patient ID "DO"), the word goes in any case.
    Redactor both;
    // Calls to add_values add up. The second call gives DO the looser rule of a plain value and
    // leaves what the first one learnt in place.
    both.add_values({}, {"DO^AN"});
    both.add_values({"DO"});
    EXPECT_EQ(both.text("do not"), "[redacted] not");
    // AN came from the name only, so it still needs a capital and the lower-case word is kept.
    EXPECT_EQ(both.text("an error"), "an error");
}

TEST(McpRedactor, RootsAreReplacedOnlyAsWholePaths) {
    Redactor r;
    r.add_root("/x/out", "output");
    r.add_root("/data", "root1");
    // "/x/outside" begins with the letters of the root "/x/out" but is a different folder. A plain
    // prefix match would give "outputside/secret".
    EXPECT_EQ(r.text("/x/outside/secret and /x/out/a"), "/x/outside/secret and output/a");
    // Sentence punctuation ends a path: a full stop or a colon followed by a space does not keep
    // the root from matching.
    EXPECT_EQ(r.text("wrote /x/out. Then /data: done"), "wrote output. Then root1: done");
    // A digit, or a full stop with more name after it, continues the folder name, so "/data2" and
    // "/data.bak" are other folders. "/a/data" fails on the left side, since the root must start
    // the path.
    EXPECT_EQ(r.text("/data2/p and /a/data/p and /data.bak"), "/data2/p and /a/data/p and /data.bak");
    EXPECT_EQ(r.text("'/data' \"/data/p\""), "'root1' \"root1/p\"");
}

// Short values occur by chance inside words and numbers, so they need free space on both sides.
// The nine-character RTTEST001 is distinctive enough to be matched inside other text.
TEST(McpRedactor, ShortValuesOnlyWhereNothingTouchesThem) {
    Redactor r;
    r.add_values({"12", "MAX", "RTTEST001"});
    EXPECT_EQ(r.text("ds12"), "ds12");
    // A comma leaves a value free, but a decimal point between digits does not: 12.50 and 3.12 are
    // measurements and must not lose their digits to the ID "12".
    EXPECT_EQ(r.text("Structure,12.50,3.12"), "Structure,12.50,3.12");
    EXPECT_EQ(r.text("ID 12, next"), "ID [redacted], next");
    // "Dmax" holds MAX inside a word and stays. The full stop after "Max." ends a sentence and
    // does not count as touching.
    EXPECT_EQ(r.text("Dmax 60, patient Max."), "Dmax 60, patient [redacted].");
    EXPECT_EQ(r.text("xRTTEST001y"), "x[redacted]y");  // long values match anywhere
    // A boundary test that knew only ASCII letters would see the bytes of the accented letter as a
    // gap and replace the 12.
    EXPECT_EQ(r.text("\u00e912"), "\u00e912");              // a non-ASCII letter touches it too

    // Keys take folder labels only: a patient MAX keeps every "max" member.
    json j = {{"max", 60}, {"dmax", "MAX"}, {"rows", json::array({"12", "a12"})}, {"n", 12}};
    // Only strings are rewritten. The number 12 keeps its value and type although its digits equal
    // a listed value, while the string "12" in the array is replaced.
    const json out = r.json(j);
    EXPECT_EQ(out,
              (json{{"max", 60}, {"dmax", "[redacted]"}, {"rows", json::array({"[redacted]", "a12"})}, {"n", 12}}));
}

TEST(McpRedactor, ShortValuesMatchAtCaseAndDigitBoundaries) {
    Redactor r;
    // The name is given as a plain value here, so its parts are matched one by one and glued forms
    // are not learnt. That is why "JohnDoe" gives two marks and "johndoe" stays, where the name
    // list would replace it.
    r.add_values({"DOE^JOHN", "12"});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"root2/JohnDoe2", "root2/[redacted][redacted]2"},
        {"JOHNDoe", "[redacted][redacted]"},
        {"2john", "2[redacted]"},
        {"scan_doe7", "scan_[redacted]7"},
        {"xDoe", "x[redacted]"},
        // No boundary inside a word of one case, nor between a lower-case and a following letter.
        {"johndoe", "johndoe"},
        {"Redoes", "Redoes"},
        {"DOEJOHN", "DOEJOHN"},
        {"Johnny", "Johnny"},
        // A value of digits stays joined to letters: handles and numbers keep their form.
        {"ds12", "ds12"},
        {"reg12b", "reg12b"},
    };
    // In "JOHNDoe" the break falls before the D, as "Doe" starts a new capitalised word.
    // "scan_doe7" ends at the change from letter to digit, but the value "12" gets no such break
    // in "ds12".
    for (const auto& [in, want] : cases) EXPECT_EQ(r.text(in), want) << in;
}

TEST(McpRedactor, JsonKeysThatMeetKeepTheLaterMember) {
    Redactor r;
    r.add_root("/data", "root1");
    r.add_values({"SECRET"});
    // "/data/x" becomes "root1/x" and meets the member already called that. The library keeps
    // object members sorted by key, so "/data/x" is visited before "root1/x", and the later value
    // 2 wins over 1. Later means key order here, not the order written in this line.
    const json in = {{"/data/x", 1}, {"root1/x", 2}, {"/data/y", {{"k", "/data/z SECRET"}}}, {"num", 123456}};
    const json out = r.json(in);
    EXPECT_EQ(out, (json{{"root1/x", 2}, {"root1/y", {{"k", "root1/z [redacted]"}}}, {"num", 123456}}));
    // Invalid UTF-8 never fails a call: it becomes U+FFFD and the value dumps.
    const json bad = r.json(json{{"t", std::string("a\xff"
                                                   "b")}});
    // The literals are split before the b because a hex escape takes in as many hex digits as
    // follow, and b is one. Joined up, the last escape would read as \xbdb.
    EXPECT_EQ(bad["t"],
              "a\xef\xbf\xbd"
              "b");
    // The library's dump() throws on invalid UTF-8 by default, so a bad byte left in a value would
    // fail only later, when the reply is written out.
    EXPECT_NO_THROW((void)bad.dump());
    // With no roots and no values added, text comes back unchanged.
    EXPECT_EQ(Redactor{}.text("/data/x"), "/data/x");
}

TEST(McpRedactor, LongArraysGiveTheSameResultOnAnyThreadCount) {
    Redactor r;
    r.add_root("/data/site", "root1");
    r.add_values({"DOE^JANE", "12"});
    json rows = json::array();
    // The rows mix a root, a name, a short number and nested arrays, so that each kind of
    // replacement is compared between the two runs below.
    for (int i = 0; i < 3000; ++i)
        rows.push_back(json{{"file", fmt::format("/data/site/p{}/doe jane {}.dcm", i, i % 20)},
                            {"csv", fmt::format("12,{}.12", i)},
                            {"list", json::array({"JANE", i})}});
    // The run on one thread is the reference. The eight-thread run must give the same rows in the
    // same order, not just the same set.
    const json one = par::with_threads(1, [&] { return r.json(rows); });
    const json many = par::with_threads(8, [&] { return r.json(rows); });
    EXPECT_EQ(one, many);
    // Row 12 is "/data/site/p12/doe jane 12.dcm". The 12 in "p12" touches a letter and stays; "doe
    // jane" is one mark and the free 12 before ".dcm" is the second.
    EXPECT_EQ(one[12]["file"], "root1/p12/[redacted] [redacted].dcm");
    EXPECT_EQ(one[7]["csv"], "[redacted],7.12");
    EXPECT_EQ(one[7]["list"], (json{"[redacted]", 7}));
}

// Names as the anonymiser's rule matches them: any case, composed or decomposed, umlauts written
// out or left off, parts glued; learnt from either spelling. Words that only look alike stay.
TEST(McpRedactor, NamesOutsideAsciiInEveryForm) {
    // These two bytes are U+0308 in UTF-8, so this spelling looks like the composed one on screen
    // but differs from it byte by byte.
    const std::string nfd_mueller = "Mu\xcc\x88ller";  // u + combining diaeresis
    struct Case {
        const char* learnt;
        std::string text;
        std::string shown;
    };
    // The first rows need case folding beyond ASCII, and the umlaut read as "ue", as "u", or as
    // two code points. A person name may hold three groups split by "=", and each is learnt, so
    // the Japanese surname goes in both scripts. The single Hangul syllable goes too, short as it
    // is. For the ID the digit run 7731902 is enough, but 773190, one digit short, is kept.
    const std::vector<Case> cases = {
        {"M\u00fcller^J\u00fcrgen", "Dr M\u00dcLLER seen", "Dr [redacted] seen"},
        {"M\u00fcller^J\u00fcrgen", "folder " + nfd_mueller + "_J", "folder [redacted]_J"},
        {"M\u00fcller^J\u00fcrgen", "MUELLER JUERGEN thorax", "[redacted] thorax"},
        {"M\u00fcller^J\u00fcrgen", "Muller", "[redacted]"},
        {"M\u00fcller^J\u00fcrgen", "GTV_J\u00fcrgenM\u00fcller", "GTV_[redacted]"},
        {"M\u00dcLLER^J\u00dcRGEN", "M\u00fcller, J\u00fcrgen", "[redacted], [redacted]"},
        {"M\u00dcLLER^J\u00dcRGEN", "j\u00fcrgen", "[redacted]"},
        {"\u041c\u044e\u043b\u043b\u0435\u0440^\u042e\u0440\u0433\u0435\u043d",
         "\u041c\u042e\u041b\u041b\u0415\u0420 CT", "[redacted] CT"},
        {"M\u00fcller^J\u00fcrgen", "folder Ju\xcc\x88rgen-Mu\xcc\x88ller", "folder [redacted]-[redacted]"},
        {"M\u00fcller^J\u00fcrgen", "GTV_M\u00fc ller", "GTV_[redacted]"},
        {"M\u00fcller^J\u00fcrgen", "GTV_\uff2d\u00fcller", "GTV_[redacted]"},
        {"Yamada^Tarou=\u5c71\u7530^\u592a\u90ce=\u3084\u307e\u3060^\u305f\u308d\u3046",
         "GTV_\u5c71\u7530, PTV_\u3084\u307e\u3060", "GTV_[redacted], PTV_[redacted]"},
        {"Hong^Gildong=\ud64d^\uae38\ub3d9", "GTV_\ud64d", "GTV_[redacted]"},
        {"MRN7731902", "GTV_7731902", "GTV_[redacted]"},
        // Not the name: left as it is (a text in compatibility forms keeps them).
        {"M\u00fcller^J\u00fcrgen", "Mullet M\u00fcl", "Mullet M\u00fcl"},
        {"M\u00fcller^J\u00fcrgen", "10 \uff4d\uff4d\u00b3", "10 \uff4d\uff4d\u00b3"},
        {"MRN7731902", "GTV_773190", "GTV_773190"},
    };
    for (const auto& c : cases) {
        Redactor r;
        // The text is given both as value and as name, so the two rules work on the same input and
        // must still leave one mark per match.
        r.add_values({c.learnt}, {c.learnt});
        EXPECT_EQ(r.text(c.text), c.shown) << c.learnt << " / " << c.text;
        // Strings inside JSON must come out exactly as text() gives them, including the
        // look-alikes that are to stay as they are.
        EXPECT_EQ(r.json(json{{"k", c.text}})["k"], c.shown) << c.text;
    }
}

// This helper is simpler than the redactor: it looks for one text, has no word boundaries and does
// not fold accents.
TEST(McpRedactor, ReplaceCiKeepsTheRestAndComparesOnlyAsciiCaseless) {
    EXPECT_EQ(replace_ci("aXbxc", "x", "-"), "a-b-c");
    EXPECT_EQ(replace_ci("abc", "", "-"), "abc");
    // The search runs from left to right and goes on after each replacement: the first two letters
    // become "b" and the last "a" has no partner left.
    EXPECT_EQ(replace_ci("aaa", "aa", "b"), "ba");
    // The capital and the small accented E differ in bytes and are not folded, so nothing matches.
    // Name matching in the redactor does fold them.
    EXPECT_EQ(replace_ci("\u00c9t\u00e9", "\u00e9t\u00e9", "x"), "\u00c9t\u00e9");
}

TEST(McpRedactor, CleanText) {
    EXPECT_EQ(clean_text("A\aB"), "AB");
    // Control characters are dropped, not turned into spaces, so "name" and "x" close up; the
    // spaces at the start are trimmed.
    EXPECT_EQ(clean_text("  name\tx\n\0\0"), "namex");
    EXPECT_EQ(clean_text(std::string("a\xc2\x85z")), "az");  // U+0085 is a control character
    // Warnings and labels longer than a DICOM value stay whole; only a hostile length is cut.
    const std::string warning =
        "RT Dose 3 was left out: it references a plan of another patient, and it carries no frame of reference";
    EXPECT_EQ(clean_text(warning), warning);
    const std::string most(CLEAN_TEXT_MAX, 'x');
    EXPECT_EQ(clean_text(most), most);
    // One character over the limit costs two: the text is cut to CLEAN_TEXT_MAX - 1 so that the
    // ellipsis still fits within the limit.
    EXPECT_EQ(clean_text(most + "y"), std::string(CLEAN_TEXT_MAX - 1, 'x') + "\u2026");
    // Two of the 30 b's give way to one two-byte letter, leaving 29 characters. The whole has
    // CLEAN_TEXT_MAX + 5 characters and must be cut. What remains is the a's, the accented letter
    // and 22 b's, which shows that the limit counts characters, not bytes, and that no letter is
    // split.
    const std::string accents = std::string(CLEAN_TEXT_MAX - 24, 'a') + std::string(30, 'b').replace(0, 2, "\u00e9");
    // CLEAN_TEXT_MAX - 1 characters (one of two bytes) and "…"
    EXPECT_EQ(clean_text(accents).size(), CLEAN_TEXT_MAX - 24 + 2 + 22 + 3);
    EXPECT_EQ(clean_text(std::string("x\xff")), "x\ufffd");
}

TEST(McpRedactor, VerdictDescriptions) {
    PhiVerdict v;
    // A verdict with no tags is a pass, and its text gives the number of files. Once tags are set,
    // the same object describes a finding.
    v.files = 3;
    // A pass says what was looked for.
    EXPECT_TRUE(v.describe().starts_with("anonymized (3 files checked: the patient's name, IDs, birth date"))
        << v.describe();
    EXPECT_NE(v.describe().find("every person name at any depth"), std::string::npos);
    v.tags = {"PatientName"};
    EXPECT_EQ(v.describe(), "carries identifying data in 1 tag (PatientName)");
    v.tags = {"PatientName", "PatientID", "PatientBirthDate"};
    EXPECT_EQ(v.describe(), "carries identifying data in 3 tags (PatientName, PatientID, PatientBirthDate)");
    v.tags = {"PatientName", "PatientID", "PatientBirthDate", "AccessionNumber", "InstitutionName"};
    // Up to three tags are listed in full. From four on, the first three are named and the rest
    // counted: 5 - 3 = 2 more.
    EXPECT_EQ(v.describe(), "carries identifying data in 5 tags (PatientName, PatientID, PatientBirthDate and 2 more)");
    // Private elements are named where the list is cut, the first four of them.
    v.tags.emplace_back("private element (0011,1010) of \"QA SITE\"");
    // The count still covers the whole rest, 6 - 3 = 3, and the private element named after it is
    // one of those three.
    EXPECT_EQ(v.describe(),
              "carries identifying data in 6 tags (PatientName, PatientID, PatientBirthDate and 3 more, among them "
              "private element (0011,1010) of \"QA SITE\")");
    // Five more make six private elements. Four are named, 1010 to 1013, and the other two are
    // only counted.
    for (int e = 0x1011; e <= 0x1015; ++e) v.tags.push_back(fmt::format("private element (0011,{:04x})", e));
    EXPECT_TRUE(
        v.describe().ends_with("among them private element (0011,1010) of \"QA SITE\", private element "
                               "(0011,1011), private element (0011,1012), private element (0011,1013) and 2 "
                               "other private elements)"))
        << v.describe();
    EXPECT_EQ(c_public("/data x").text, "/data x");
}

// A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
// failed but runs on.
void set_value(const fs::path& file, const DcmTagKey& tag, const std::string& value) {
    DcmFileFormat ff;
    ASSERT_TRUE(ff.loadFile(file.c_str()).good());
    // DCMTK may leave large values in the file and read them on demand. Saving goes to the same
    // path, so they must be in memory before the file is overwritten.
    ff.loadAllDataIntoMemory();
    ff.getDataset()->putAndInsertString(tag, value.c_str());
    ASSERT_TRUE(ff.saveFile(file.c_str()).good());
}

TEST(McpCheck, PhantomVerdictIsTheSameOnAnyThreadCount) {
    TempDir dir;
    ASSERT_TRUE(gen_test_data::generate(dir / "study", {}, [](std::string_view) {}));
    fs::create_directories(dir / "study" / "sub");
    fs::copy_file(dir / "study" / "RS_synth.dcm", dir / "study" / "sub" / "RS_copy.dcm");
    // The spaces around the name are there to be trimmed: the verdict is expected to hold "General
    // Hospital" without them.
    set_value(dir / "study" / "sub" / "RS_copy.dcm", DCM_InstitutionName, "  General Hospital \0");
    set_value(dir / "study" / "RP_synth.dcm", DCM_OperatorsName, "anon_1a2B3c");  // the alias form
    // One character shorter than the alias above, so it is treated as a real name: its tag and its
    // value are both reported below.
    set_value(dir / "study" / "RD_synth.dcm", DCM_ReferringPhysicianName, "anon_1a2b3");  // not quite
    fs::create_symlink(dir / "study" / "RD_synth.dcm", dir / "study" / "link.dcm");
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before the folder is sampled.
    std::ofstream(dir / "study" / "notes.txt") << "not DICOM";

    progress::Progress progress;
    auto study = loader::load_directory(dir / "study", progress);
    ASSERT_TRUE(study) << fmt::format("{:#}", study.error());
    const auto files = sample_files(*study, dir / "study");
    // Every file of the CT, then every other regular file (links not sampled).
    const std::size_t ct = study->series[0].files.size();
    EXPECT_EQ(files.size(), ct + 3u + 4u + 1u + 1u);
    EXPECT_EQ(files.front(), study->series[0].files.front());
    EXPECT_EQ(std::count(files.begin(), files.end(), dir / "study" / "link.dcm"), 0);
    // Without a folder to walk, the sample is as long as the CT's own file list and takes in
    // nothing that lies beside it.
    EXPECT_EQ(sample_files(*study, std::nullopt).size(), ct);

    const PhiVerdict one = par::with_threads(1, [&] { return classify(files); });
    const PhiVerdict many = par::with_threads(32, [&] { return classify(files); });
    // Comparing the vectors also compares their order, so results from single files must be merged
    // independently of which thread ends first.
    EXPECT_EQ(one.tags, many.tags);
    EXPECT_EQ(one.values, many.values);
    EXPECT_EQ(one.files, files.size());
    // The identity tags, then the real dates wherever they stand.
    EXPECT_EQ(one.tags, (std::vector<std::string>{"PatientName", "PatientID", "PatientBirthDate", "AccessionNumber",
                                                  "ReferringPhysicianName", "InstitutionName", "StudyDate",
                                                  "RTPlanDate", "StructureSetDate", "ContentDate",
                                                  "TreatmentControlPointDate", "TreatmentDate"}));
    // The values are in plain ascending order here, unlike Redactor::values(), which puts the
    // longest first.
    EXPECT_TRUE(std::is_sorted(one.values.begin(), one.values.end()));
    EXPECT_NE(std::find(one.values.begin(), one.values.end(), "General Hospital"), one.values.end());
    EXPECT_NE(std::find(one.values.begin(), one.values.end(), "anon_1a2b3"), one.values.end());
    // The alias in OperatorsName is no identifying value, which is also why that tag is absent
    // from the list above.
    EXPECT_EQ(std::find(one.values.begin(), one.values.end(), "anon_1a2B3c"), one.values.end());
}

// The check is the anonymiser's rule: each of these alone is found in a phantom file and named;
// without them it is not named.
TEST(McpCheck, EveryPersonNameAndEveryTextWithThePatientsNameIsFound) {
    TempDir dir;
    ASSERT_TRUE(gen_test_data::generate(dir / "study", {}, [](std::string_view) {}));
    const fs::path ct = dir / "study" / "CT_000.dcm";
    ASSERT_TRUE(fs::exists(ct));
    // Each call starts from a fresh copy of the same CT slice, so nothing set by an earlier case
    // can leak into the next. The patient's name and ID are set before f runs, because the text
    // cases are found by comparing with them. The checks use EXPECT, as ASSERT cannot be used in a
    // function that returns a value.
    auto put = [&](const std::function<void(DcmDataset&)>& f) {
        const fs::path p = dir / "one.dcm";
        fs::copy_file(ct, p, fs::copy_options::overwrite_existing);
        DcmFileFormat ff;
        EXPECT_TRUE(ff.loadFile(p.c_str()).good());
        ff.loadAllDataIntoMemory();
        DcmDataset& ds = *ff.getDataset();
        // ISO_IR 192 declares the strings as UTF-8; the names below hold umlauts that would
        // otherwise be read in the wrong character set.
        ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
        ds.putAndInsertString(DCM_PatientName, "M\u00fcller^J\u00fcrgen");
        ds.putAndInsertString(DCM_PatientID, "MRN7731902");
        f(ds);
        EXPECT_TRUE(ff.saveFile(p.c_str()).good());
        return classify({p});
    };
    struct Case {
        const char* keyword;
        std::function<void(DcmDataset&)> set;
    };
    // The first three cases hold people other than the patient and are found because the element
    // is a person name. The next two are free text and count only because the patient's name
    // stands in them, once written out with "ue" and once decomposed.
    const std::vector<Case> cases = {
        {"OtherPatientNames", [](DcmDataset& d) { d.putAndInsertString(DCM_OtherPatientNames, "Kowalski^Jan"); }},
        {"PatientMotherBirthName",
         [](DcmDataset& d) { d.putAndInsertString(DCM_PatientMotherBirthName, "Schmidt^Anna"); }},
        {"RequestingPhysician", [](DcmDataset& d) { d.putAndInsertString(DCM_RequestingPhysician, "Nowak^Piotr"); }},
        {"ImageComments", [](DcmDataset& d) { d.putAndInsertString(DCM_ImageComments, "MUELLER JUERGEN follow-up"); }},
        {"SeriesDescription",
         [](DcmDataset& d) { d.putAndInsertString(DCM_SeriesDescription, "Thorax Mu\xcc\x88ller"); }},
        {"private element (0011,1010) of \"SALTED PLANNING\"",
         [](DcmDataset& d) {
             // The creator in (0011,0010) reserves the elements (0011,1000) to (0011,10FF). The
             // element set next falls in that block, which is how the verdict can name its owner.
             d.putAndInsertString(DcmTag(0x0011, 0x0010, EVR_LO), "SALTED PLANNING");
             d.putAndInsertString(DcmTag(0x0011, 0x1010, EVR_LO), "J\u00fcrgen M\u00fcller MRN7731902");
         }},
    };
    // The baseline has the same patient but no added element. It shows that a keyword found below
    // comes from the case and not from the phantom itself.
    const PhiVerdict plain = put([](DcmDataset&) {});
    for (const auto& c : cases) {
        const PhiVerdict v = put(c.set);
        EXPECT_NE(std::find(v.tags.begin(), v.tags.end(), c.keyword), v.tags.end())
            << c.keyword << ": " << v.describe();
        EXPECT_EQ(std::find(plain.tags.begin(), plain.tags.end(), c.keyword), plain.tags.end()) << c.keyword;
    }
    // A name learnt from a nested person name is redacted later.
    const PhiVerdict nested = put([](DcmDataset& d) { d.putAndInsertString(DCM_OtherPatientNames, "Kowalski^Jan"); });
    // The name is kept in its stored form with the caret, and it belongs to someone other than the
    // patient, so the list of names is wider than PatientName.
    EXPECT_NE(std::find(nested.names.begin(), nested.names.end(), "Kowalski^Jan"), nested.names.end());
}

}  // namespace
}  // namespace qrv::mcp::phi
