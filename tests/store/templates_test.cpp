// Structure templates: file names, the document format (checked against Python's json module),
// listing, loading, saving, taking a template from a set and applying it.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fsio.hpp"
#include "masks/derived.hpp"
#include "store/templates.hpp"
#include "store_testing.hpp"
#include "support/dicom_testing.hpp"
#include "support/result_matchers.hpp"

namespace qrv {
namespace {

namespace fs = std::filesystem;
using templates::Template;
using templates::TemplateRoi;

// Points the data folder at a temporary folder for the test (each test runs in its own process
// under ctest; the variable is restored for runs of the whole binary).
class TemplatesTest : public ::testing::Test {
protected:
    // Runs before each test body. saved_ stays empty when the variable was not set, which TearDown
    // needs to tell "unset" from "set to an empty string".
    void SetUp() override {
        // The old value is copied into a std::string first, because the pointer getenv gives may
        // no longer hold it after setenv.
        if (const char* old = std::getenv("XDG_DATA_HOME")) saved_ = old;
        ::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_DATA_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_DATA_HOME");
    }
    // The folder the tests expect templates in. It only builds the path; ListLoadSave starts by
    // checking the listing while this folder does not exist.
    fs::path folder() const { return tmp_.path() / "Quorvia/templates"; }
    // Plants a file without going through templates::save, so a test can choose file names and
    // contents that save would not give. The stream is a temporary, so the text is flushed and the
    // file closed when the statement ends, before the next call reads it.
    void put(const std::string& file, const std::string& text) {
        fs::create_directories(folder());
        std::ofstream(folder() / file, std::ios::binary) << text;
    }
    // Built with the fixture, so its path exists when SetUp runs, and destroyed after TearDown has
    // put the variable back.
    testing::TempDir tmp_;
    std::optional<std::string> saved_;
};

// Holds what an encoder can get wrong: a quote and a line break that JSON must escape, a non-ASCII
// letter that must stay as it is, empty recipes, and colour channels at both ends, 0 and 255.
Template sample() {
    return Template{"Head & Neck",
                    {TemplateRoi{"GTV", "GTV", "", {255, 0, 0}},
                     TemplateRoi{"Parotid \"L\"\n", "ORGAN", "QRV-DERIVED:{}", {0, 128, 255}},
                     TemplateRoi{"Rückenmark", "AVOIDANCE", "", {1, 2, 3}}}};
}

TEST_F(TemplatesTest, PathOf) {
    // A character outside letters, numbers, '-' and '_' becomes '_', while the spaces inside the
    // name stay; only those at its ends are dropped.
    EXPECT_EQ(templates::path_of("Head & Neck"), folder() / "Head _ Neck.json");
    EXPECT_EQ(templates::path_of("  Prostate  "), folder() / "Prostate.json");
    EXPECT_EQ(templates::path_of("a/b"), folder() / "a_b.json");
    EXPECT_EQ(templates::path_of("Rückenmark-2_x"), folder() / "Rückenmark-2_x.json");
    // Both dots are replaced, so this name gives a file inside the folder and not the parent
    // folder.
    EXPECT_EQ(templates::path_of(".."), folder() / "__.json");
    EXPECT_EQ(templates::path_of("Ⅻ½"), folder() / "Ⅻ½.json");  // letter and other numbers
}

TEST_F(TemplatesTest, Decode) {
    auto t = templates::decode(R"({"kind":"qrv-structure-template","name":"T","rois":[{"name":"A"},
        {"name":"B","type":7,"color":[300,-1],"recipe":5},{"name":"C","color":[1.0,2e1,3,9]},
        {"name":"D","color":"red","type":"PTV","recipe":"r"}],"v":99,"extra":1})");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->rois.size(), 4u);
    EXPECT_EQ(t->rois[0], (TemplateRoi{"A", "ORGAN", "", {200, 200, 200}}));
    // The channels are judged one by one: 300 is limited to 255, -1 falls back to the default 200
    // and not to 0, and the missing third is 200 as well. The numeric type and recipe fall back to
    // "ORGAN" and "".
    EXPECT_EQ(t->rois[1], (TemplateRoi{"B", "ORGAN", "", {255, 200, 200}}));
    // 1.0 and 2e1 are whole in value but written as floating-point numbers, so both give 200. The
    // integer 3 is kept and the fourth element is ignored.
    EXPECT_EQ(t->rois[2], (TemplateRoi{"C", "ORGAN", "", {200, 200, 3}}));
    EXPECT_EQ(t->rois[3], (TemplateRoi{"D", "PTV", "r", {200, 200, 200}}));
    // Unlike a bad type, colour or recipe, these faults reject the whole document: one entry
    // without a name, or one that is not an object, is enough even beside a good entry.
    const char* rejected[] = {
        R"({"kind":"qrv-structure-template","name":"T","rois":[{"type":"ORGAN"}]})",
        R"({"kind":"other","name":"T","rois":[]})",
        R"({"name":"T","rois":[]})",
        R"({"kind":"qrv-structure-template","name":5,"rois":[]})",
        R"({"kind":"qrv-structure-template","name":"T","rois":{}})",
        R"({"kind":"qrv-structure-template","name":"T","rois":[{"name":"A"},3]})",
        R"([1,2])",
        "not json",
        "",
    };
    for (const char* text : rejected) EXPECT_FALSE(templates::decode(text)) << text;
    EXPECT_FALSE(templates::decode(std::string(100000, '[') + std::string(100000, ']')));  // nesting bounded
}

