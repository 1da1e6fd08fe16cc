// The tracking side against the reference script (tracking.json / tracking.bin): the memory
// encoding, the memory the tracker assembles, and a whole propagation run on the phantom; the
// propagation run's range, progress and cancellation; the engine's cache, prompts and device; the
// engine on lavapipe: the phantom run, the device choice and a device lost in the middle of a run.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/par.hpp"
#include "medsam2/engine.hpp"
#include "medsam2/infer.hpp"
#include "medsam2/memory_encode.hpp"
#include "medsam2/track.hpp"
#include "medsam2/weights.hpp"
#include "standin.hpp"
#include "study/loader.hpp"
#include "support/gpu_testing.hpp"
#include "support/paths.hpp"
#include "support/result_matchers.hpp"
#include "support/rt_fixture.hpp"

namespace qrv::medsam2 {
namespace {

using Bk = nn::tl::Cpu;
using T = Bk::Tensor;
using nn::tl::Shape;
using Model = model::Medsam2<Bk>;
using testing_standin::convert;
using testing_standin::data_dir;
using testing_standin::read_json;
using testing_standin::standin_model;
using testing_standin::wave;

// The map is shared by the whole test program and const; a test that needs a damaged checkpoint
// copies it first, as `LoadFailure` does.
const nn::cache::WeightMap& standin() { return testing_standin::standin_weights(); }
const config::Config& cfg() { return testing_standin::standin_config(); }

// Has to equal the width given to `config::scaled` in `standin_config` (32), because the embedding
// tensor below is shaped with it.
constexpr std::size_t D = 32;

// The binary file is read once, on first use, as raw 4-byte floats in the host's byte order. The
// entries of the JSON file index into this one array, so their offsets count floats and not bytes.
const std::vector<float>& blob() {
    static const std::vector<float> b = [] {
        std::ifstream f(data_dir() / "tracking.bin", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
        std::vector<float> v(bytes.size() / 4);
        // Copied rather than reinterpreted in place, since a char buffer may not be read through a
        // float pointer.
        std::memcpy(v.data(), bytes.data(), v.size() * 4);
        return v;
    }();
    return b;
}
const nlohmann::json& refs() {
    static const nlohmann::json j = read_json("tracking.json");
    return j;
}

// The reference values of an entry (every `step`-th value when sampled).
std::vector<float> ref_values(const nlohmann::json& e) {
    // The stored count is the element count divided by the step, rounded up, because element 0 is
    // always kept. A shape of 10 elements with step 4 gives (10 + 3) / 4 = 3 values, those of
    // elements 0, 4 and 8.
    std::size_t n = 1;
    for (auto s : e.at("shape")) n *= s.get<std::size_t>();
    const std::size_t step = e.value("step", std::size_t{1});
    const std::size_t count = (n + step - 1) / step, off = e.at("offset").get<std::size_t>();
    return {blob().begin() + static_cast<std::ptrdiff_t>(off),
            blob().begin() + static_cast<std::ptrdiff_t>(off + count)};
}

// Compares by the largest absolute difference, so one bad element fails the check however large
// the tensor is. The tensor is sampled with the entry's own step to line up with `ref_values`. A
// size mismatch ends this helper but not the calling test, hence `what` in both messages.
void expect_close(const T& t, const nlohmann::json& e, float tol, const std::string& what) {
    const auto want = ref_values(e);
    const std::size_t step = e.value("step", std::size_t{1});
    const auto got = t.values();
    ASSERT_EQ((got.size() + step - 1) / step, want.size()) << what;
    float worst = 0.0f;
    // The rounded-up count keeps `i * step` inside the tensor: with 10 elements and step 4 the
    // last index read is 8.
    for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::fabs(got[i * step] - want[i]));
    EXPECT_LE(worst, tol) << what;
}

// The inputs are regenerated from their seeds and not stored, so the seeds 12 and 13 and the
// factor 8 must agree with the script that wrote the references.
TEST(Medsam2Memory, EncodingMatchesTorch) {
    const auto& m = standin_model();
    const T embed = wave(Shape{1, D, 32, 32}, 12);
    const T low = Bk::mul_scalar(wave(Shape{1, 1, 128, 128}, 13), 8.0);
    for (const auto& c : refs().at("memory_cases")) {
        const std::string name = c.at("name");
        // The case's flag chooses between the wave and an all-zero mask; the case named "absent"
        // then overrides either choice with −1024 everywhere.
        T lr = c.at("low_res").get<bool>() ? low
                                           : Bk::from_slice(std::vector<float>(128 * 128, 0.0f), Shape{1, 1, 128, 128});
        if (name == "absent") lr = Bk::from_slice(std::vector<float>(128 * 128, -1024.0f), Shape{1, 1, 128, 128});
        const T score = Bk::from_slice(std::vector<float>{c.at("score").get<float>()}, Shape{1, 1});
        const T f = memory::encode<Bk>(m, embed, lr, score, c.at("prompted").get<bool>());
        EXPECT_EQ(f.shape(), (Shape{1, 1024, 8})) << name;
        expect_close(f, c.at("features"), 1e-4f, name);
    }
    // The absent object: −10 everywhere for prompted and tracked alike, plus the mark.
    const T absent = Bk::from_slice(std::vector<float>(128 * 128, -1024.0f), Shape{1, 1, 128, 128});
    const T neg = Bk::from_slice(std::vector<float>{-1.0f}, Shape{1, 1});
    const T ta = memory::encode<Bk>(m, embed, absent, neg, true);
    const T tb = memory::encode<Bk>(m, embed, absent, neg, false);
    const auto a = ta.values();
    const auto b = tb.values();
    // No tolerance here: with the object absent the prompted flag must make no difference at all,
    // so both encodings have to carry identical values.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
}

// The phantom study, its volume and the stack of the reference run.
struct Phantom {
    // Holds a copy of the loaded volume, because the study it comes from is local to the
    // initialiser in `phantom()` and ends with it.
    std::unique_ptr<volume::Volume> vol;
    preprocess::Prepared stack;
};
// Loading and preparing happen once per program, at the first call. The tests share the result by
// const reference, and `preprocess::Stack` keeps a pointer to it, which the static lifetime
// allows.
const Phantom& phantom() {
    static const Phantom p = [] {
        progress::Progress quiet;
        auto study = loader::load_directory(qrv::testing::phantom(), quiet);
        EXPECT_TRUE(study && study->volume);
        Phantom out;
        out.vol = std::make_unique<volume::Volume>(*study->volume);
        // The volume's own minimum and maximum are the value range. Another range would change the
        // prepared bytes and with them the hash the tracker test checks.
        auto s = preprocess::Prepared::prepare(*out.vol, out.vol->min_value, out.vol->max_value);
        EXPECT_TRUE(s);
        out.stack = std::move(*s);
        return out;
    }();
    return p;
}

// Hashes the slices' bytes in stack order without separators or sizes, so it covers the content
// and its order but not how the bytes are divided into rows.
std::string stack_sha(const preprocess::Prepared& p) {
    std::vector<std::uint8_t> all;
    for (const auto& s : p.slices) all.insert(all.end(), s.begin(), s.end());
    return hash::sha256(std::span<const std::uint8_t>(all));
}

// The reference run's box as the tracker's points (stack rows and columns of the axial phantom).
std::vector<prompt::Point> reference_points(const preprocess::Prepared& p) {
    // The box is stored column first: column, row, column, row. Columns scale by 512 / cols and
    // rows by 512 / rows; in a stack 64 columns wide, column 16 becomes 16 · 512 / 64 = 128.
    // Labels 2 and 3 mark the first and the opposite corner.
    const auto& box = refs().at("run").at("box");
    const float n = 512.0f, rows = static_cast<float>(p.rows), cols = static_cast<float>(p.cols);
    return {{box[0].get<float>() * n / cols, box[1].get<float>() * n / rows, 2},
            {box[2].get<float>() * n / cols, box[3].get<float>() * n / rows, 3}};
}

TEST(Medsam2Tracker, MemoryOfThreeSlicesMatchesTorch) {
    const auto& ph = phantom();
    // Checked before any inference: if the prepared bytes differ from the script's, the later
    // comparisons would fail for a reason that has nothing to do with tracking.
    ASSERT_EQ(stack_sha(ph.stack), refs().at("stack").at("sha256").get<std::string>());
    const auto& m = standin_model();
    const preprocess::Stack<Bk> src{&ph.stack, {}};
    const std::size_t s = refs().at("run").at("slice");
    track::Tracker<Bk> tracker(m, ph.stack.depth);
    (void)tracker.prompt(s, m.encode_slice(src.slice(s)), track::Prompt<Bk>{reference_points(ph.stack)});
    // Order matters: `assemble` must run before `track` for the same slice, so that the memory
    // compared is the one the slice is about to read. The entries are tracked in the order listed,
    // since each one adds to the bank the next assembly draws on.
    for (const auto& e : refs().at("memories")) {
        const std::size_t t = e.at("slice");
        const auto a = tracker.assemble(t, false);
        EXPECT_EQ(a.pointer_tokens, e.at("pointer_tokens").get<std::size_t>()) << t;
        expect_close(a.memory, e.at("memory"), 1e-3f, fmt::format("memory of {}", t));
        // The positions get a tighter tolerance than the memory, which carries the rounding of the
        // encoder and of the slices tracked before.
        expect_close(a.memory_pos, e.at("memory_pos"), 1e-4f, fmt::format("positions of {}", t));
        (void)tracker.track(t, m.encode_slice(src.slice(t)), false);
    }
    // A stack of one slice: no tracked pointer, the prompted one at distance 0.
    track::Tracker<Bk> one(m, 1);
    (void)one.prompt(0, m.encode_slice(src.slice(s)), track::Prompt<Bk>{reference_points(ph.stack)});
    // One pointer is as wide as the model, 32, and the memory is 8 wide, so a single pointer takes
    // 32 / 8 = 4 tokens.
    EXPECT_EQ(one.assemble(0, false).pointer_tokens, 4u);
}

// The bank keeps what later slices can read: the prompted entry and the tracked entries at most
// fifteen slices back, whichever the direction; replacing an entry keeps one per slice. (Minutes
// under the thread sanitizer, hence the slow label.)
TEST(Medsam2TrackerSlow, BankReleasesUnreadableEntries) {
    const auto& m = standin_model();
    const auto& ph = phantom();
    const preprocess::Stack<Bk> src{&ph.stack, {}};
    // One encoding serves for all slices. The test looks at which entries the bank holds and not
    // at their values, so encoding twenty slices would just cost time.
    const auto f = m.encode_slice(src.slice(20));
    for (const bool reverse : {false, true}) {
        // The prompt sits at one end of the 20 slices, which leaves 19 slices to track in a single
        // direction, more than the bank may hold.
        const std::size_t s = reverse ? 19 : 0;
        track::Tracker<Bk> tracker(m, 20);
        (void)tracker.prompt(s, f, track::Prompt<Bk>{reference_points(ph.stack)});
        for (std::size_t n = 1; n < 20; ++n) {
            const std::size_t t = reverse ? s - n : s + n;
            (void)tracker.track(t, f, reverse);
            const auto& tr = tracker.bank().tracked;
            // The limit is 16 and not 15, because the slice just tracked counts in addition to the
            // fifteen behind it. The prompted slice is kept apart and is not part of this count.
            ASSERT_EQ(tr.size(), std::min<std::size_t>(n, 16)) << t;
            // Checks the oldest key, relying on the map being ordered. Forwards at t = 19 it is
            // max(19, 16) − 15 = 4, leaving 4 to 19; at t = 3 it is 16 − 15 = 1, the first tracked
            // slice. Backwards at t = 0 it is min(15, 18) = 15, leaving 0 to 15. Taking the
            // maximum before subtracting keeps the unsigned value from wrapping.
            EXPECT_EQ(reverse ? tr.rbegin()->first : tr.begin()->first,
                      reverse ? std::min<std::size_t>(t + 15, 18) : std::max<std::size_t>(t, 16) - 15);
        }
        EXPECT_EQ(tracker.bank().prompted.size(), 1u);
        (void)tracker.track(reverse ? 0 : 19, f, reverse);
        // The last slice is tracked a second time: its entry is replaced, so the size stays at 16.
        EXPECT_EQ(tracker.bank().tracked.size(), 16u);
    }
}
// Every call loads a new engine, so the slice cache and the encoding counter start empty for each
// test, while the weights behind it are shared.
std::shared_ptr<engine::Engine> standin_engine() {
    auto e = engine::Engine::load(standin(), nn::device::DevicePref::Cpu, cfg());
    EXPECT_TRUE(e) << e.error().chain();
    return *e;
}

// The reference run through the engine: every mask pixel as torch's logit says, except those
// within 1e-3 of the threshold; nothing outside ±5 slices.
void expect_phantom_run(engine::Engine& e) {
    const auto& ph = phantom();
    const auto& run = refs().at("run");
    const std::size_t s = run.at("slice");
    const float threshold = run.at("threshold");
    infer::PropagateOptions o;
    o.slices_each_way = run.at("each_way").get<std::size_t>();
    o.threshold = threshold;
    // The stored box is column first, whereas engine points are row, column, label in slice
    // pixels, hence indices 1, 0 and 3, 2. The scaling to the 512 input is left to the engine,
    // unlike in `reference_points`.
    const auto& box = run.at("box");
    const engine::EnginePrompt prompt = engine::PointsPrompt{
        {{box[1].get<float>(), box[0].get<float>(), 2}, {box[3].get<float>(), box[2].get<float>(), 3}}};
    progress::Quiet quiet;
    const auto seg = e.propagate(ph.stack, s, prompt, o, quiet);
    ASSERT_TRUE(seg) << seg.error().chain();
    EXPECT_EQ(seg->slices_run, run.at("slices").size());
    std::size_t compared = 0, set = 0;
    for (const auto& sl : run.at("slices")) {
        const std::size_t t = sl.at("slice");
        const auto want = ref_values(sl.at("logits"));
        const auto& got = seg->masks[t];
        // The logits are compared pixel by pixel, so the run's entries must be stored unsampled; a
        // sampled entry would fail here by its size.
        ASSERT_EQ(got.size(), want.size()) << t;
        for (std::size_t i = 0; i < want.size(); ++i) {
            // So close to the threshold, a rounding difference between torch and this backend can
            // flip a pixel without anything being wrong.
            if (std::fabs(want[i] - threshold) <= 1e-3f) continue;
            ++compared;
            set += got[i];
            ASSERT_EQ(got[i], want[i] > threshold ? 1 : 0) << "slice " << t << " pixel " << i << " logit " << want[i];
        }
    }
    // Together these two rule out a hollow match: the compared pixels must include both set and
    // unset ones, so an all-zero or all-one mask cannot pass.
    EXPECT_GT(set, 0u);
    EXPECT_LT(set, compared);
    for (std::size_t t = 0; t < seg->masks.size(); ++t)
        if (t + 5 < s || t > s + 5) {
            EXPECT_TRUE(seg->masks[t].empty()) << t;
        }
}

TEST(Medsam2Engine, PhantomRunMatchesTorch) { expect_phantom_run(*standin_engine()); }

// A stack of `depth` synthetic 64 × 48 slices.
preprocess::Prepared small_stack(std::size_t depth) {
    // Only the sizes and slices are filled in; there is no volume behind this stack.
    preprocess::Prepared p;
    p.depth = depth;
    p.rows = 48;
    p.cols = 64;
    for (std::size_t k = 0; k < depth; ++k) {
        std::vector<std::uint8_t> s(48 * 64);
        for (std::size_t i = 0; i < 48; ++i)
            for (std::size_t j = 0; j < 64; ++j) {
                // The disc's centre is row 24, column 30 + k, so it moves one column per slice and
                // its radius is √150, about 12.2. In slice 0 pixel (24, 30) has distance 0 and
                // becomes 220, while pixel (0, 0) has 576 + 900 = 1476 and takes the background, a
                // repeating pattern from 20 to 59.
                const double dy = double(i) - 24.0, dx = double(j) - 30.0 - double(k);
                s[i * 64 + j] = dx * dx + dy * dy < 150.0 ? 220 : static_cast<std::uint8_t>(20 + (i * 3 + j) % 40);
            }
        p.slices.push_back(std::move(s));
    }
    return p;
}

// A box around the disc of the small stack's slices.
engine::EnginePrompt small_box() { return engine::PointsPrompt{{{12.0f, 16.0f, 2}, {36.0f, 44.0f, 3}}}; }

// Keeps the reports for comparison and doubles as the cancel switch: `report` counts the tracked
// slices and `cancelled` reads that count, so the cancel comes at a fixed point of the run and not
// at a moment in time.
struct Recorder : progress::ProgressSink {
    std::vector<std::pair<std::string, float>> reports;
    std::size_t cancel_after = SIZE_MAX;  // cancelled once this many "Slice" reports were made
    std::size_t slices = 0;
    void report(std::string_view m, float f) override {
        reports.emplace_back(std::string(m), f);
        // The prefix is case-sensitive and anchored at the start, so "Encoding the prompted slice"
        // does not count.
        if (m.starts_with("Slice")) ++slices;
    }
    bool cancelled() const override { return slices >= cancel_after; }
};

TEST(Medsam2Engine, RunsRangesProgressAndCancel) {
    const auto stack = small_stack(10);
    auto e = standin_engine();
    const engine::EnginePrompt box = small_box();
    infer::PropagateOptions o;
    o.slices_each_way = 2;
    {
        Recorder r;
        const auto seg = e->propagate(stack, 4, box, o, r);
        ASSERT_TRUE(seg) << seg.error().chain();
        // The run goes forwards to the end of its range first, then backwards from the prompted
        // slice. The numbers are the zero-based slice indices, 5, 6, 3, 2 around slice 4. The
        // fraction is the share finished when the slice begins: with 5 slices in all, 1/5 = 0.2
        // for the first tracked one and 4/5 = 0.8 for the last.
        const std::vector<std::pair<std::string, float>> want{{"Encoding the prompted slice", 0.0f},
                                                              {"Slice 5 of 10", 0.2f},
                                                              {"Slice 6 of 10", 0.4f},
                                                              {"Slice 3 of 10", 0.6f},
                                                              {"Slice 2 of 10", 0.8f}};
        EXPECT_EQ(r.reports, want);
        EXPECT_EQ(seg->slices_run, 5u);
        std::size_t voxels = 0;
        for (std::size_t t = 0; t < 10; ++t) {
            // A slice outside the run has an empty mask, not one filled with zeros, so a reader
            // must check the size before indexing.
            EXPECT_EQ(seg->masks[t].size(), t >= 2 && t <= 6 ? 48u * 64u : 0u) << t;
            voxels += static_cast<std::size_t>(std::count(seg->masks[t].begin(), seg->masks[t].end(), 1));
        }
        EXPECT_EQ(seg->voxels, voxels);
        EXPECT_EQ(seg->rows, 48u);
        EXPECT_EQ(seg->cols, 64u);
    }
    struct Case {
        const char* name;
        std::size_t s;
        infer::PropagateOptions o;
        // First and last slice expected in the result, both inclusive.
        std::size_t lo, hi;
    };
    // The ranges are inclusive and the prompted slice is always part of the run. `one_way` from
    // slice 7 ignores the part of 0 to 8 below it and runs 7 and 8; `below` asks for 7 alone but
    // from slice 8 still runs 7 and 8. At slice 0 the reach of 1 is cut at the stack's start,
    // giving 0 and 1.
    infer::PropagateOptions zero, one_way, below, s0;
    zero.slices_each_way = 0;
    one_way.range = std::pair{std::size_t{0}, std::size_t{8}};
    one_way.both_directions = false;
    below.range = std::pair{std::size_t{7}, std::size_t{7}};
    s0.slices_each_way = 1;
    const Case cases[] = {{"each way 0", 4, zero, 4, 4},
                          {"one way, range start below", 7, one_way, 7, 8},
                          {"range ends below s", 8, below, 7, 8},
                          {"s = 0", 0, s0, 0, 1}};
    for (const auto& c : cases) {
        Recorder r;
        const auto seg = e->propagate(stack, c.s, box, c.o, r);
        ASSERT_TRUE(seg) << c.name;
        EXPECT_EQ(seg->slices_run, c.hi - c.lo + 1) << c.name;
        for (std::size_t t = 0; t < 10; ++t)
            EXPECT_EQ(seg->masks[t].empty(), t < c.lo || t > c.hi) << c.name << " " << t;
        // With nothing to track, the encoding of the prompted slice is the sole step and no
        // "Slice" report is made.
        if (c.lo == c.hi) {
            EXPECT_EQ(r.slices, 0u) << c.name;
        }
    }
    // A cancel after the second tracked slice: "cancelled" and no result.
    Recorder r;
    // `cancelled` turns true with the second "Slice" report. The count staying at 2 shows that no
    // third slice was started.
    r.cancel_after = 2;
    const auto seg = e->propagate(stack, 4, box, o, r);
    EXPECT_THAT(seg, testing::FailsWith(ErrorKind::Cancelled, "cancelled"));
    EXPECT_EQ(r.slices, 2u);
}

// The steps build on one engine and on each other: `prompted_encodings` is a running total, so
// adding or moving a call that encodes a slice shifts the later expected counts.
TEST(Medsam2Engine, CacheAndPrompts) {
    const auto stack = small_stack(4);
    auto e = standin_engine();
    const engine::EnginePrompt box = small_box();
    infer::PropagateOptions o;
    o.slices_each_way = 0;
    progress::Quiet quiet;
    // A slice equal to the depth fails before encoding and leaves the cache alone.
    ASSERT_TRUE(e->preview(stack, 1, box, o));
    EXPECT_EQ(e->prompted_encodings(), 1u);
    for (const auto& r : {e->preview(stack, 4, box, o)}) {
        EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, "slice 4 is outside a stack of 4"));
    }
    EXPECT_FALSE(e->propagate(stack, 4, box, o, quiet));
    // Neither failed call replaced the entry of slice 1, and the next preview relies on finding it
    // there.
    EXPECT_EQ(e->cached_slice(), std::optional<std::size_t>(1));
    // Preview then propagate from the same slice: one encoding; another slice replaces it.
    const auto p = e->preview(stack, 1, box, o);
    const auto seg = e->propagate(stack, 1, box, o, quiet);
    ASSERT_TRUE(p && seg);
    EXPECT_EQ(e->prompted_encodings(), 1u);
    // Preview and propagation must agree on the prompted slice, so what was shown before a run is
    // what the run starts from.
    EXPECT_EQ(*p, seg->masks[1]);
    ASSERT_TRUE(e->preview(stack, 2, box, o));
    EXPECT_EQ(e->prompted_encodings(), 2u);
    EXPECT_EQ(e->cached_slice(), std::optional<std::size_t>(2));
    e->clear_cache();
    EXPECT_EQ(e->cached_slice(), std::nullopt);
    ASSERT_TRUE(e->preview(stack, 2, box, o));
    // Clearing drops the cached slice but does not reset the counter: slice 2 is encoded again and
    // the total goes from 2 to 3.
    EXPECT_EQ(e->prompted_encodings(), 3u);

