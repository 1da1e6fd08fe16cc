/*
 * Checks the path of model weights from a PyTorch checkpoint to a safetensors cache and back into
 * memory. The first tests write and read cache files directly, comparing floats by their bits and
 * feeding the loader malformed headers. The conversion tests then run real checkpoints through a
 * ConvertSpec, whose filter picks tensors by their stored name before rename changes it, and check
 * progress, cancellation and clean-up. ensure_converted sits on top: it loads a present cache, and
 * otherwise obtains the checkpoint and converts it under a lock file. The last test repeats the
 * route through the command-line driver.
 */
#include "nn/cache.hpp"

#include <atomic>
#include <bit>
#include <cmath>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "support/dicom_testing.hpp"
#include "support/nn_testing.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv::nn::cache;
using namespace qrv::testing;
using namespace std::string_literals;

// Hashes the raw memory of the floats, four bytes each, so a match with the reference digest means
// that every bit is equal, not just the values.
std::string sha_of(const std::vector<float>& v) {
    return qrv::hash::sha256(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4));
}

// Comparing floats directly would fail for equal NaNs and would accept 0.0 for -0.0. The bit
// patterns avoid both.
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> b;
    for (float f : v) b.push_back(std::bit_cast<std::uint32_t>(f));
    return b;
}

// Records every report; cancels once `cancel_after` reports have been made (0: never).
class Recorder final : public qrv::progress::ProgressSink {
public:
    explicit Recorder(std::size_t cancel_after = 0) : cancel_after_(cancel_after) {}
    void report(std::string_view m, float f) override {
        texts.emplace_back(m);
        fractions.push_back(f);
    }
    // The count is of reports already made, so with 3 the first three go through and the next poll
    // after them answers true.
    bool cancelled() const override { return cancel_after_ && texts.size() >= cancel_after_; }
    std::vector<std::string> texts;
    std::vector<float> fractions;

private:
    std::size_t cancel_after_;
};

// A safetensors file from a header text and a data area.
std::string st_file(const std::string& header, const std::string& data) {
    // The header goes in as given, without padding, so that malformed text reaches the parser
    // unchanged.
    return pk::le(header.size(), 8) + header + data;
}

// Values and shapes that a careless round trip would lose: negative zero, a NaN with a payload,
// both infinities, a subnormal, a scalar whose empty shape still means one element, and a tensor
// with no elements at all.
WeightMap sample_map() {
    WeightMap m;
    m["b"] = {{2}, {1.0f, -0.0f}};
    m["a.weight"] = {{2, 2}, {std::nanf("0x123"), INFINITY, -INFINITY, 1e-45f}};
    m["a"] = {{}, {3.5f}};
    m["empty"] = {{0, 3}, {}};
    return m;
}

TEST(WeightCache, RoundTripKeepsNamesShapesAndBits) {
    TempDir dir;
    const WeightMap m = sample_map();
    ASSERT_TRUE(save_tensor_map(dir / "w.safetensors", m));
    auto back = load_safetensors(dir / "w.safetensors");
    ASSERT_TRUE(back) << back.error().chain();
    ASSERT_EQ(back->size(), m.size());
    for (const auto& [name, t] : m) {
        const WTensor& b = back->at(name);
        EXPECT_EQ(b.shape, t.shape) << name;
        EXPECT_EQ(bits(b.data), bits(t.data)) << name;
    }
    // The file is written under a temporary name first, and a finished save must not leave that
    // name behind.
    EXPECT_FALSE(fs::exists(dir / "w.safetensors.tmp"));
}