TEST_F(TemplatesTest, EncodeRoundTrip) {
    const Template t = sample();
    EXPECT_EQ(templates::decode(templates::encode(t)), t);
    const std::string text = templates::encode(Template{"Empty", {}});
    // Pins the exact text: keys in alphabetical order, two spaces of indent, an empty array on one
    // line and no line break at the end.
    EXPECT_EQ(text,
              "{\n  \"kind\": \"qrv-structure-template\",\n  \"name\": \"Empty\",\n  \"rois\": [],\n  \"v\": 1\n}");
}

TEST_F(TemplatesTest, ListLoadSave) {
    ASSERT_TRUE(templates::list().empty());  // no folder yet
    ASSERT_TRUE(templates::save(sample()));
    EXPECT_TRUE(fs::is_regular_file(folder() / "Head _ Neck.json"));
    auto loaded = templates::load("Head & Neck");
    ASSERT_TRUE(loaded) << loaded.error().chain();
    EXPECT_EQ(*loaded, sample());

    // A valid document with one structure, so that the files below differ only in file name and
    // template name.
    auto doc = [](const std::string& name) {
        return templates::encode(Template{name, {TemplateRoi{"X", "ORGAN", "", {1, 1, 1}}}});
    };
    put("copy.json", doc("Lung"));           // listed by its name, not its file name
    put("beta.json", doc("beta"));
    put("Alpha.json", doc("Alpha"));
    put("alpha2.json", doc("alpha"));
    put("upper.JSON", doc("Upper"));         // extension compared exactly
    put("note.txt", doc("Text"));
    put(".json", doc("Dot"));                // a name that is only an extension
    // A document that cannot be parsed is left out and does not make the whole listing fail.
    put("broken.json", "{");
    put("dup.json", doc("beta"));            // adjacent duplicates are removed
    // A folder with the right extension must be passed over too.
    fs::create_directories(folder() / "sub.json");
    // The order ignores case: by bytes, "Head & Neck" and "Lung" would come before "alpha".
    // "Alpha" and "alpha" both stay, since only exactly equal names count as duplicates.
    const auto names = templates::list();
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "beta", "Head & Neck", "Lung"}))
        << ::testing::PrintToString(names);

    // Loading by name reads the file path_of gives, not the file whose document has the name.
    auto lung = templates::load("Lung");
    // "Lung" is in the listing thanks to copy.json, but path_of leads to Lung.json, which does not
    // exist yet.
    ASSERT_FALSE(lung);
    EXPECT_TRUE(lung.error().chain().starts_with("read " + (folder() / "Lung.json").string())) << lung.error().chain();
    // Now the file can be read and is valid JSON, so the error must change from a failed read to a
    // wrong document.
    put("Lung.json", "{\"kind\": 1}");
    lung = templates::load("Lung");
    EXPECT_THAT(lung, testing::FailsWith(ErrorKind::Failed,
                                         (folder() / "Lung.json").string() + " is not a structure template"));

    // Trimming leaves nothing of this name, so there is no file name to save under.
    auto blank = templates::save(Template{"   ", {}});
    EXPECT_THAT(blank, testing::FailsWith(ErrorKind::Failed, "a template needs a name"));
}

TEST_F(TemplatesTest, SaveIntoAnUncreatableFolder) {
    // A regular file in the place of a parent folder makes creating the folder fail whatever
    // rights the user has, which a read-only folder would not do for root.
    std::ofstream(tmp_.path() / "Quorvia") << "a file where the data folder should be";
    auto r = templates::save(sample());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("create " + folder().string() + ": ")) << r.error().chain();
}