    // One click decodes with multimask output (the best of three); the preview equals the head's.
    {
        const auto& m = standin_model();
        const preprocess::Stack<Bk> src{&stack, {}};
        const auto f = m.encode_slice(src.slice(3));
        // The head takes x before y in 512 input units: column 30 becomes 240 and row 24 becomes
        // 256. The preview below gets the same click as row 24, column 30 in slice pixels.
        const std::vector<prompt::Point> click{{30.0f * 512.0f / 64.0f, 24.0f * 512.0f / 48.0f, 1}};
        const auto out = m.sam.forward(m.without_memory(f), f.high_res_features, click, std::nullopt, true);
        EXPECT_EQ(out.all_masks.dim(1), 3u);
        // Brings the low-resolution logits to the 48 × 64 slice and thresholds them at 0. The
        // exact comparison below needs the same threshold in `o`, which this test leaves at its
        // default.
        const infer::MaskOut<Bk> to_mask(48, 64, {});
        const auto want = to_mask(out.low_res, 0.0f);
        const auto got = e->preview(stack, 3, engine::PointsPrompt{{{24.0f, 30.0f, 1}}}, o);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want);
    }

    // Bad prompts are refused before any encoding.
    struct Bad {
        engine::EnginePrompt p;
        const char* error;
    };
    // The cases cover labels on both sides of the accepted range, a NaN coordinate, a column
    // beyond 64, a negative row and a mask whose size is not 48 · 64 = 3072. The messages are
    // matched as text, including how the numbers are printed.
    const Bad bad[] = {
        {engine::PointsPrompt{{{1.0f, 1.0f, 4}}}, "unknown prompt label 4"},
        {engine::PointsPrompt{{{1.0f, 1.0f, -1}}}, "unknown prompt label -1"},
        {engine::PointsPrompt{{{NAN, 1.0f, 1}}}, "prompt point (NaN, 1) is outside the 48 × 64 slice"},
        {engine::PointsPrompt{{{10.0f, 64.5f, 1}}}, "prompt point (10, 64.5) is outside the 48 × 64 slice"},
        {engine::PointsPrompt{{{-0.5f, 3.0f, 0}}}, "prompt point (-0.5, 3) is outside the 48 × 64 slice"},
        {engine::MaskPrompt{std::vector<std::uint8_t>(100, 1)}, "the mask prompt holds 100 bytes, expected 3072"},
    };
    for (const auto& b : bad) {
        const auto r = e->preview(stack, 3, b.p, o);
        EXPECT_THAT(r, testing::FailsWith(ErrorKind::Failed, b.error));
    }
    // Slices 1, 2, 2 again after the clear, and 3 for the click make four; the refused prompts
    // added none.
    EXPECT_EQ(e->prompted_encodings(), 4u);

    // A mask prompt previews as itself (logits ±10 resampled); threshold equality gives 0.
    std::vector<std::uint8_t> mask(48 * 64, 0);
    for (std::size_t i = 10; i < 30; ++i)
        for (std::size_t j = 20; j < 40; ++j) mask[i * 64 + j] = 1;
    const auto mp = e->preview(stack, 2, engine::MaskPrompt{mask}, o);
    ASSERT_TRUE(mp);
    EXPECT_EQ(*mp, mask);
    infer::PropagateOptions high = o;
    // The mask's logits reach at most 10 and a pixel must lie above the threshold to be set, so a
    // threshold of exactly 10 leaves nothing.
    high.threshold = 10.0f;
    const auto none = e->preview(stack, 2, engine::MaskPrompt{mask}, high);
    ASSERT_TRUE(none);
    EXPECT_EQ(std::count(none->begin(), none->end(), 1), 0);
}