TEST(WeightCache, FileLayout) {
    TempDir dir;
    const WeightMap m = sample_map();
    ASSERT_TRUE(save_tensor_map(dir / "w.safetensors", m));
    const std::string file = read_file(dir / "w.safetensors");
    // Entries are sorted by name and their data follows without gaps: 4 bytes for the scalar, 16
    // for the 2×2 tensor, 8 for the pair and none for the empty one, 28 in total. The empty tensor
    // still gets an entry, with equal begin and end.
    const std::string json = R"({"a":{"dtype":"F32","shape":[],"data_offsets":[0,4]},)"
                             R"("a.weight":{"dtype":"F32","shape":[2,2],"data_offsets":[4,20]},)"
                             R"("b":{"dtype":"F32","shape":[2],"data_offsets":[20,28]},)"
                             R"("empty":{"dtype":"F32","shape":[0,3],"data_offsets":[28,28]}})";
    // Rounds up to the next multiple of 8: 61 becomes 68 / 8 = 8, times 8 = 64, while a length
    // that is already a multiple stays as it is. The stored length includes the padding.
    const std::size_t n = (json.size() + 7) / 8 * 8;
    ASSERT_EQ(file.size(), 8 + n + 28);
    EXPECT_EQ(file.substr(0, 8), pk::le(n, 8));
    EXPECT_EQ(file.substr(8, n), json + std::string(n - json.size(), ' '));
    EXPECT_EQ(file.substr(8 + n, 4), f32_bytes({3.5f}));

    // A compact header of 61 bytes is padded with three spaces to 64.
    const std::string one = R"({"":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})";
    // The header with an empty name has 52 characters, so a name of nine letters brings it to 61.
    const std::string name(61 - one.size(), 'n');
    WeightMap s;
    s[name] = {{}, {1.0f}};
    ASSERT_TRUE(save_tensor_map(dir / "s.safetensors", s));
    const std::string sf = read_file(dir / "s.safetensors");
    EXPECT_EQ(sf.substr(0, 8), pk::le(64, 8));
    EXPECT_EQ(sf.substr(8 + 61, 3), "   ");
    EXPECT_EQ(sf.size(), 8u + 64u + 4u);

    // An empty map: "{}" padded to eight bytes, no data.
    ASSERT_TRUE(save_tensor_map(dir / "e.safetensors", {}));
    EXPECT_EQ(read_file(dir / "e.safetensors"), pk::le(8, 8) + "{}      ");

    // A view whose byte count does not fit its shape is refused.
    const std::size_t shape[] = {3};
    // Three F32 elements need 12 bytes, and only 8 are given.
    const std::uint8_t bytes[8] = {};
    auto bad = serialize_safetensors({{"x", shape, bytes}});
    EXPECT_EQ(bad.error().chain(), "safetensors view: tensor x has 8 bytes, its shape needs 12");
}

