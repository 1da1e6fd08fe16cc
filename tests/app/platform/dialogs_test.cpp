// The desktop's dialogs through stand-in `zenity` and `kdialog` programs on PATH that record
// their argument vector and answer as told; `save_name` and the suggested names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/platform/dialogs.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::app::testing {
namespace {

namespace fs = std::filesystem;
using pick::Ask;

// Stand-ins on a PATH of their own: each writes its arguments (NUL-terminated) to a log, prints
// $STANDIN_OUT and exits with $STANDIN_STATUS.
class StandIns {
public:
    // PATH is replaced, not extended, so of the two dialog programs only those listed can be
    // found, and an empty list leaves none. The environment belongs to the whole process: let one
    // object be destroyed before the next is built, or the second saves the first one's PATH as
    // the old one.
    explicit StandIns(std::initializer_list<const char*> programs) {
        fs::create_directories(bin());
        for (const char* p : programs) {
            const fs::path f = bin() / p;
            std::ofstream(f) << "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > \"$STANDIN_LOG.${0##*/}\"\n"
                                "printf '%s' \"$STANDIN_OUT\"\nexit \"${STANDIN_STATUS:-0}\"\n";
            // A file written by ofstream is not executable, and a PATH lookup would not run it.
            fs::permissions(f, fs::perms::owner_all);
        }
        // getenv may return null, which a std::string must not be built from. The value is copied
        // before setenv changes it.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin().c_str(), 1);
        ::setenv("STANDIN_LOG", (tmp_ / "log").c_str(), 1);
        ::unsetenv("XDG_CURRENT_DESKTOP");
        // The STANDIN variables outlive the object, so a fresh one starts from a known answer
        // instead of the previous test's.
        answer("", 0);
    }
    ~StandIns() { ::setenv("PATH", old_path_.c_str(), 1); }
    void answer(const std::string& out, int status) {
        ::setenv("STANDIN_OUT", out.c_str(), 1);
        ::setenv("STANDIN_STATUS", std::to_string(status).c_str(), 1);
    }
    // The arguments a program was last given (its own name first, as run).
    std::vector<std::string> argv(const std::string& program) const {
        // Each run overwrites the log. If the program never ran there is no file and the result is
        // empty, so `.at(0)` on it throws and fails the test.
        std::ifstream in(tmp_ / ("log." + program), std::ios::binary);
        std::vector<std::string> out;
        // The NUL ends an argument rather than separating two, so an empty argument is kept and no
        // extra one appears at the end.
        for (std::string a; std::getline(in, a, '\0');) out.push_back(a);
        if (!out.empty()) out.front() = fs::path(out.front()).filename().string();
        return out;
    }
    const fs::path& dir() const { return tmp_.path(); }
    fs::path bin() const { return tmp_ / "bin"; }

private:
    qrv::testing::TempDir tmp_;
    std::string old_path_;
};

using V = std::vector<std::string>;

// No program is started here; only the built vectors are compared. With a start folder zenity gets
// a trailing slash, kdialog does not. Kdialog's start is positional and comes before the filter,
// so "." fills its place when a File request, or a Save with an empty name, has no start. Slashes
// in a suggested name become underscores: "SEG_../../etc/x.dcm" in /data gives
// "/data/SEG_.._.._etc_x.dcm".
TEST(Dialogs, ArgumentVectorsPerProgramKindAndFilter) {
    const struct {
        Ask ask;
        std::string title;
        V zenity;
        V kdialog;
    } cases[] = {
        {Ask{Ask::Folder{}},
         "Select a DICOM folder",
         {"zenity", "--file-selection", "--title=Select a DICOM folder", "--directory"},
         {"kdialog", "--title", "Select a DICOM folder", "--getexistingdirectory"}},
        {Ask{Ask::Files{}},
         "Select DICOM file(s) to add to workspace B",
         {"zenity", "--file-selection", "--title=Select DICOM file(s) to add to workspace B", "--multiple",
          "--separator=\n"},
         {"kdialog", "--title", "Select DICOM file(s) to add to workspace B", "--getopenfilename", "--multiple",
          "--separate-output"}},
        {Ask{Ask::File{fs::path("/home/u/axes"), pick::axis_filter()}},
         "Load an axis",
         {"zenity", "--file-selection", "--title=Load an axis", "--filename=/home/u/axes/",
          "--file-filter=Axis | *.axis"},
         {"kdialog", "--title", "Load an axis", "--getopenfilename", "/home/u/axes", "Axis (*.axis)"}},
        {Ask{Ask::File{std::nullopt, pick::protocol_filter()}},
         "Open a constraint protocol",
         {"zenity", "--file-selection", "--title=Open a constraint protocol",
          "--file-filter=protocol | *.txt *.csv *.protocol"},
         {"kdialog", "--title", "Open a constraint protocol", "--getopenfilename", ".",
          "protocol (*.txt *.csv *.protocol)"}},
        // An empty title keeps the service's own; an empty start is no start; an empty name is passed.
        {Ask{Ask::Save{"motion_A.csv", fs::path(""), pick::csv_filter()}},
         "",
         {"zenity", "--file-selection", "--save", "--filename=motion_A.csv", "--file-filter=CSV | *.csv"},
         {"kdialog", "--getsavefilename", "motion_A.csv", "CSV (*.csv)"}},
        {Ask{Ask::Save{"", std::nullopt, std::nullopt}},
         "Save the image",
         {"zenity", "--file-selection", "--title=Save the image", "--save", "--filename="},
         {"kdialog", "--title", "Save the image", "--getsavefilename", "."}},
        {Ask{Ask::Save{"SEG_../../etc/x.dcm", fs::path("/data"), std::nullopt}},
         "Save",
         {"zenity", "--file-selection", "--title=Save", "--save", "--filename=/data/SEG_.._.._etc_x.dcm"},
         {"kdialog", "--title", "Save", "--getsavefilename", "/data/SEG_.._.._etc_x.dcm"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pick::dialog_argv(pick::Program::Zenity, c.title, c.ask), c.zenity) << c.title;
        EXPECT_EQ(pick::dialog_argv(pick::Program::Kdialog, c.title, c.ask), c.kdialog) << c.title;
    }
}

TEST(Dialogs, TheChildGetsItsArgumentsVerbatimAndNoShell) {
    StandIns s({"zenity"});
    const std::string title = "a|b \"q\" 'r' $(touch PWNED) ; rm x / `id` \\ *";
    // The name holds a pipe, zenity's default separator, so splitting the answer there would break
    // the path.
    const fs::path chosen = s.dir() / "a file; with | odd $(chars)";
    // The file has to exist, because a File answer naming a missing path counts as no answer.
    std::ofstream(chosen) << "x";
    s.answer(chosen.string() + "\n", 0);
    const auto a = pick::desktop_dialog(title, Ask{Ask::File{}});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (std::vector<fs::path>{chosen}));
    // Comparing the whole vector catches a title that was split, expanded or unquoted on the way.
    EXPECT_EQ(s.argv("zenity"), (V{"zenity", "--file-selection", "--title=" + title}));
    EXPECT_FALSE(fs::exists("PWNED"));
    EXPECT_FALSE(fs::exists(s.dir() / "PWNED"));
}

TEST(Dialogs, AnswersByExitStatusAndOutput) {
    StandIns s({"zenity"});
    const fs::path f1 = s.dir() / "one.dcm", f2 = s.dir() / "two|three.dcm";
    std::ofstream(f1) << "1";
    std::ofstream(f2) << "2";
    const std::string missing = (s.dir() / "gone.dcm").string();
    // `served` tells whether a program handled the request, `answer` what was chosen; a cancel is
    // served without an answer. For Files one missing path discards the whole choice, while Save
    // accepts a path that does not exist yet.
    const struct {
        Ask ask;
        std::string out;
        int status;
        bool served;
        std::optional<std::vector<fs::path>> answer;
    } cases[] = {
        {Ask{Ask::Files{}}, f1.string() + "\n" + f2.string() + "\n", 0, true, std::vector<fs::path>{f1, f2}},
        {Ask{Ask::Files{}}, "", 0, true, std::nullopt},  // an empty choice is absent
        {Ask{Ask::Files{}}, "\n", 0, true, std::nullopt},
        {Ask{Ask::Folder{}}, s.dir().string() + "\n", 0, true, std::vector<fs::path>{s.dir()}},
        {Ask{Ask::Folder{}}, "", 1, true, std::nullopt},  // cancelled
        {Ask{Ask::File{}}, missing + "\n", 0, true, std::nullopt},
        {Ask{Ask::Files{}}, f1.string() + "\n" + missing + "\n", 0, true, std::nullopt},
        {Ask{Ask::Save{"x.csv", {}, {}}}, missing + "\n", 0, true, std::vector<fs::path>{missing}},
        {Ask{Ask::Save{"x.csv", {}, {}}}, s.dir().string(), 0, true, std::nullopt},  // a folder
        {Ask{Ask::Folder{}}, "", 5, false, std::nullopt},  // the program failed: not served
    };
    for (const auto& c : cases) {
        s.answer(c.out, c.status);
        const pick::Reply r = pick::run_dialog("t", c.ask);
        EXPECT_EQ(r.served, c.served) << c.out;
        EXPECT_EQ(r.answer, c.answer) << c.out;
    }
}

TEST(Dialogs, KdialogServesWhenZenityIsMissingAndNeitherMeansNoService) {
    {
        // The block ends this object's life, restoring PATH before the next one saves it.
        StandIns s({"kdialog"});
        s.answer(s.dir().string() + "\n", 0);
        const pick::Reply r = pick::run_dialog("Model folder", Ask{Ask::Folder{}});
        EXPECT_TRUE(r.served);
        EXPECT_EQ(r.answer, (std::vector<fs::path>{s.dir()}));
        EXPECT_EQ(s.argv("kdialog").at(0), "kdialog");
    }
    {
        StandIns s({});
        const pick::Reply r = pick::run_dialog("Model folder", Ask{Ask::Folder{}});
        EXPECT_FALSE(r.served);
        EXPECT_FALSE(pick::desktop_dialog("Model folder", Ask{Ask::Folder{}}));
    }
    {
        // A zenity that cannot start a dialog (no display) hands the request on to kdialog.
        StandIns s({"zenity", "kdialog"});
        s.answer("", 255);
        EXPECT_FALSE(pick::run_dialog("x", Ask{Ask::Folder{}}).served);
        EXPECT_EQ(s.argv("zenity").at(0), "zenity");
        EXPECT_EQ(s.argv("kdialog").at(0), "kdialog");
    }
}

TEST(Dialogs, SaveNames) {
    // `none` holds no filter, `empty` holds a filter without patterns; neither adds an extension.
    const std::optional<pick::Filter> csv = pick::csv_filter(), none, empty = pick::Filter{"Any", {}};
    const struct {
        std::string typed;
        std::optional<pick::Filter> filter;
        std::string name;
    } cases[] = {
        {"plan", csv, "plan.csv"},     {"  plan\t", csv, "plan.csv"},
        {"plan.txt", csv, "plan.txt"}, {"plan.final", csv, "plan.final"},
        {" plan ", none, "plan"},      {"plan", empty, "plan"},
        {"   ", csv, ".csv"},          {"\u3000plan\u00a0", csv, "plan.csv"},
    };
    // Surrounding blanks go first, including the ideographic and no-break spaces. The filter's
    // extension is added only to a name without one, so "plan.final" stays, and a name of blanks
    // alone becomes ".csv".
    for (const auto& c : cases) EXPECT_EQ(pick::save_name(c.typed, c.filter), c.name) << "'" << c.typed << "'";
    EXPECT_EQ(pick::one_component("a/b"), "a_b");
    // Only a name that is ".." as a whole is replaced; dots inside a longer name stay.
    EXPECT_EQ(pick::one_component(".."), "_");
    EXPECT_EQ(pick::one_component("SEG_Doe^John.dcm"), "SEG_Doe^John.dcm");
}

}  // namespace
}  // namespace qrv::app::testing
