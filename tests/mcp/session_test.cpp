// The session: handles, the open-dataset limit, closing, labels back to folders, output folders
// and the volume cache.
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "analysis/motion_report.hpp"
#include "dicom/dicom_export.hpp"
#include "mcp/server.hpp"
#include "mcp/session.hpp"
#include "support/mcp_fixture.hpp"

namespace qrv::mcp::session {
namespace {

namespace fs = std::filesystem;
using qrv::testing::TempDir;
using json = nlohmann::json;

// Follows the handles through opening, refusal and closing. With a limit of two, the third dataset
// is refused, and closing ds1 must free a place without freeing its number.
TEST(McpSession, HandlesCountPerPrefixAndAreNeverReused) {
    config::Config c;
    c.max_open_datasets = 2;
    Session s(c);
    // Each prefix has its own counter, so "greg" starts at 1 after "reg" has reached 2.
    EXPECT_EQ(s.mint("reg"), "reg1");
    EXPECT_EQ(s.mint("reg"), "reg2");
    EXPECT_EQ(s.mint("greg"), "greg1");
    ASSERT_TRUE(s.add_dataset({}, "/a", "root1", {}));
    ASSERT_TRUE(s.add_dataset({}, "/b", "root1", {}));
    auto third = s.add_dataset({}, "/c", "root1", {});
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error().chain(), "2 datasets are open, the configured maximum; close one first");
    // The records are pushed in directly with handles written by hand, as only their dataset names
    // matter here: reg1 and greg1 refer to ds1, reg2 does not.
    s.registrations().push_back({"reg1", "ds1", "ds2", 0, 0, nullptr});
    s.registrations().push_back({"reg2", "ds2", "ds3", 0, 0, nullptr});
    s.group_registrations().push_back({"greg1", "ds2", "4D", "ds1", {}, 0, 0});
    s.runs().push_back({"run1", "ds1", nullptr});
    // Closing a dataset drops the registrations that name it on either side, and the group
    // registrations that name it too. A motion run stays, even though run1 names ds1.
    ASSERT_TRUE(s.close_dataset("ds1"));
    EXPECT_EQ(s.registrations().size(), 1u);
    EXPECT_EQ(s.registrations()[0].handle, "reg2");
    EXPECT_TRUE(s.group_registrations().empty());
    EXPECT_EQ(s.runs().size(), 1u);
    auto again = s.close_dataset("ds1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain(), "no open dataset 'ds1'");
    // Handles match exactly: ds2 is open at this point, yet neither another case nor a leading
    // space finds it.
    EXPECT_FALSE(s.dataset("DS2"));
    EXPECT_FALSE(s.dataset(" ds2"));
    auto next = s.add_dataset({}, "/d", "root1", {});
    ASSERT_TRUE(next);
    // The refused third dataset used up no number, and the closed ds1 is not handed out again, so
    // the next handle is ds3.
    EXPECT_EQ((*next)->handle, "ds3");
}

// Callers count series from 1 while the study's vector counts from 0, and series_index converts
// between them. Number 2 gives index 1, and 0 and 3 are refused when there are two series.
TEST(McpSession, SeriesNumbers) {
    Dataset d;
    d.handle = "ds1";
    auto none = Session::series_index(d, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), "dataset ds1 holds no image series");
    d.study.series.resize(2);
    d.study.active_series = 1;
    // Without a number the active series is used; active_series is already a 0-based index and is
    // returned unchanged.
    EXPECT_EQ(*Session::series_index(d, std::nullopt), 1u);
    EXPECT_EQ(*Session::series_index(d, 2), 1u);
    EXPECT_EQ(Session::series_index(d, 0).error().chain(), "series numbers start at 1");
    EXPECT_EQ(Session::series_index(d, 3).error().chain(), "dataset ds1 has 2 series; there is no series 3");
}

TEST(McpSession, LabelsInClientPathsLeadBackToTheirFolders) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    config::Config c;
    // Ten roots are needed so that one label, root1, is the beginning of another, root10. Matching
    // by bare prefix would take "root10/x" for root1 followed by "0/x".
    for (int i = 1; i <= 10; ++i) {
        c.roots.push_back(base / fmt::format("r{}", i));
        fs::create_directories(c.roots.back() / "x" / "p7");
    }
    c.output_dir = base / "out";
    Session s(c);
    // Four spellings of one path: backslashes, leading "./" parts and doubled slashes must all
    // lead to the same folder and label.
    for (const char* p : {"root1/x/p7", "root1\\x\\p7", "./root1/x/p7", "././root1//x/p7"}) {
        auto r = s.resolve_input(p);
        ASSERT_TRUE(r) << p << ": " << fmt::format("{:#}", r.error());
        EXPECT_EQ(r->path, base / "r1" / "x" / "p7") << p;
        EXPECT_EQ(r->label, "root1");
    }
    auto ten = s.resolve_input("root10/x");
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->path, base / "r10" / "x");
    EXPECT_EQ(ten->label, "root10");
    EXPECT_EQ(s.resolve_input("root1")->path, base / "r1");
    EXPECT_FALSE(s.resolve_input("root1x/x"));  // not a label: taken as a relative path

    // The session's output folder, and a subfolder literally named "session" of the output folder.
    auto out = s.out_dir();
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    fs::create_directories(*out / "a");
    fs::create_directories(base / "out" / "session" / "a");
    // The label "output/session" wins over the real folder of that name: the path leads to the
    // folder made for this session, although out/session/a exists as well.
    EXPECT_EQ(s.resolve_input("output/session/a")->path, *out / "a");
    EXPECT_EQ(s.resolve_input("output/session/a")->label, "output");
    // Results show the session folder by its label, and the label resolves back.
    EXPECT_EQ(s.text((*out / "a").string()), "output/session/a");
    EXPECT_EQ(s.text((base / "r10" / "x").string()), "root10/x");
}