// Files written elsewhere: F16, metadata, and every way a header can lie.
TEST(WeightCache, LoadingOutsideFiles) {
    TempDir dir;
    const fs::path p = dir / "x.safetensors";
    // The s suffix is needed because the data holds zero bytes; a plain literal would be cut at
    // the first one when turned into a string. The six half floats must come back widened to F32,
    // including subnormals, infinities and a NaN.
    const std::string f16 = "\x01\x00\xff\x03\xff\x7b\x00\x7c\x00\xfc\x00\x7e"s;
    write_file(
        p, st_file(R"({"__metadata__":{"format":"pt"},"h":{"dtype":"F16","shape":[2,3],"data_offsets":[0,12]}})", f16));
    auto h = load_safetensors(p);
    ASSERT_TRUE(h) << h.error().chain();
    // Only the tensor counts: "__metadata__" is part of the header but must not show up as an
    // entry of the map.
    ASSERT_EQ(h->size(), 1u);
    EXPECT_EQ(h->at("h").shape, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(
        bits(h->at("h").data),
        (std::vector<std::uint32_t>{0x33800000u, std::bit_cast<std::uint32_t>(1023 * std::ldexp(1.0f, -24)),
                                    std::bit_cast<std::uint32_t>(65504.0f), 0x7F800000u, 0xFF800000u, 0x7FC00000u}));

    write_file(
        p,
        st_file(
            R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"t":{"dtype":"BF16","shape":[2],"data_offsets":[4,8]}})",
            std::string(8, '\0')));
    // The first tensor is valid, so the message has to name the second. Unlike the malformed
    // headers below, this error carries no "parse" prefix with the path.
    EXPECT_EQ(load_safetensors(p).error().chain(), "cached tensor t has unsupported dtype BF16");

    struct Case {
        const char* what;
        std::string file;
        std::string error;  // after "parse {path}: "
    };
    // This tensor needs exactly 8 bytes. The cases reuse it over 4 bytes, where it runs past the
    // end, and over 11, where 3 bytes are left over.
    const std::string ok_t = R"("t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
    // Float tensors a and b of the given lengths and offsets over a data area of `bytes` zeros.
    auto two_tensors = [](int a, const char* a_at, int b, const char* b_at, std::size_t bytes) {
        // Doubled braces are literal braces to fmt; only the single pairs are filled in.
        return st_file(fmt::format(R"({{"a":{{"dtype":"F32","shape":[{}],"data_offsets":{}}},)"
                                   R"("b":{{"dtype":"F32","shape":[{}],"data_offsets":{}}}}})",
                                   a, a_at, b, b_at),
                       std::string(bytes, '\0'));
    };
    // Several cases guard against wrapped arithmetic. Adding 8 to a header length of 2^64 - 1
    // gives 7, which would seem to fit the file. 4294967296 squared is 2^64 and wraps to 0, and
    // 2^62 elements of 8 bytes wrap to 0 as well, so the size must be reported as too many bytes
    // rather than as a small number. The 100000 nested brackets would exhaust the stack of a
    // parser that recurses without a limit.
    const std::vector<Case> cases = {
        {"too short", "\x08\x00\x00"s, "file of 3 bytes has no header length"},
        {"header beyond the file", pk::le(100, 8) + "{}",
         "header length 100 exceeds the file's 2 bytes after the length"},
        {"huge header length", pk::le(~0ULL, 8) + "{}",
         "header length 18446744073709551615 exceeds the file's 2 bytes after the length"},
        {"not JSON", st_file("{\"t\":", ""), "header is not valid JSON"},
        {"not an object", st_file("[1,2]", ""), "header is not a JSON object"},
        {"deep nesting", st_file(std::string(100000, '[') + std::string(100000, ']'), ""), "header nested too deeply"},
        {"tensor not an object", st_file(R"({"t":5})", ""), "tensor t: not an object"},
        {"no dtype", st_file(R"({"t":{"shape":[],"data_offsets":[0,4]}})", std::string(4, '\0')), "tensor t: no dtype"},
        {"no shape", st_file(R"({"t":{"dtype":"F32","data_offsets":[0,4]}})", std::string(4, '\0')),
         "tensor t: no shape"},
        {"one offset", st_file(R"({"t":{"dtype":"F32","shape":[],"data_offsets":[0]}})", std::string(4, '\0')),
         "tensor t: no data_offsets pair"},
        {"negative size", st_file(R"({"t":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", std::string(4, '\0')),
         "tensor t: shape entry is not a non-negative integer"},
        {"fractional offset",
         st_file(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4.0]}})", std::string(4, '\0')),
         "tensor t: data offset is not a non-negative integer"},
        {"end beyond the data", st_file("{" + ok_t + "}", std::string(4, '\0')),
         "tensor t: data offsets [0, 8] outside the data area of 4 bytes"},
        {"begin after end", st_file(R"({"t":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", std::string(8, '\0')),
         "tensor t: data offsets [8, 4] outside the data area of 8 bytes"},
        {"span not the shape's",
         st_file(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "tensor t: 12 bytes for its shape, but data offsets span 8"},
        {"shape overflows",
         st_file(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296,16],"data_offsets":[0,8]}})",
                 std::string(8, '\0')),
         "tensor t: too many bytes for its shape, but data offsets span 8"},
        {"bytes overflow",
         st_file(R"({"t":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8]}})", std::string(8, '\0')),
         "tensor t: too many bytes for its shape, but data offsets span 8"},
        // The ranges must tile the data area: each tensor's bytes are its own, none left over.
        {"overlapping ranges", two_tensors(2, "[0,8]", 2, "[4,12]", 12),
         "tensor b: data offsets [4, 12] overlap the previous tensor's end at 8"},
        {"identical ranges", two_tensors(2, "[0,8]", 2, "[0,8]", 8),
         "tensor b: data offsets [0, 8] overlap the previous tensor's end at 8"},
        {"gap between ranges", two_tensors(1, "[0,4]", 1, "[8,12]", 12),
         "tensor b: data offsets [8, 12] leave a gap after the previous tensor's end at 4"},
        {"gap before the first",
         st_file(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", std::string(8, '\0')),
         "tensor t: data offsets [4, 8] leave a gap after the previous tensor's end at 0"},
        {"trailing bytes", st_file("{" + ok_t + "}", std::string(11, '\0')), "3 bytes after the last tensor's data"},
    };
    for (const Case& c : cases) {
        write_file(p, c.file);
        auto r = load_safetensors(p);
        // The assertion comes first because error() is meaningful only on a failed result.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().chain(), "parse " + p.string() + ": " + c.error) << c.what;
    }
    // Failing to read the file at all is reported as "read", apart from the "parse" errors above.
    // A directory is refused explicitly.
    EXPECT_EQ(load_safetensors(dir / "none").error().chain(),
              "read " + (dir / "none").string() + ": No such file or directory");
    EXPECT_EQ(load_safetensors(dir.path()).error().chain(), "read " + dir.path().string() + ": not a regular file");
}