TEST(Medsam2Engine, PromptConversion) {
    // The conversion needs just the slice size, so the stack carries no slices.
    preprocess::Prepared big;
    big.rows = 600;
    big.cols = 700;
    // Points scale to the 512 × 512 input.
    const auto pts = engine::prompt_values(big, engine::PointsPrompt{{{300.0f, 350.0f, 1}, {600.0f, 0.0f, 3}}});
    ASSERT_TRUE(pts);
    const auto& p = std::get<std::vector<prompt::Point>>(*pts);
    // Row 300 of 600 and column 350 of 700 both land at 256, with x taken from the second
    // coordinate. Row 600, the far edge itself, is still accepted and becomes 512.
    EXPECT_FLOAT_EQ(p[0].x, 256.0f);
    EXPECT_FLOAT_EQ(p[0].y, 256.0f);
    EXPECT_FLOAT_EQ(p[1].y, 512.0f);
    EXPECT_EQ(p[1].label, 3);
    // A mask on a slice larger than 512 loses an isolated pixel; a block survives.
    std::vector<std::uint8_t> mask(600 * 700, 0);
    mask[100 * 700 + 100] = 1;
    for (std::size_t i = 300; i < 340; ++i)
        for (std::size_t j = 400; j < 440; ++j) mask[i * 700 + j] = 1;
    const auto m = engine::prompt_values(big, engine::MaskPrompt{mask});
    ASSERT_TRUE(m);
    const auto& v = std::get<std::vector<float>>(*m);
    ASSERT_EQ(v.size(), 512u * 512u);
    // The lone pixel at (100, 100) maps to about row 85, column 73, inside this window, and must
    // vanish completely. The block covers roughly rows 256 to 290 and columns 293 to 322, so the
    // point (273, 307) checked below is near its middle.
    for (std::size_t i = 80; i < 90; ++i)
        for (std::size_t j = 70; j < 80; ++j) EXPECT_EQ(v[i * 512 + j], 0.0f);
    EXPECT_EQ(v[273 * 512 + 307], 1.0f);
}