TEST(McpSession, OutputFoldersAreMadeExclusivelyAndSubfoldersNamedSafely) {
    TempDir dir;
    config::Config none;
    Session without(none);
    EXPECT_EQ(without.out_dir().error().chain(), "no output_dir is configured in mcp.toml; nothing can be written");
    // A subfolder needs the session's output folder, so it fails too when no output_dir is set.
    EXPECT_FALSE(without.fresh_out_subdir("x"));

    config::Config c;
    c.output_dir = dir / "out" / "deep";
    // Another server took this second's name already (and the next second's, in case the clock
    // ticks between here and the call).
    const auto now = dicom_export::today();
    fs::create_directories(*c.output_dir / fmt::format("qrv-mcp-{}-{}", now.date, now.time));
    Session s(c);
    auto out = s.out_dir();
    ASSERT_TRUE(out) << fmt::format("{:#}", out.error());
    EXPECT_TRUE(fs::is_directory(*out));
    const std::string name = out->filename().string();
    EXPECT_TRUE(name.starts_with("qrv-mcp-"));
    // The "-2" ending is due only if the session built its name in the second that was taken
    // above. If the clock has moved on, the name may be free and no ending is required.
    if (name.starts_with(fmt::format("qrv-mcp-{}-{}", now.date, now.time))) {
        EXPECT_TRUE(name.ends_with("-2")) << name;
    }
    // The folder is chosen once per session; a second call must return the same path and not a new
    // numbered one.
    EXPECT_EQ(*s.out_dir(), *out);

    auto first = s.fresh_out_subdir("CT 1/2");
    ASSERT_TRUE(first);
    // The space and the slash both become underscores, so a name cannot add a folder level of its
    // own.
    EXPECT_EQ(first->filename(), "CT_1_2");
    fs::create_directory(*first);
    // Once CT_1_2 exists on disk, the same request moves on to a numbered name.
    EXPECT_EQ(s.fresh_out_subdir("CT 1/2")->filename(), "CT_1_2-2");
    // Accented letters and the hyphen are kept, while the dot is replaced.
    EXPECT_EQ(s.fresh_out_subdir("\u00e9t\u00e9-1.x")->filename(), "\u00e9t\u00e9-1_x");
}

TEST(McpSession, StructureLookupNamesWhatIsKnown) {
    TempDir dir;
    qrv::testing::copy_phantom(dir / "r" / "study");
    config::Config c;
    c.roots = {dir / "r"};
    c.phi_policy = config::PhiPolicy::Allow;
    Core core = qrv::testing::core_with(c);
    ASSERT_TRUE(qrv::testing::call(core, "open_dataset", {{"path", "root1/study"}}).ok);
    auto& s = core.session();
    // The lookup ignores case and returns the structure under its stored name; nullopt leaves the
    // set open.
    auto found = s.structure("ds1", "target", std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "TARGET");
    auto missing = s.structure("ds1", "HEART", std::string_view("SynthStructs"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain(), "no structure 'HEART' in ds1 (set 'SynthStructs'); known: BODY, TARGET, CORD");

    // Masks land in a new segmentation series bound to the series, then in the same one.
    progress::Progress progress;
    const auto grid = s.grid("ds1", 0, progress);
    ASSERT_TRUE(grid);
    // One label byte per voxel of the grid, so the size must be the product of its three
    // dimensions. A single voxel is then set, which keeps the mask from being empty.
    std::vector<std::uint8_t> labels(grid->dims[0] * grid->dims[1] * grid->dims[2], 0);
    labels[0] = 1;
    auto first = s.land_masks("ds1", 0, *grid, {{"A", {1, 2, 3}, labels}});
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "Segmentations 1");
    auto second = s.land_masks("ds1", 0, *grid, {{"A", {1, 2, 3}, labels}, {"B", {1, 2, 3}, labels}});
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "Segmentations 1");
    const auto& segs = (*s.dataset("ds1"))->study.seg_series;
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].segments.size(), 2u);  // the second A is not filed again
    // land_masks takes a 0-based index but reports the number a caller would use, so index 5 is
    // named as series 6.
    EXPECT_EQ(s.land_masks("ds1", 5, *grid, {}).error().chain(), "no series 6 in ds1");
}