// ---- conversion --------------------------------------------------------------------------------

nlohmann::ordered_json organ_ref() {
    // The ordered variant keeps the entries in the order of the file instead of sorting them by
    // name.
    return nlohmann::ordered_json::parse(read_file(nn_data() / "organ" / "checkpoint_final.json"));
}

TEST(Conversion, OrganCheckpointToCache) {
    TempDir dir;
    const fs::path ckpt = dir / "checkpoint_final.pth";
    fs::copy_file(nn_data() / "organ" / "checkpoint_final.pth", ckpt);
    const fs::path cache = dir / "model" / "model.safetensors";
    Recorder rec;
    // The "model" folder does not exist yet, so the conversion has to create it.
    auto m = convert_checkpoint(ckpt, cache, organ_spec("Organs 1"), rec);
    ASSERT_TRUE(m) << m.error().chain();
    ASSERT_EQ(m->size(), 68u);
    const auto ref = organ_ref();
    std::vector<std::string> kept;
    for (const auto& [name, ent] : ref["tensors"].items()) {
        // These names hold second references to weights that the checkpoint also lists elsewhere,
        // or are at least treated so by the organ rules: they must be absent from the map, and the
        // remaining 68 must match their digests.
        if (name.starts_with("decoder.encoder.") || name.find(".all_modules.") != std::string::npos) {
            EXPECT_FALSE(m->contains(name)) << name;
            continue;
        }
        kept.push_back(name);
        ASSERT_TRUE(m->contains(name)) << name;
        EXPECT_EQ(sha_of(m->at(name).data), ent["sha256"].get<std::string>()) << name;
    }
    ASSERT_EQ(kept.size(), 68u);
    // One report per kept tensor and one for writing the file. The text counts from 1 but the
    // fraction counts the tensors already done, so the first report is at 0, the last tensor at
    // 67/68, and only the write reaches 1.
    ASSERT_EQ(rec.texts.size(), 69u);
    EXPECT_EQ(rec.texts[0], "Converting weights (Organs 1): 1/68");
    EXPECT_EQ(rec.fractions[0], 0.0f);
    EXPECT_EQ(rec.texts[67], "Converting weights (Organs 1): 68/68");
    EXPECT_EQ(rec.fractions[67], 67.0f / 68.0f);
    EXPECT_EQ(rec.texts[68], "Writing the weight cache (Organs 1)");
    EXPECT_EQ(rec.fractions[68], 1.0f);
    EXPECT_FALSE(fs::exists(dir / "model" / "model.safetensors.tmp"));

    // An independent reader sees the same names (sorted), shapes and bits, and the header as made.
    auto py = run_command("/usr/bin/python3 " +
                          quoted(fs::path(qrv::testing::source_dir()) / "tests/nn/read_safetensors.py") + " " +
                          quoted(cache));
    ASSERT_EQ(py.status, 0) << py.output;
    const auto j = nlohmann::json::parse(py.output);
    // A length divisible by 8 together with fewer than 8 padding bytes means that the padding is
    // the least possible.
    EXPECT_EQ(j["header_length"].get<std::size_t>() % 8, 0u);
    EXPECT_TRUE(j["compact"].get<bool>());
    EXPECT_LT(j["padding"].get<int>(), 8);
    // The cache is ordered by name, whereas kept follows the reference file, so it is sorted
    // before the two are compared index by index.
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(j["tensors"].size(), kept.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        const auto& t = j["tensors"][i];
        EXPECT_EQ(t["name"], kept[i]);
        EXPECT_EQ(t["keys"], (std::vector<std::string>{"dtype", "shape", "data_offsets"}));
        EXPECT_EQ(t["dtype"], "F32");
        EXPECT_EQ(t["shape"].get<std::vector<std::size_t>>(), m->at(kept[i]).shape);
        EXPECT_EQ(t["sha256"], ref["tensors"][kept[i]]["sha256"]);
        // next carries the end of the previous tensor, starting at 0, so this check proves that
        // the ranges follow each other without gap or overlap.
        EXPECT_EQ(t["offsets"][0].get<std::size_t>(), next);
        next = t["offsets"][1].get<std::size_t>();
    }

    // Loading the cache gives the same map.
    auto back = load_safetensors(cache);
    ASSERT_TRUE(back);
    for (const auto& [name, t] : *m) EXPECT_EQ(bits(back->at(name).data), bits(t.data)) << name;
}