TEST(Medsam2Engine, LoadFailure) {
    // A copy, because the shared map serves the other tests as well.
    auto broken = standin();
    broken.erase("no_obj_ptr");
    const auto f = engine::Engine::load(broken, nn::device::DevicePref::Cpu, cfg());
    EXPECT_THAT(f, testing::FailsWith(ErrorKind::Failed, "checkpoint is missing no_obj_ptr"));
}

// ---- the device backend ---------------------------------------------------------------------------

class Medsam2EngineGpu : public qrv::testing::GpuTest {
protected:
    // Gives null on failure, so callers can stop with `ASSERT_TRUE` instead of dereferencing an
    // error.
    static std::shared_ptr<engine::Engine> gpu_engine() {
        auto e = engine::Engine::load(standin(), nn::device::DevicePref::Gpu, cfg());
        EXPECT_TRUE(e) << e.error().chain();
        return e ? *e : nullptr;
    }
};

TEST_F(Medsam2EngineGpu, DeviceChoice) {
    // Auto keeps off lavapipe (a CPU-type device) and names the calling pool's workers; a GPU
    // request takes it.
    const auto a =
        par::with_threads(8, [] { return engine::Engine::load(standin(), nn::device::DevicePref::Auto, cfg()); });
    ASSERT_TRUE(a) << a.error().chain();
    // (ThreadSanitizer builds run at most four workers.)
    EXPECT_EQ((*a)->label(), fmt::format("CPU ({} threads)", par::with_threads(8, [] { return par::concurrency(); })));
    const auto g = gpu_engine();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->label(), "GPU (Vulkan)");
    // A missing key gives the host's error.
    auto broken = standin();
    broken.erase("no_obj_ptr");
    const auto f = engine::Engine::load(broken, nn::device::DevicePref::Gpu, cfg());
    EXPECT_THAT(f, testing::FailsWith(ErrorKind::Failed, "checkpoint is missing no_obj_ptr"));
}

