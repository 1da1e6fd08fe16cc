// The readers of outside text (settings file, sidecars, template documents, tree listings) on
// random and mutated inputs: they never crash, and what they accept survives a write and a
// second read unchanged.
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "store/archive.hpp"
#include "store/settings.hpp"
#include "store/templates.hpp"
#include "store/testdata.hpp"
#include "support/dicom_testing.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;

// Random edits of a seed text: bytes replaced, inserted from a small alphabet of meaningful
// characters, or removed.
std::string mutate(std::string s, std::mt19937& rng) {
    // Holds the separators of the formats under test. The last three bytes are the two halves of a
    // UTF-8 character and a byte that UTF-8 never uses. They are picked one at a time, so edits
    // often leave invalid UTF-8.
    static const std::string alphabet = "=,|#\n\r \t\"[]{}:\\/.0123456789abcdefxyzAXIS-_\xc3\xbc\xff";
    // One to eight edits keep the text close to its seed, so that some results are still accepted.
    const int edits = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < edits; ++i) {
        // The position may equal the size, which lets an insertion append. Replacing and erasing
        // skip that position.
        const std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        const char c = alphabet[rng() % alphabet.size()];
        switch (rng() % 3) {
            case 0:
                if (at < s.size()) s[at] = c;
                break;
            case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
            default:
                // Removes one to four bytes; erase stops at the end of the string by itself.
                if (at < s.size()) s.erase(at, 1 + rng() % 4);
        }
    }
    return s;
}

// Tells whether each path passes lossy_utf8 unchanged. A path that does not cannot be expected to
// survive a write and a read. Unset folders pass.
bool paths_utf8(const settings::Settings& s) {
    auto ok = [](const fs::path& p) { return text::lossy_utf8(p) == p.string(); };
    if (s.models_dir && !ok(*s.models_dir)) return false;
    if (s.archive_dir && !ok(*s.archive_dir)) return false;
    for (int i = 0; i < 4; ++i)
        for (const auto& p : s.session(i))
            if (!ok(p)) return false;
    return true;
}

TEST(StoreParsersFuzz, SettingsReadWriteRead) {
    // A fixed seed gives the same inputs on each run, so a failure can be repeated.
    std::mt19937 rng(20261217);
    settings::Settings full;
    full.models_dir = "/m";
    full.session_b = {"/x", "/y"};
    full.modules_open = {"a", "b"};
    const std::string seeds[] = {settings::render(settings::Settings{}), settings::render(full),
                                 "view_row_a = 3d,axial\nsession_a = /a|/b\nmodules_open = X, Y\n"};
    for (int round = 0; round < 3000; ++round) {
        const std::string text = mutate(seeds[round % 3], rng);
        // Reading settings has no failure result: whatever the text, a usable record comes back.
        const auto s = settings::parse_into(settings::Settings{}, text);
        for (int i = 0; i < 4; ++i) {
            // A row is never empty and holds at most the four pane kinds, even after a damaged
            // line.
            EXPECT_GE(s.view_row(i).size(), 1u);
            EXPECT_LE(s.view_row(i).size(), 4u);
        }
        if (!paths_utf8(s)) continue;
        EXPECT_EQ(settings::parse_into(settings::Settings{}, settings::render(s)), s) << text;
    }
}

TEST(StoreParsersFuzz, TemplatesDecodeEncodeDecode) {
    std::mt19937 rng(7);
    const std::string seed =
        templates::encode(templates::Template{"Pelvis",
                                              {templates::TemplateRoi{"Bladder", "ORGAN", "", {1, 2, 3}},
                                               templates::TemplateRoi{"PTV", "PTV", "QRV-DERIVED:{}", {255, 0, 0}}}});
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = mutate(seed, rng);
        auto t = templates::decode(text);
        if (!t) continue;
        ++accepted;
        // Compares the results whole, so a second decode that fails counts as a difference too.
        EXPECT_EQ(templates::decode(templates::encode(*t)), t) << text;
    }
    // Guards against an empty success: if nearly all 3000 inputs were rejected, the round trip
    // above would have checked nothing.
    EXPECT_GT(accepted, 100);
}

TEST(StoreParsersFuzz, TreeListingsAndSidecars) {
    std::mt19937 rng(11);
    const std::string seed =
        R"({"sha":"1","tree":[{"path":"data-test/a/b.dcm","type":"blob","size":12},{"path":"data-test/c","type":"tree"}],"truncated":false})";
    testing::TempDir tmp;
    for (int round = 0; round < 3000; ++round) {
        const std::string text = mutate(seed, rng);
        if (auto entries = testdata::parse_tree(text)) {
            for (const auto& e : *entries) {
                // Every accepted path stays below the destination.
                const fs::path local = e.path_in(tmp / "dest");
                // Normalising folds dot-dot parts, so dest/../x becomes x beside dest and is
                // caught. The closing slash keeps a sibling such as dest2 from matching.
                EXPECT_TRUE(local.lexically_normal().string().starts_with((tmp / "dest").string() + "/")) << e.path;
                // The path must already be in normal form, without dot parts.
                EXPECT_EQ(local.lexically_normal(), local) << e.path;
            }
        }
        if (round % 10 == 0) {
            // The unnamed stream closes at the end of this statement, so the file is complete
            // before it is read. Only every tenth round does this, 300 in all.
            std::ofstream(tmp / "STUDY.txt", std::ios::binary) << mutate("uid = 1.2\ndate = 2024\nfiles = 3\n", rng);
            for (const auto& [k, v] : archive::read_sidecar(tmp / "STUDY.txt")) {
                EXPECT_EQ(text::trim(k), k);
                EXPECT_EQ(text::trim(v), v);
            }
        }
    }
}

}  // namespace
}  // namespace qrv