TEST(Conversion, FamiliesRules) {
    using qrv::nn::pickle::Dtype;
    qrv::nn::pickle::TensorMeta f32, i64, f16;
    i64.dtype = Dtype::I64;
    f16.dtype = Dtype::F16;
    struct Case {
        const char* family;
        std::string name;
        const qrv::nn::pickle::TensorMeta* meta;
        std::string result;  // renamed name, or "-" when dropped
    };
    // The near misses fix how tightly each rule matches: "xdecoder.encoder.a" stays because the
    // prefix must be at the start, "no_mem_pos_enc.x" stays because that name must match whole,
    // and "module.module.a" loses only one prefix. The I64 organ tensor passes too, so the organ
    // filter does not reject by dtype.
    const std::vector<Case> cases = {
        {"organ", "encoder.stages.0.0.convs.0.conv.weight", &f32, "encoder.stages.0.0.convs.0.conv.weight"},
        {"organ", "decoder.encoder.stages.0.0.convs.0.conv.weight", &f32, "-"},
        {"organ", "encoder.stages.0.0.convs.0.all_modules.0.weight", &f32, "-"},
        {"organ", "xdecoder.encoder.a", &f32, "xdecoder.encoder.a"},
        {"organ", "decoder.seg_layers.0.weight", &i64, "decoder.seg_layers.0.weight"},
        {"medsam2", "module.image_encoder.trunk.pos_embed", &f32, "image_encoder.trunk.pos_embed"},
        {"medsam2", "no_mem_pos_enc", &f32, "-"},
        {"medsam2", "module.no_mem_pos_enc", &f32, "-"},
        {"medsam2", "no_mem_pos_enc.x", &f32, "no_mem_pos_enc.x"},
        {"medsam2", "module.module.a", &f32, "module.a"},
        {"segvol", "model.image_encoder.patch_embedding.weight", &f16, "image_encoder.patch_embedding.weight"},
        {"segvol", "model.prompt_encoder.mask_downscaling.0.weight", &f32, "-"},
        {"segvol", "prompt_encoder.mask_downscaling.0.weight", &f32, "-"},
        {"segvol", "model.text_encoder.position_ids", &i64, "-"},
        {"segvol", "model.prompt_encoder.pe_layer.gaussian", &f32, "prompt_encoder.pe_layer.gaussian"},
    };
    for (const Case& c : cases) {
        const std::string fam = c.family;
        const ConvertSpec s = fam == "organ" ? organ_spec("x") : fam == "medsam2" ? medsam2_spec() : segvol_spec();
        // The filter gets the stored name, prefix included, and the rename runs only on what it
        // keeps. This is why both forms of "no_mem_pos_enc" have to be dropped by the filter
        // itself.
        const std::string got = s.filter(c.name, *c.meta) ? s.rename(c.name) : "-";
        EXPECT_EQ(got, c.result) << c.family << " " << c.name;
    }
    EXPECT_EQ(organ_spec("x").state_key, "network_weights");
    EXPECT_EQ(medsam2_spec().state_key, "model");
    EXPECT_EQ(medsam2_spec().label, "MedSAM2");
    EXPECT_EQ(segvol_spec().state_key, "");
    EXPECT_EQ(segvol_spec().label, "SegVol");
}