// While a computation holds the session, every read-only tool is answered from what the last
// finished call left: the same value or failure as the tool gives itself, for every handle kind
// (dataset, registration, motion run), switch and wrong argument.
TEST(McpSession, EveryReadOnlyToolIsAnsweredFromTheKeptStateAsItAnswersItself) {
    TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    qrv::testing::copy_phantom(base / "r1" / "study");
    config::Config c;
    c.roots = {base / "r1"};
    c.phi_policy = config::PhiPolicy::Redact;
    Session s(c);
    auto reg = std::make_shared<registration::RegistrationResult>();
    reg->warnings = {"the similarity did not improve"};
    // The records name ds1 before any dataset is open. They must be added before the session is
    // moved into the options below, and they fit because the first dataset opened receives that
    // handle.
    s.registrations().push_back({"reg1", "ds1", "ds1", 0, 0, reg});
    auto report = std::make_shared<motion::MotionReport>();
    report->title = "Motion";
    report->phases = {"0%", "50%"};
    report->notes = {"TARGET is not drawn on 50%"};
    s.runs().push_back({"run1", "ds1", report});
    const server::Options o = server::session_options(std::move(s));
    progress::Progress p;
    // This has to finish before while_busy is asked, since the kept answers come from the state
    // that a completed call leaves behind.
    ASSERT_TRUE(o.call("open_dataset", {{"path", "root1/study"}}, p));

    const std::vector<std::pair<std::string, json>> calls = {
        {"describe_session", json::object()},
        {"describe_session", nullptr},
        {"describe_session", {{"x", 1}}},
        {"describe_dataset", {{"dataset", "ds1"}}},
        {"describe_dataset", {{"dataset", "ds9"}}},
        {"list_structures", {{"dataset", "ds1"}}},
        {"list_structures", {{"dataset", 1}}},
        {"list_4d_groups", {{"dataset", "ds1"}}},
        {"list_4d_groups", {{"dataset", "ds2"}}},
        {"describe_registration", {{"reg", "reg1"}}},
        {"describe_registration", {{"reg", "reg2"}}},
        {"describe_registration", json::object()},
        {"motion_report", {{"run", "run1"}}},
        {"motion_report", {{"run", "run1"}, {"include_csv", false}}},
        {"motion_report", {{"run", "run1"}, {"include_csv", true}}},
        {"motion_report", {{"run", "run2"}}},
    };
    std::set<std::string> tools;
    for (const auto& [tool, args] : calls) {
        tools.insert(tool);
        progress::Progress quiet;
        // The tool itself runs first and the kept answer is compared with it, failures included,
        // so a wrong handle must give the same error both ways.
        const server::ToolResult fresh = o.call(tool, args, quiet);
        const server::ToolResult kept = o.while_busy(tool, args);
        EXPECT_EQ(kept, fresh) << tool << " " << args.dump();
        // Two equal failures would satisfy the comparison above, so the calls with known handles
        // must also succeed.
        if (args == json{{"reg", "reg1"}} || args == json{{"run", "run1"}}) {
            EXPECT_TRUE(kept) << tool;
        }
    }
    // Every read-only tool of the table was asked.
    for (const ToolSpec& spec : *o.tools)
        if (spec.read_only) {
            // A read-only tool added to the table without an entry in calls fails here.
            EXPECT_TRUE(tools.count(spec.name)) << spec.name;
        }
    // The converse check: the calls cover six distinct tools, so a new name in the list has to be
    // counted here.
    EXPECT_EQ(tools.size(), 6u);
}

}  // namespace
}  // namespace qrv::mcp::session