TEST(Templates, MissingRois) {
    rtstruct::StructureSet set;
    // "gtv" must match the template's "GTV" without regard to case. The numbers 3 and 7 leave
    // gaps, which are not filled: new structures count on from the highest, so the first gets 8.
    set.rois.push_back(rtstruct::Roi{"gtv", "GTV", "", {}, 3, {1, 2, 3}, {}});
    set.rois.push_back(rtstruct::Roi{"Cord", "ORGAN", "", {}, 7, {1, 2, 3}, {}});
    const Template t{
        "T",
        {TemplateRoi{"GTV", "GTV", "", {255, 0, 0}}, TemplateRoi{"Lung_L", "ORGAN", "", {0, 255, 0}},
         TemplateRoi{"Heart", "ORGAN", "QRV-DERIVED:x", {9, 9, 9}}, TemplateRoi{"Heart", "ORGAN", "", {9, 9, 9}}}};
    const auto added = templates::missing_rois(t, set);
    ASSERT_EQ(added.size(), 3u);  // both "Heart" entries: the set's names are taken once
    EXPECT_EQ(added[0].name, "Lung_L");
    EXPECT_EQ(added[0].number, 8);
    EXPECT_EQ(added[1].name, "Heart");
    EXPECT_EQ(added[1].number, 9);
    EXPECT_EQ(added[1].description, "QRV-DERIVED:x");
    EXPECT_EQ(added[1].color, (std::array<std::uint8_t, 3>{9, 9, 9}));
    EXPECT_EQ(added[2].number, 10);
    for (const auto& r : added) EXPECT_TRUE(r.contours.empty());
    // With an empty set "GTV" is missing too, so it comes first, and numbering starts at 1.
    EXPECT_EQ(templates::missing_rois(t, rtstruct::StructureSet{}).front().number, 1);
}

TEST(Templates, OfSetResetsTheRecipe) {
    // The fingerprint and the override flag get values other than their defaults, otherwise the
    // checks for their reset below would pass without one.
    derived::Derived recipe;
    recipe.deps = {derived::Dep{"PTV", {}}};
    recipe.fingerprint = 0xABCDEF;
    recipe.overridden = true;
    rtstruct::StructureSet set;
    set.rois.push_back(rtstruct::Roi{"Ring", "CONTROL", recipe.encode(), {}, 1, {10, 20, 30}, {}});
    set.rois.push_back(rtstruct::Roi{"Body", "EXTERNAL", "plain words", {}, 2, {0, 0, 0}, {}});
    const Template t = templates::of_set("Mine", set);
    EXPECT_EQ(t.name, "Mine");
    ASSERT_EQ(t.rois.size(), 2u);
    // The recipe is decoded again so that each part is checked by itself: the dependencies must
    // survive while the state tied to the old set is cleared.
    auto back = derived::Derived::decode(t.rois[0].recipe);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->fingerprint, 0u);
    EXPECT_FALSE(back->overridden);
    EXPECT_EQ(back->deps, recipe.deps);
    EXPECT_EQ(t.rois[0].type, "CONTROL");
    EXPECT_EQ(t.rois[0].color, (std::array<std::uint8_t, 3>{10, 20, 30}));
    // A description that is no encoded recipe is not carried into the template.
    EXPECT_EQ(t.rois[1].recipe, "");
}

// The document equals Python's json.dumps(indent=2, sort_keys=True, ensure_ascii=False) of the
// same object.
TEST(TemplatesExt, EncodeEqualsPythonJson) {
    testing::TempDir tmp;
    const Template t = sample();
    const std::string doc = templates::encode(t);
    ASSERT_TRUE(fsio::write_atomic(tmp / "doc.json", doc));
    // The script exits normally whether or not the texts match. The status check below therefore
    // catches Python failing, such as on invalid JSON, and the output check catches a difference,
    // showing Python's text beside ours.
    std::ofstream(tmp / "check.py")
        << "import json, sys\n"
           "text = open(sys.argv[1], encoding='utf-8').read()\n"
           "again = json.dumps(json.loads(text), indent=2, sort_keys=True, ensure_ascii=False)\n"
           "sys.stdout.write('same' if again == text else 'DIFFERENT\\n' + again)\n";
    auto r =
        testing::run_command("python3 " + testing::quoted(tmp / "check.py") + " " + testing::quoted(tmp / "doc.json"));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "same") << doc;
}

}  // namespace
}  // namespace qrv