TEST(Conversion, FailuresWriteNothing) {
    TempDir dir;
    const fs::path ckpt = nn_data() / "dtypes" / "dtypes.pth";
    const fs::path cache = dir / "c.safetensors";
    qrv::progress::Quiet quiet;
    // keep is copied into the inner function object, since the parameter is gone by the time the
    // conversion calls the filter.
    auto spec = [](std::function<bool(std::string_view)> keep) {
        return ConvertSpec{"state", [keep](std::string_view n, const qrv::nn::pickle::TensorMeta&) { return keep(n); },
                           [](std::string_view n) { return std::string(n); }, "t"};
    };
    auto none = convert_checkpoint(ckpt, cache, spec([](std::string_view) { return false; }), quiet);
    EXPECT_EQ(none.error().chain(), "checkpoint " + ckpt.string() + ": no usable tensors");
    // The filter lets the I64 tensor through, so the error arises when its data is read. An
    // unsupported dtype fails the whole conversion instead of being skipped.
    auto i64 = convert_checkpoint(ckpt, cache, spec([](std::string_view n) { return n != "w.transposed"; }), quiet);
    EXPECT_EQ(i64.error().chain(), "read tensor w.i64: unsupported tensor dtype I64");
    auto legacy = convert_checkpoint(nn_data() / "dtypes" / "legacy.pth", cache,
                                     spec([](std::string_view) { return true; }), quiet);
    ASSERT_FALSE(legacy);
    EXPECT_TRUE(legacy.error().chain().starts_with("read checkpoint " + (nn_data() / "dtypes" / "legacy.pth").string() +
                                                   ": checkpoint is not a zip archive: "))
        << legacy.error().chain();

    // Cancelled after the third tensor's report: nothing under either name.
    Recorder rec(3);
    auto c = convert_checkpoint(nn_data() / "organ" / "checkpoint_final.pth", cache, organ_spec("o"), rec);
    EXPECT_EQ(c.error().chain(), "cancelled");
    // Exactly three reports show that cancellation is noticed before the fourth tensor is
    // announced.
    EXPECT_EQ(rec.texts.size(), 3u);
    EXPECT_FALSE(fs::exists(cache));
    EXPECT_FALSE(fs::exists(temp_path(cache)));
    EXPECT_EQ(temp_path(cache), dir / "c.safetensors.tmp");
    // All the failures so far used this directory, so its being empty covers each of them,
    // temporary and lock files included.
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // The cache folder cannot be made: a file stands where it should be.
    write_file(dir / "file", "x");
    // Only one readable tensor is kept, so the conversion cannot fail on a dtype and the error
    // must come from creating the folder.
    auto f = convert_checkpoint(ckpt, dir / "file" / "c.safetensors",
                                spec([](std::string_view n) { return n == "w.f32"; }), quiet);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().chain().starts_with("create " + (dir / "file").string() + ": ")) << f.error().chain();
}

TEST(Conversion, LaterTensorWinsARenameCollision) {
    TempDir dir;
    ConvertSpec s;
    s.state_key = "state";
    // Two tensors pass and both are renamed to "same", so one must replace the other instead of
    // making the conversion fail or leaving two entries.
    s.filter = [](std::string_view n, const qrv::nn::pickle::TensorMeta&) { return n == "w.base" || n == "w.scalar"; };
    s.rename = [](std::string_view) { return std::string("same"); };
    s.label = "t";
    qrv::progress::Quiet quiet;
    auto m = convert_checkpoint(nn_data() / "dtypes" / "dtypes.pth", dir / "c.safetensors", s, quiet);
    ASSERT_TRUE(m) << m.error().chain();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->at("same").data, std::vector<float>{-7.25f});
    // The file is checked as well as the returned map, since both must agree on which tensor won.
    EXPECT_EQ(load_safetensors(dir / "c.safetensors")->at("same").data, std::vector<float>{-7.25f});
}

