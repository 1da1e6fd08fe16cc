// The toolkit's dictionary registered from the table made at build time: the same entries as the
// installed dictionary files give when the toolkit parses them, no dictionary file opened by a
// run, and a dictionary the user names in DCMDICTPATH still the one loaded.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dchashdi.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dicom/dcmtk_setup.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv;
using namespace qrv::testing;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string text(const char* s) { return s == nullptr ? "(none)" : s; }

// Every field the toolkit keeps for an entry, as text.
std::string describe(const DcmDictEntry& e) {
    return fmt::format("({:04x},{:04x})-({:04x},{:04x}) {} {} vm {}-{} {} creator {} ranges {}/{}", e.getGroup(),
                       e.getElement(), e.getUpperGroup(), e.getUpperElement(), e.getVR().getVRName(),
                       text(e.getTagName()), e.getVMMin(), e.getVMMax(), text(e.getStandardVersion()),
                       text(e.getPrivateCreator()), static_cast<int>(e.getGroupRangeRestriction()),
                       static_cast<int>(e.getElementRangeRestriction()));
}

TEST(DcmtkDictionary, HoldsWhatTheInstalledFilesGive) {
    ASSERT_EQ(std::getenv("DCMDICTPATH"), nullptr) << "the test compares against the installed files";
    dcmtk_setup::ensure();
    EXPECT_EQ(std::getenv("DCMDICTPATH"), nullptr) << "programs started from here find their dictionary as before";
    // The installed files parsed by the toolkit, apart from the process's dictionary.
    DcmDataDictionary files(OFFalse, OFTrue);
    ASSERT_TRUE(files.isDictionaryLoaded());
    ASSERT_GT(files.numberOfEntries(), 4000);
    const DcmDataDictionary& built_in = dcmDataDict.rdlock();
    EXPECT_TRUE(built_in.isDictionaryLoaded());
    EXPECT_EQ(built_in.numberOfNormalTagEntries(), files.numberOfNormalTagEntries());
    EXPECT_EQ(built_in.numberOfRepeatingTagEntries(), files.numberOfRepeatingTagEntries());
    EXPECT_EQ(built_in.numberOfEntries(), files.numberOfEntries());
    int differ = 0;
    for (auto it = files.normalBegin(); it != files.normalEnd(); ++it) {
        const DcmDictEntry& want = **it;
        const DcmDictEntry* got = built_in.findEntry(want.getKey(), want.getPrivateCreator());
        const std::string seen = got == nullptr ? "missing" : describe(*got);
        if (seen != describe(want) && ++differ <= 10) ADD_FAILURE() << describe(want) << "\n  registered: " << seen;
    }
    // Repeating entries are kept in order: both lists alike, entry by entry.
    auto* mutable_built_in = const_cast<DcmDataDictionary*>(&built_in);
    auto got = mutable_built_in->repeatingBegin();
    for (auto it = files.repeatingBegin(); it != files.repeatingEnd(); ++it, ++got) {
        ASSERT_NE(got, mutable_built_in->repeatingEnd());
        if (describe(**got) != describe(**it) && ++differ <= 10)
            ADD_FAILURE() << describe(**it) << "\n  registered: " << describe(**got);
    }
    dcmDataDict.rdunlock();
    EXPECT_EQ(differ, 0);
}

// What a run opens, by the system calls it makes: no dictionary file unless the user names one.
// The run loads the phantom study, whose RT objects the toolkit reads (the image slices go through
// the fast reader, which needs no dictionary).
TEST(DcmtkDictionary, ARunOpensNoDictionaryFileUnlessTheUserNamesOne) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0)
        GTEST_FAIL() << "strace is not installed: what a run opens cannot be seen";
    TempDir dir;
    const auto made = run_command(fmt::format("'{}' gen-test-data '{}' --no-extras", dev_exe(), (dir / "p").string()));
    ASSERT_EQ(made.status, 0) << made.output;
    // A dictionary of the user's own: one private entry.
    const fs::path own = dir / "own.dic";
    write_text(own, "(0009,\"OWN\",01)\tLO\tOwnValue\t1\tPrivate\n");
    struct Case {
        std::string env;
        std::string opened;  // the dictionary file the run opens, or empty
    };
    for (const Case& c : {Case{"env -u DCMDICTPATH", ""}, Case{"env DCMDICTPATH=" + own.string(), own.string()}}) {
        const fs::path trace = dir / "trace.txt";
        // The sanitizer builds' leak check cannot run under a tracer: it is off for the traced run.
        const auto r = run_command(fmt::format(
            "{} ASAN_OPTIONS=\"${{ASAN_OPTIONS:+$ASAN_OPTIONS:}}detect_leaks=0\" strace -f -qq -e trace=openat -o '{}' "
            "'{}' load '{}' >/dev/null",
            c.env, trace.string(), dev_exe(), (dir / "p").string()));
        ASSERT_EQ(r.status, 0) << c.env << ": " << r.output;
        const std::string calls = read_text(trace);
        ASSERT_NE(calls.find("openat("), std::string::npos) << "strace saw no call";
        EXPECT_EQ(calls.find("dicom.dic"), std::string::npos) << c.env;
        EXPECT_EQ(calls.find("private.dic"), std::string::npos) << c.env;
        if (!c.opened.empty()) {
            EXPECT_NE(calls.find(c.opened), std::string::npos) << c.env;
        }
    }
}

}  // namespace