// The runs on lavapipe that take about a minute each.
using Medsam2EngineGpuSlow = Medsam2EngineGpu;

// The alias gives these tests a suite name of their own, so they can be filtered apart from the
// quick ones while using the same fixture.
TEST_F(Medsam2EngineGpuSlow, PhantomRunMatchesTorch) {
    const auto e = gpu_engine();
    ASSERT_TRUE(e);
    expect_phantom_run(*e);
}

// Fails the third submission after the report of one slice with the given VkResult.
struct FailAfter : progress::ProgressSink {
    // Compared with the whole report text, so it must include the stack's depth, as in "Slice 5 of
    // 8".
    std::string at;
    int code = 0;
    void report(std::string_view m, float) override {
        // Arming the failure from the report ties it to a chosen slice; counting submissions from
        // the start of the run would depend on how many the encoding needs.
        if (m == at) nn::gpu::testing::fail_submission(3, code);
    }
    bool cancelled() const override { return false; }
};

TEST_F(Medsam2EngineGpuSlow, DeviceFailureEndsTheRunNotTheEngine) {
    const auto stack = small_stack(8);
    auto e = gpu_engine();
    ASSERT_TRUE(e);
    const engine::EnginePrompt box = small_box();
    infer::PropagateOptions o;
    o.slices_each_way = 1;
    progress::Quiet quiet;
    // The undisturbed run is the yardstick for the runs after each failure; its masks are compared
    // exactly.
    const auto clean = e->propagate(stack, 4, box, o, quiet);
    ASSERT_TRUE(clean) << clean.error().chain();
    EXPECT_GT(clean->voxels, 0u);

    // The run failing `code` after the report `at`.
    const auto fail_run = [&](const char* at, int code) {
        FailAfter f;
        f.at = at;
        f.code = code;
        const auto r = e->propagate(stack, 4, box, o, f);
        ASSERT_FALSE(r) << at;
        EXPECT_EQ(r.error().chain(), "GPU inference failed (backend panic)") << at;
    };

    // Device memory exhausted while tracking forwards: the error, then the same run again.
    fail_run("Slice 5 of 8", -2);
    const auto again = e->propagate(stack, 4, box, o, quiet);
    ASSERT_TRUE(again) << again.error().chain();
    // Equal masks show that the aborted run left no half-filled state behind in the engine.
    EXPECT_EQ(again->masks, clean->masks);

    // The device lost while tracking backwards: the error, on every later call of that engine
    // too (its device takes no more work); an engine loaded afresh runs on a new device.
    fail_run("Slice 3 of 8", -4);
    const auto after = e->preview(stack, 4, box, o);
    EXPECT_THAT(after, testing::FailsWith(ErrorKind::Failed, "GPU inference failed (backend panic)"));
    // The new engine is loaded before the assignment releases the old one, so for a moment both
    // exist.
    e = gpu_engine();
    ASSERT_TRUE(e);
    const auto fresh = e->propagate(stack, 4, box, o, quiet);
    ASSERT_TRUE(fresh) << fresh.error().chain();
    EXPECT_EQ(fresh->masks, clean->masks);

    // A preview whose slice encoding fails leaves the cache as it was.
    nn::gpu::testing::fail_submission(3, -2);
    const auto p = e->preview(stack, 2, box, o);
    EXPECT_THAT(p, testing::FailsWith(ErrorKind::Failed, "GPU inference failed (backend panic)"));
    EXPECT_EQ(e->cached_slice(), std::optional<std::size_t>(4));
}

}  // namespace
}  // namespace qrv::medsam2