TEST(Conversion, EnsureConvertedOnceThenLoads) {
    TempDir dir;
    const fs::path ckpt = dir / "dl" / "checkpoint_final.pth";
    fs::create_directories(ckpt.parent_path());
    fs::copy_file(nn_data() / "organ" / "checkpoint_final.pth", ckpt);
    const fs::path cache = dir / "models" / "organs" / "model.safetensors";
    std::atomic<int> obtained{0};
    // The callback stands for whatever fetches the checkpoint. Counting its calls shows whether
    // ensure_converted took the conversion path or the loading path.
    ObtainCheckpoint obtain = [&]() -> qrv::Result<fs::path> {
        ++obtained;
        return ckpt;
    };
    Recorder first;
    auto a = ensure_converted(cache, organ_spec("Organs"), obtain, first);
    ASSERT_TRUE(a) << a.error().chain();
    EXPECT_EQ(obtained, 1);
    EXPECT_EQ(first.texts.front(), "Converting weights (Organs): 1/68");
    EXPECT_TRUE(fs::exists(ckpt));  // left where it is

    // The checkpoint is gone: the present cache is loaded, nothing obtained.
    fs::remove(ckpt);
    Recorder second;
    auto b = ensure_converted(cache, organ_spec("Organs"), obtain, second);
    ASSERT_TRUE(b) << b.error().chain();
    EXPECT_EQ(obtained, 1);
    // The whole list is compared, so a single loading report is allowed and no conversion report
    // may slip in.
    EXPECT_EQ(second.texts, std::vector<std::string>{"Loading weights (Organs)"});
    EXPECT_EQ(b->size(), 68u);

    // A family's failure to obtain the checkpoint comes back unchanged, and no cache appears.
    const fs::path other = dir / "models" / "other" / "model.safetensors";
    qrv::progress::Quiet quiet;
    auto f = ensure_converted(
        other, organ_spec("x"),
        []() -> qrv::Result<fs::path> { return std::unexpected(qrv::Error("offline").context("prepare model 'x'")); },
        quiet);
    // The context added last comes first in the chain, in front of the original cause.
    EXPECT_EQ(f.error().chain(), "prepare model 'x': offline");
    EXPECT_FALSE(fs::exists(other));
    // A corrupt cache is reported and stays in place.
    write_file(other, "junk");
    // The presence of the file alone decides that it is loaded. A cache that cannot be parsed
    // yields the error and is not rebuilt from the checkpoint, so it has to be removed before a
    // new conversion can happen.
    auto g = ensure_converted(other, organ_spec("x"), obtain, quiet);
    EXPECT_EQ(g.error().chain(), "parse " + other.string() + ": file of 4 bytes has no header length");
    EXPECT_TRUE(fs::exists(other));
}

