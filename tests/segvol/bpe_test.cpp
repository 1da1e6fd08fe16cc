/*
 * Checks the byte-pair tokeniser against recorded ids, on edge cases, from several threads, on
 * malformed vocabulary and merge texts, and through files in a folder. One shared tokeniser, built
 * on first use from the test vocabulary and merges, is the reference for the later comparisons.
 * Tests that need files write them to a folder of their own, and the last one runs the developer
 * executable and compares its printed ids with the library's.
 */
#include "segvol/bpe.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.hpp"
#include "support/result_matchers.hpp"
#include "support/segvol_tokenizer.hpp"

namespace qrv::segvol::bpe {
namespace {

namespace fs = std::filesystem;
using testing::tokenizer_merges;
using testing::tokenizer_vocab;

// A function-local static is initialised once even when threads race for it. If creation fails,
// the exception fails the calling test, and the next call tries again.
const Bpe& tokenizer() {
    static const Bpe b = [] {
        auto r = Bpe::create(tokenizer_vocab(), tokenizer_merges());
        if (!r) throw std::runtime_error(r.error().chain());
        return *std::move(r);
    }();
    return b;
}

// Each pair of digits becomes one byte, "4c69" giving "Li"; an odd last digit is ignored. Hex lets
// the JSON file carry bytes that are not valid UTF-8.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A folder of its own under the temporary folder, removed at the end of the test.
struct TempDir {
    fs::path path;
    TempDir() {
        // Process id and counter together keep names apart, both between test programs running at
        // once and within one: process 4120 gets qrv_bpe_4120_0, then qrv_bpe_4120_1.
        static std::atomic<int> n{0};
        path = fs::temp_directory_path() / ("qrv_bpe_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    // Binary mode keeps the bytes as given, and the temporary stream closes the file before the
    // call returns, so a reader sees it whole.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(path / name, std::ios::binary) << text;
    }
};

TEST(SegvolBpe, MatchesThePythonTranscription) {
    std::ifstream f(testing::segvol_data() / "tokenizer.json");
    const auto doc = nlohmann::json::parse(f);
    // An empty case list would make the loop pass without testing anything.
    ASSERT_GE(doc["cases"].size(), 10u);
    for (const auto& c : doc["cases"]) {
        const std::string text = from_hex(c["text_hex"]);
        SCOPED_TRACE(text);
        EXPECT_EQ(tokenizer().encode(text), c["ids"].get<std::vector<std::uint32_t>>());
    }
}

TEST(SegvolBpe, EdgeCases) {
    const Bpe& b = tokenizer();
    const std::vector<std::uint32_t> empty{START_OF_TEXT, END_OF_TEXT};
    EXPECT_EQ(b.encode(""), empty);
    // The no-break space counts as white space too, so nothing is left to encode between the two
    // markers.
    EXPECT_EQ(b.encode(" \t\r\n\u00a0"), empty);
    EXPECT_EQ(b.encode("  Left\t\tKIDNEY  "), b.encode("left kidney"));
    // Three digits are three words; a single byte is looked up as its symbol with "</w>".
    const auto digits = b.encode("123");
    ASSERT_EQ(digits.size(), 5u);
    // Ids from 256 on are the single symbols that end a word, starting at '!' (0x21). For '1'
    // (0x31) that is 256 + 16 = 272, and for 'x' (0x78) it is 256 + 87 = 343.
    EXPECT_EQ(digits[1], 256u + ('1' - 0x21));
    EXPECT_EQ(b.encode("x")[1], 256u + ('x' - 0x21));
    // A long text is cut to 77 ids ending in the end of text.
    std::string page;
    // Makes 400,000 characters, far more than 77 ids can hold, so the cut must take place and
    // still leave the end marker last.
    for (int i = 0; i < 20000; ++i) page += "left parotid gland, ";
    const auto ids = b.encode(page);
    ASSERT_EQ(ids.size(), MAX_IDS);
    EXPECT_EQ(ids.front(), START_OF_TEXT);
    EXPECT_EQ(ids.back(), END_OF_TEXT);
}

TEST(SegvolBpe, EncodesFromManyThreads) {
    const Bpe& b = tokenizer();
    const auto want = b.encode("right femur head");
    std::vector<std::thread> threads;
    // The threads just count mismatches, and the single check follows after the joins, when no
    // thread is running.
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                if (b.encode("right femur head") != want) ++bad;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(SegvolBpe, RefusesBadFiles) {
    const std::string vocab = tokenizer_vocab();
    struct Case {
        std::string vocab, merges, error;
    };
    // Giving an existing key a new id leaves the number of entries unchanged, so the entry count
    // check passes and the id check is the one reached.
    auto vocab_with = [&](const std::string& key, std::uint64_t id) {
        auto j = nlohmann::json::parse(vocab);
        j[key] = id;
        return j.dump();
    };
    const std::vector<Case> cases{
        {tokenizer_vocab(49405), "a b\n", "vocab.json has 49407 entries, expected 49408"},
        {"{\"a\": 1", "a b\n", "parse vocab.json: "},
        {"[1, 2]", "a b\n", "parse vocab.json: the text is not a JSON object"},
        {vocab_with("<|endoftext|>", 49408), "a b\n", "vocab.json id 49408 is out of range"},
        {vocab_with("a", -1ull), "a b\n", "parse vocab.json: the id of \"a\" is not a 32-bit unsigned integer"},
        {vocab, "#version: 0.2\n\n  \na b\r\nc\n", "merges.txt line 2 is malformed: \"c\""},
        {vocab, "#version: 0.2\na b\nc d e\n\t\"x\\\n", "merges.txt line 3 is malformed: \"\\t\\\"x\\\\\""},
        {vocab, "#version: 0.2\n\r\n", "merges.txt contains no merges"},
        {vocab, "", "merges.txt contains no merges"},
    };
    for (const auto& c : cases) {
        const auto r = Bpe::create(c.vocab, c.merges);
        ASSERT_FALSE(r.has_value()) << c.error;
        // A prefix match, since the text after "parse vocab.json: " may come from the JSON parser.
        EXPECT_TRUE(r.error().chain().starts_with(c.error)) << r.error().chain();
    }
    // A merge listed again takes the later rank; further fields are ignored.
    EXPECT_TRUE(Bpe::create(vocab, "a b extra\na b\n").has_value());
}

// Other merges over the same vocabulary: as if both files had been read again, errors included;
// the tokeniser it came from keeps its own merges.
TEST(SegvolBpe, WithOtherMerges) {
    // These rules build "liver" completely: l+i gives li, li+v gives liv, e+r</w> gives er</w>,
    // and liv+er</w> gives one symbol.
    const std::string merges = "#version: 0.2\nl i\nli v\ne r</w>\nliv er</w>\n";
    const auto fresh = Bpe::create(tokenizer_vocab(), merges);
    const auto other = tokenizer().with_merges(merges);
    ASSERT_TRUE(fresh && other);
    for (const char* text : {"liver", "Left Parotid", "livers liver's"})
        EXPECT_EQ(other->encode(text), fresh->encode(text)) << text;
    // Shows that the new merges really took effect; the next line shows that the original
    // tokeniser was not altered.
    EXPECT_NE(other->encode("Left Parotid"), tokenizer().encode("Left Parotid"));
    EXPECT_EQ(tokenizer().encode("liver"), Bpe::create(tokenizer_vocab(), tokenizer_merges())->encode("liver"));
    const auto bad = tokenizer().with_merges("#version: 0.2\nc\n");
    EXPECT_THAT(bad, qrv::testing::FailsWith(ErrorKind::Failed, "merges.txt line 1 is malformed: \"c\""));
}

TEST(SegvolBpe, ReadsTheFolder) {
    TempDir d;
    const auto missing = Bpe::from_dir(d.path);
    ASSERT_FALSE(missing.has_value());
    // With both files absent the error names vocab.json, so the vocabulary is the one reported
    // first.
    EXPECT_TRUE(missing.error().chain().starts_with("read " + (d.path / "vocab.json").string() + ": "))
        << missing.error().chain();

    d.write("vocab.json", tokenizer_vocab());
    // The bytes 0xff and 0xfe never occur in UTF-8, so the file must be refused as a whole,
    // although its first merge is well formed.
    d.write("merges.txt", "#version: 0.2\nl i\n\xff\xfe x\n");
    const auto not_utf8 = Bpe::from_dir(d.path);
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().chain(), "read " + (d.path / "merges.txt").string() + ": the file is not UTF-8 text");

    // A FIFO in place of a file is refused at once (nothing writes to it).
    fs::remove(d.path / "merges.txt");
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that did not
    // look at the file type would hang here instead of failing.
    ASSERT_EQ(::mkfifo((d.path / "merges.txt").c_str(), 0600), 0);
    const auto fifo = Bpe::from_dir(d.path);
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().chain(), "read " + (d.path / "merges.txt").string() + ": not a regular file");