namespace qrv::medsam2 {
namespace {

// `qrv-dev medsam2` on the phantom lands the run's masks on the series as the library does.
TEST(Medsam2Command, TracksThePhantom) {
    const auto& ph = phantom();
    qrv::testing::TempDir models;
    std::filesystem::copy_file(data_dir() / "standin.pt", models / "MedSAM2_latest.pt");
    const std::string exe = std::string(qrv::testing::dev_exe()) + " medsam2 " +
                            qrv::testing::quoted(qrv::testing::phantom()) + " --models " +
                            qrv::testing::quoted(models.path()) + " --slice 20 --box 30,30,66,66 ";
    // Standard output has to be pure JSON for the parse below, so messages on standard error are
    // dropped.
    const auto r = qrv::testing::run_command(exe + "--each-way 2 --largest 2>/dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    const auto j = nlohmann::json::parse(r.output);

    // These options must mirror the command line above, `--each-way 2` and `--largest`, or the
    // voxel count and the hash would differ.
    infer::PropagateOptions o;
    o.slices_each_way = 2;
    o.keep_largest = true;
    progress::Quiet quiet;
    const engine::EnginePrompt box = engine::PointsPrompt{{{30.0f, 30.0f, 2}, {66.0f, 66.0f, 3}}};
    const auto seg = standin_engine()->propagate(ph.stack, 20, box, o, quiet);
    ASSERT_TRUE(seg);
    // The command's hash is taken on the volume's grid, so the library's masks are brought there
    // before hashing.
    const auto mask = ph.stack.mask_to_volume_grid(seg->masks, *ph.vol);
    ASSERT_TRUE(mask);
    EXPECT_EQ(j.at("device"), nn::device::cpu_label());
    // The prompted slice plus two on either side.
    EXPECT_EQ(j.at("slices_run"), 5);
    EXPECT_EQ(j.at("voxels"), seg->voxels);
    EXPECT_EQ(j.at("mask_sha256"), hash::sha256(std::span<const std::uint8_t>(*mask)));
    EXPECT_TRUE(j.contains("seconds") && j.contains("peak_memory_mb"));

    const auto p = qrv::testing::run_command(exe + "--preview 2>/dev/null");
    ASSERT_EQ(p.status, 0) << p.output;
    EXPECT_EQ(nlohmann::json::parse(p.output).at("slices_run"), 1);
    // Each text is appended to an otherwise valid command, so the failure comes from the addition:
    // a reach given together with a range, an unknown checkpoint and a threshold that is not a
    // number.
    for (const std::string bad : {"--each-way 2 --range 1,3", "--checkpoint 4", "--threshold x"}) {
        const auto f = qrv::testing::run_command(exe + bad + " 2>&1");
        EXPECT_NE(f.status, 0) << bad;
    }
    // Built anew and not from `exe`, which already carries a valid box. Here one edge lies at 96,
    // beyond the series.
    const auto outside = qrv::testing::run_command(
        std::string(qrv::testing::dev_exe()) + " medsam2 " + qrv::testing::quoted(qrv::testing::phantom()) +
        " --models " + qrv::testing::quoted(models.path()) + " --slice 20 --box 30,30,96,66 2>&1");
    EXPECT_NE(outside.status, 0);
    EXPECT_NE(outside.output.find("the box is not inside the series"), std::string::npos) << outside.output;
}

class Medsam2CommandGpu : public qrv::testing::GpuTest {};

// `--device gpu` previews on lavapipe and lands the same mask as the CPU.
TEST_F(Medsam2CommandGpu, PreviewsOnTheGpu) {
    qrv::testing::TempDir models;
    std::filesystem::copy_file(data_dir() / "standin.pt", models / "MedSAM2_latest.pt");
    const std::string exe = std::string(qrv::testing::dev_exe()) + " medsam2 " +
                            qrv::testing::quoted(qrv::testing::phantom()) + " --models " +
                            qrv::testing::quoted(models.path()) + " --slice 20 --box 30,30,66,66 --preview ";
    const auto c = qrv::testing::run_command(exe + "--device cpu 2>/dev/null");
    // The extra environment is put before the GPU command alone; the child is a process of its own
    // and does not share the fixture's device setup.
    const auto g = qrv::testing::run_command(qrv::testing::gpu_child_env() + exe + "--device gpu 2>/dev/null");
    ASSERT_EQ(c.status, 0) << c.output;
    ASSERT_EQ(g.status, 0) << g.output;
    const auto cj = nlohmann::json::parse(c.output), gj = nlohmann::json::parse(g.output);
    EXPECT_EQ(gj.at("device"), "GPU (Vulkan)");
    EXPECT_EQ(gj.at("slices_run"), 1);
    // Without this, two empty masks would also satisfy the comparisons that follow.
    EXPECT_GT(gj.at("voxels").get<std::size_t>(), 0u);
    EXPECT_EQ(gj.at("voxels"), cj.at("voxels"));
    // The hashes can match exactly because they cover the thresholded mask; small differences in
    // the logits do not show unless they flip a pixel.
    EXPECT_EQ(gj.at("mask_sha256"), cj.at("mask_sha256"));
}

}  // namespace
}  // namespace qrv::medsam2