// Two workers sharing the models folder: one converts, the other waits on the lock and loads.
TEST(Conversion, ConcurrentPreparationConvertsOnce) {
    TempDir dir;
    const fs::path cache = dir / "m" / "model.safetensors";
    std::atomic<int> obtained{0};
    ObtainCheckpoint obtain = [&]() -> qrv::Result<fs::path> {
        ++obtained;
        // The delay keeps the first worker busy long enough that the second is likely to arrive
        // while the cache is still missing, which is the case under test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return nn_data() / "organ" / "checkpoint_final.pth";
    };
    qrv::Result<WeightMap> r1, r2;
    // Each thread has its own sink and writes its own result, and the results are read only after
    // both joins, so the counter is the only test variable they both modify.
    std::thread t1([&] {
        qrv::progress::Quiet q;
        r1 = ensure_converted(cache, organ_spec("o"), obtain, q);
    });
    std::thread t2([&] {
        qrv::progress::Quiet q;
        r2 = ensure_converted(cache, organ_spec("o"), obtain, q);
    });
    t1.join();
    t2.join();
    ASSERT_TRUE(r1) << r1.error().chain();
    ASSERT_TRUE(r2) << r2.error().chain();
    EXPECT_EQ(obtained, 1);
    EXPECT_EQ(r1->size(), 68u);
    EXPECT_EQ(r2->size(), 68u);

    // While another holder keeps the lock, a cancelled waiter gives up.
    const fs::path other = dir / "n" / "model.safetensors";
    fs::create_directories(other.parent_path());
    // The name must be the cache path plus ".lock", the same file that ensure_converted locks.
    // flock belongs to the open file description, so this descriptor shuts out another open of the
    // file even within one process.
    const int fd = ::open((other.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct Cancel final : qrv::progress::ProgressSink {
        // cancelled() is const, so the counter has to be mutable. The first three polls answer
        // false and the fourth true, which means the waiter must keep polling; one that blocked
        // inside flock would hang here.
        mutable int polls = 0;
        bool cancelled() const override { return ++polls > 3; }
    } cancel;
    auto w = ensure_converted(other, organ_spec("o"), obtain, cancel);
    EXPECT_EQ(w.error().chain(), "cancelled");
    // Still 1 from the first part: the checkpoint is not requested before the lock is held.
    EXPECT_EQ(obtained, 1);
    ::close(fd);
}

}  // namespace

namespace {

// The driver as a black box: list a checkpoint, convert it, list the cache.
TEST(WeightsDriver, PthConvertTensors) {
    TempDir dir;
    const std::string dev = qrv::testing::dev_exe();
    const fs::path ckpt = nn_data() / "organ" / "checkpoint_final.pth";
    // Standard error is discarded so that the captured output is pure JSON.
    auto pth = run_command(dev + " pth " + quoted(ckpt) + " --state-key network_weights 2>/dev/null");
    ASSERT_EQ(pth.status, 0) << pth.output;
    const auto pj = nlohmann::json::parse(pth.output);
    EXPECT_EQ(pj["root"], "checkpoint_final");
    // The listing applies no family rules and shows all 188 tensors; the conversion below keeps 68
    // of them, so 120 are dropped.
    ASSERT_EQ(pj["tensors"].size(), 188u);
    EXPECT_EQ(pj["tensors"][0]["name"], "encoder.stages.0.0.convs.0.conv.weight");
    EXPECT_EQ(pj["tensors"][0]["dtype"], "F32");
    EXPECT_EQ(pj["tensors"][0]["shape"], (std::vector<int>{2, 1, 3, 3, 3}));
    // Strides count elements: with shape {2, 1, 3, 3, 3} they build up from the right as 1, 3, 9,
    // 27, and the dimension of size 1 leaves 27 unchanged.
    EXPECT_EQ(pj["tensors"][0]["stride"], (std::vector<int>{27, 27, 9, 3, 1}));
    EXPECT_EQ(pj["tensors"][0]["offset"], 0);

    const fs::path cache = dir / "organs" / "model.safetensors";
    auto conv = run_command(dev + " convert " + quoted(ckpt) + " " + quoted(cache) + " --family organ 2>/dev/null");
    ASSERT_EQ(conv.status, 0) << conv.output;
    EXPECT_EQ(nlohmann::json::parse(conv.output)["tensors"], 68);
    auto ts = run_command(dev + " tensors " + quoted(cache) + " 2>/dev/null");
    ASSERT_EQ(ts.status, 0) << ts.output;
    const auto tj = nlohmann::json::parse(ts.output);
    const auto ref = organ_ref();
    ASSERT_EQ(tj["tensors"].size(), 68u);
    // Matching by name against the reference digests ties the cache written by the driver to the
    // original weights without going through the library calls used above.
    for (const auto& t : tj["tensors"]) EXPECT_EQ(t["sha256"], ref["tensors"][t["name"].get<std::string>()]["sha256"]);

    // There is no redirect this time, because the error text has to appear in the captured output.
    auto bad = run_command(dev + " pth " + quoted(nn_data() / "dtypes" / "legacy.pth"));
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.output.find("checkpoint is not a zip archive"), std::string::npos) << bad.output;
}

}  // namespace