    // The FIFO has to go first: opening it for writing would block, as nothing reads from it.
    fs::remove(d.path / "merges.txt");
    d.write("merges.txt", tokenizer_merges());
    const auto ok = Bpe::from_dir(d.path);
    ASSERT_TRUE(ok.has_value()) << ok.error().chain();
    EXPECT_EQ(ok->encode("Liver"), tokenizer().encode("liver"));
}

// The driver prints the ids of a text with the tokeniser files of a folder, and the error of a
// folder without them.
TEST(SegvolBpe, DevDriverTokenize) {
    TempDir d;
    // Standard error is merged into the output so that the error text can be checked. The text is
    // put between single quotes and must not contain one itself. If popen fails, the status is -1,
    // which counts as failure.
    auto run = [&](const std::string& text) {
        const std::string cmd =
            std::string(qrv::testing::dev_exe()) + " tokenize '" + d.path.string() + "' '" + text + "' 2>&1";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        char buf[4096];
        std::size_t n;
        while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = p ? ::pclose(p) : -1;
        return std::pair{status, out};
    };
    const auto [bad, said] = run("liver");
    EXPECT_NE(bad, 0);
    EXPECT_NE(said.find("vocab.json"), std::string::npos) << said;
    d.write("vocab.json", tokenizer_vocab());
    d.write("merges.txt", tokenizer_merges());
    const auto [ok, out] = run("Left Kidney");
    ASSERT_EQ(ok, 0) << out;
    // The whole output must parse as JSON, so on success the driver may print nothing else, on
    // standard error included.
    EXPECT_EQ(nlohmann::json::parse(out)["ids"].get<std::vector<std::uint32_t>>(), tokenizer().encode("left kidney"));
}

}  // namespace
}  // namespace qrv::segvol::bpe
