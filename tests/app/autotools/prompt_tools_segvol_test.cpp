// The prompt segmentation tool: the form's texts and request, the crosshair carried into the
// prepared grid, the landing of its coloured segments, and whole runs with the stand-in network
// (weights in the SegVol folder, tokeniser and checkpoint served on loopback) against the
// torch reference of the phantom.
#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include <imgui.h>

#include "app/autotools/autotools.hpp"
#include "app/autotools/context.hpp"
#include "app/autotools/segvol_tool.hpp"
#include "app/frame/contexts.hpp"
#include "app/state/autotools/state.hpp"
#include "app/state/windows/state.hpp"
#include "app/support/editing_fixture.hpp"
#include "app/support/harness_input.hpp"
#include "app/widgets/widgets.hpp"
#include "autoseg/classes.hpp"
#include "nn/device.hpp"
#include "segvol/net_fixture.hpp"
#include "store/store_testing.hpp"
#include "support/gpu_testing.hpp"
#include "support/segvol_tokenizer.hpp"

namespace qrv::app::testing {
namespace {

namespace at = auto_tools;
namespace se = seg_engines;
namespace ps = prompt_seg;

// The stand-in's text encoder sizes.
constexpr segvol::clip::Sizes kTextSizes{.width = 8, .hidden = 32, .heads = 8, .layers = 2, .embed = 48};

TEST(PromptToolsSegvol, WeightsLineCountsWhatIsMissing) {
    qrv::testing::TempDir tmp;
    const auto folder = tmp.path() / "segvol";
    // Nothing there: the checkpoint, plus the two tokeniser files for a text prompt.
    EXPECT_EQ(ps::missing_bytes(ps::PromptKind::Text, folder), 723'565'480u + 862'328u + 524'619u);
    EXPECT_NE(ps::weights_line(ps::missing_bytes(ps::PromptKind::Text, folder))
                  .find(" - 724 MB downloaded once from "
                        "Hugging Face, at your request, "
                        "never redistributed."),
              std::string::npos);
    EXPECT_NE(ps::weights_line(ps::missing_bytes(ps::PromptKind::Box, folder)).find(" - 723 MB downloaded"),
              std::string::npos);
    // The converted cache counts for the checkpoint; a text prompt still needs the tokeniser.
    fs::create_directories(folder);
    std::ofstream(folder / "segvol.safetensors") << "x";
    EXPECT_EQ(ps::missing_bytes(ps::PromptKind::Box, folder), 0u);
    EXPECT_TRUE(ps::weights_line(0).ends_with(" - cached ✔."));
    EXPECT_EQ(ps::missing_bytes(ps::PromptKind::Text, folder), 862'328u + 524'619u);
    std::ofstream(folder / "vocab.json") << "{}";
    std::ofstream(folder / "merges.txt") << "";
    EXPECT_EQ(ps::missing_bytes(ps::PromptKind::Text, folder), 0u);
}

TEST(PromptToolsSegvol, ColourRotationWraps) {
    std::uint64_t index = 0;
    const std::array<std::uint8_t, 3> first = ps::take_colour(index);
    EXPECT_EQ(first, (std::array<std::uint8_t, 3>{255, 89, 94}));
    EXPECT_EQ(ps::take_colour(index), (std::array<std::uint8_t, 3>{138, 201, 38}));
    for (int i = 2; i < 8; ++i) ps::take_colour(index);
    EXPECT_EQ(ps::take_colour(index), first);
    EXPECT_EQ(index, 9u);
}

TEST(PromptToolsSegvol, CrosshairIntoThePreparedGrid) {
    // Canonical axis 0 runs along the volume's slices, flipped; 1 along rows; 2 along columns.
    ps::PreparedFrame f;
    f.axes = {2, 1, 0};
    f.flips = {true, false, false};
    f.source = {40, 96, 80};
    f.crop_start = {0, 10, 5};
    f.crop = {40, 70, 70};
    struct Case {
        std::array<double, 3> voxel;  // column, row, slice
        std::optional<std::array<float, 3>> want;
    };
    const Case cases[] = {
        {{20.0, 30.0, 0.0}, std::array<float, 3>{39.0f, 20.0f, 15.0f}},    // first slice → last index
        {{20.25, 30.5, 39.0}, std::array<float, 3>{0.0f, 20.5f, 15.25f}},  // the fraction is kept
        {{20.0, 5.0, 10.0}, std::nullopt},                                 // before the crop
        {{20.0, 80.0, 10.0}, std::nullopt},                                // past the crop
        {{-0.5, 30.0, 10.0}, std::nullopt},                                // outside the volume
        {{20.0, 30.0, 40.0}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = ps::crosshair_in_prepared(f, c.voxel);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.voxel[0] << "," << c.voxel[1] << "," << c.voxel[2];
        if (got) {
            EXPECT_EQ(*got, *c.want);
        }
    }
    // 40 mm on 0.0 mm spacing: 0.001 mm, clamped to the crop. Under one voxel: one voxel each side.
    const std::array<float, 3> c{10.0f, 20.0f, 30.0f};
    EXPECT_EQ(ps::box_around(f, c, {1.0, 2.0, 0.0}, 40.0f),
              (std::array<float, 6>{0.0f, 0.0f, 0.0f, 39.0f, 40.0f, 69.0f}));
    EXPECT_EQ(ps::box_around(f, c, {1.0, 2.0, 3.0}, 0.5f),
              (std::array<float, 6>{9.0f, 19.0f, 29.0f, 11.0f, 21.0f, 31.0f}));
    // A patient point back to voxels on an oblique lattice.
    volume::Volume v;
    v.origin = {10.0, -5.0, 3.0};
    v.spacing = {0.5, 2.0, 3.0};
    v.row_dir = {0.0, 1.0, 0.0};
    v.col_dir = {-1.0, 0.0, 0.0};
    v.normal = {0.0, 0.0, 1.0};
    const std::array<double, 3> p{10.0 - 4.0 * 2.0, -5.0 + 6.0 * 0.5, 3.0 + 2.0 * 3.0};
    const auto ijk = ps::voxel_of_point(v, p);
    EXPECT_NEAR(ijk[0], 6.0, 1e-12);
    EXPECT_NEAR(ijk[1], 4.0, 1e-12);
    EXPECT_NEAR(ijk[2], 2.0, 1e-12);
}

class PromptToolsSegvolForm : public ViewerTest {
protected:
    void SetUp() override {
        ViewerTest::SetUp();
        h.start();
        h.sections = [](ViewerApp& app) { at::auto_tools_section(auto_tools::tooling(app)); };
        a().model.slots[0].study = one_series_study("1.1");
        a().prefs.models_dir_text = (tmp / "models").string();
        h.frame();
        click("auto_tools/header");
        click("auto_tools/💬 Prompt segmentation");
        ASSERT_TRUE(a().features.auto_tools.segvol);
    }
    ViewerApp& a() { return h.app(); }
    void click(const std::string& name) { click_item(h, name); }
    ps::SegVolRequest request() {
        const StudySlot& s = a().model.slots[0];
        return ps::segvol_request(*a().features.auto_tools.segvol, *s.study->volume, s.cursor, "x");
    }
};

TEST_F(PromptToolsSegvolForm, TextPromptNameAndKnownStructures) {
    auto& d = *a().features.auto_tools.segvol;
    EXPECT_EQ(d.kind, ps::PromptKind::Box);
    EXPECT_EQ(d.name, "Prompted");
    click("auto_tools/segvol/kind/Text");
    ASSERT_EQ(d.kind, ps::PromptKind::Text);
    // An empty structure: the button is greyed, does nothing, and still explains itself.
    ASSERT_TRUE(a().frame.item_rects.count("auto_tools/segvol/run"));
    rest_on(h, a().frame.item_rects.at("auto_tools/segvol/run"));
    h.frame();
    EXPECT_EQ(widgets::shown_tip(), "Run the network on the prompt");
    click("auto_tools/segvol/run");
    EXPECT_FALSE(a().model.jobs[auto_tools::kSegvolJob]);
    // "Prompted" becomes the trimmed structure text; any other name is used trimmed.
    d.structure = "  liver  ";
    EXPECT_EQ(request().name, "liver");
    EXPECT_EQ(request().structure, "liver");
    d.name = "  GTV 1 ";
    EXPECT_EQ(request().name, "GTV 1");
    d.kind = ps::PromptKind::Box;
    d.name = "Prompted";
    EXPECT_EQ(request().name, "Prompted");
    // The known-structure list: the 117 classes in order, each with blanks for its underscores.
    EXPECT_EQ(ps::known_structure(1), "spleen");
    EXPECT_EQ(ps::known_structure(117), "costal cartilages");
    std::size_t kidney = 0;
    for (std::uint8_t label = 1; label <= 117; ++label)
        if (ps::known_structure(label) == "kidney right") kidney = label;
    EXPECT_EQ(autoseg::classes::class_name(static_cast<std::uint8_t>(kidney)), "kidney_right");
}

TEST_F(PromptToolsSegvolForm, SkipSearchGreysOutsideBoxAndKeepsItsTick) {
    auto& d = *a().features.auto_tools.segvol;
    click("auto_tools/segvol/options");
    click("auto_tools/segvol/skip_search");
    ASSERT_TRUE(d.skip_search);
    click("auto_tools/segvol/kind/Point");
    ASSERT_EQ(d.kind, ps::PromptKind::Point);
    click("auto_tools/segvol/skip_search");  // greyed: no change
    EXPECT_TRUE(d.skip_search);
    EXPECT_TRUE(request().skip_search);
    // The crosshair travels in voxels and millimetres (2 mm voxels from the origin).
    a().model.slots[0].cursor = {3.0, 4.5, 2.0};
    const auto r = request();
    EXPECT_EQ(r.crosshair_voxel, (std::array<double, 3>{3.0, 4.5, 2.0}));
    EXPECT_EQ(r.crosshair_mm, (std::array<double, 3>{6.0, 9.0, 4.0}));
}

// The landing without a network: outcome lines, colours, refusals and phases.
class PromptToolsSegvolLanding : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    ps::SegVolResult result_for(const se::PhaseInfo& info, std::size_t n) {
        ps::SegVolResult r;
        r.name = "Lesion";
        r.dims = info.grid.dims;
        r.frame_of_reference = info.grid.frame_of_reference_uid;
        r.mask.assign(info.grid.voxel_count(), 0);
        for (std::size_t i = 0; i < n; ++i) r.mask[i] = 1;
        r.voxels = n;
        r.windows = 3;
        r.seconds = 1.25;
        r.device_label = "CPU (4 threads)";
        r.coarse_ran = n % 2 == 0;
        return r;
    }
    at::SegVolDone one(std::size_t n) {
        at::PhaseResults<ps::SegVolResult> l;
        const auto info = se::PhaseInfo::displayed(*a().model.slots[0].study);
        l.emplace_back(info, result_for(info, n));
        return at::SegVolDone{0, std::move(l)};
    }
};

TEST_F(PromptToolsSegvolLanding, AFallbackWarningReachesTheNoticeAndStderr) {
    h.start();
    a().model.slots[0].study = one_series_study("1.1");
    a().features.auto_tools.segvol.emplace();
    const std::string fallback = "the Vulkan pass failed (device lost) - the CPU ran it instead";
    for (const bool warned : {false, true}) {
        a().model.notice.reset();
        auto done = one(40);
        if (warned) {
            // Two windows saying the same sentence: it is said once.
            done.result->front().second.warnings = {fallback, fallback};
        }
        ::testing::internal::CaptureStderr();
        ps::on_segvol_done(auto_tools::tooling(a()), std::move(done));
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(a().features.auto_tools.segvol->outcome);  // the mask landed all the same
        if (!warned) {
            EXPECT_FALSE(a().model.notice);
            EXPECT_EQ(err, "");
            continue;
        }
        ASSERT_TRUE(a().model.notice);
        EXPECT_EQ(*a().model.notice, "Prompt segmentation: " + fallback);
        EXPECT_EQ(err, "quorvia: Prompt segmentation: " + fallback + "\n");
    }
}

TEST_F(PromptToolsSegvolLanding, OutcomeColoursAndRefusals) {
    h.start();
    auto study = one_series_study("1.1");
    study.series.push_back(series_info("1.2"));
    study.series.push_back(series_info("1.3"));
    study.series.push_back(series_info("1.4"));
    study.structure_sets.push_back(structure_set("Locked", "1.1", "5.1"));
    study.structure_sets.back().approved = true;
    a().model.slots[0].study = std::move(study);
    auto& st = *a().model.slots[0].study;
    a().features.auto_tools.segvol.emplace();
    auto& d = *a().features.auto_tools.segvol;

    // 2 mm voxels: 8 mm³ each.
    at::SegVolDone first = one(40);
    ps::on_segvol_done(auto_tools::tooling(a()), std::move(first));
    ASSERT_TRUE(d.outcome);
    EXPECT_EQ(*d.outcome,
              "✔ Lesion: 40 voxels (0.32 cm³) in 1.2 s on CPU (4 threads) - 3 refinement window(s), coarse "
              "pass ran");
    ps::on_segvol_done(auto_tools::tooling(a()), one(41));
    EXPECT_TRUE(d.outcome->ends_with("coarse pass skipped"));
    const auto& segs = st.seg_series.at(0).segments;
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].color, (segmentation::Color{255, 89, 94}));
    EXPECT_EQ(segs[1].color, (segmentation::Color{138, 201, 38}));
    EXPECT_EQ(segs[1].voxel_count(), 41u);
    const std::uint64_t model_before = a().model.model_revision;

    // A locked structure set refuses the landing, and the rotation still moves on.
    d.tool_output.output = se::kStructures;
    d.tool_output.target_set = 0;
    const std::string before = *d.outcome;
    ps::on_segvol_done(auto_tools::tooling(a()), one(12));
    EXPECT_EQ(a().features.auto_tools.auto_color_index, 3u);
    EXPECT_EQ(*d.outcome, before);
    EXPECT_TRUE(a().model.notice);
    d.tool_output.output = se::kSegments;
    ps::on_segvol_done(auto_tools::tooling(a()), one(12));
    EXPECT_EQ(segs.back().color, (segmentation::Color{255, 202, 58}));  // the fourth colour
    EXPECT_GT(a().model.model_revision, model_before);

    // Empty: the text, the outcome kept, nothing filed.
    const std::size_t n = segs.size();
    ps::on_segvol_done(auto_tools::tooling(a()), one(0));
    EXPECT_EQ(a().model.status, "The prompt produced an empty mask. Try a larger box or a different prompt.");
    EXPECT_EQ(segs.size(), n);

    // The workspace shows another lattice now: discarded.
    a().model.status.reset();
    auto stale = one(10);
    auto v = std::make_shared<volume::Volume>(*st.volume);
    v->spacing = {2.0, 2.0, 2.5};
    st.volume = v;
    ps::on_segvol_done(auto_tools::tooling(a()), std::move(stale));
    EXPECT_EQ(a().model.status,
              "Prompt segmentation finished, but the workspace changed while it was running - the result was "
              "discarded.");
    EXPECT_EQ(st.seg_series.at(0).segments.size(), n);

    // Failures: a cancellation is silent, anything else is reported with its chain.
    a().model.status.reset();
    ps::on_segvol_done(auto_tools::tooling(a()), at::SegVolDone{0, fail(ErrorKind::Cancelled, "cancelled")});
    EXPECT_FALSE(a().model.status);
    ps::on_segvol_done(auto_tools::tooling(a()),
                       at::SegVolDone{0, std::unexpected(Error("bad weights").context("assemble the SegVol network"))});
    EXPECT_EQ(a().model.status, "Prompt segmentation failed: assemble the SegVol network: bad weights");

    // Four phases, one empty: one colour for the run.
    a().model.status.reset();
    st.volume = std::make_shared<volume::Volume>(*volume_of({16, 16, 8}));
    at::PhaseResults<ps::SegVolResult> phases;
    for (int i = 0; i < 4; ++i) {
        se::PhaseInfo info = se::PhaseInfo::displayed(st);
        info.series_uid = fmt::format("1.{}", i + 1);
        info.label = fmt::format("{}0%", i);
        info.group = "Breathing";
        phases.emplace_back(info, result_for(info, i == 2 ? 0 : 20));
    }
    const std::uint64_t index = a().features.auto_tools.auto_color_index;
    ps::on_segvol_done(auto_tools::tooling(a()), at::SegVolDone{0, std::move(phases)});
    EXPECT_FALSE(a().model.status) << *a().model.status;
    EXPECT_EQ(*d.outcome, "✔ Lesion on 3 of 4 phases of Breathing - 1 came out empty");
    EXPECT_EQ(a().features.auto_tools.auto_color_index, index + 1);
    EXPECT_EQ(st.warnings.back(), "phase 20%: the prompt produced an empty mask");
    const auto colour = ps::rotation_colour(index);
    std::size_t coloured = 0;
    for (const auto& s : st.seg_series)
        for (const auto& g : s.segments)
            if (g.name == "Lesion" && g.color == segmentation::Color{colour[0], colour[1], colour[2]}) ++coloured;
    EXPECT_EQ(coloured, 3u);
}

// Whole runs on the phantom with the stand-in network.
class PromptToolsSegvolRun : public ViewerTest {
protected:
    ViewerApp& a() { return h.app(); }
    fs::path folder() const { return tmp / "models" / "segvol"; }
    void load_phantom_with_weights() {
        h.start(phantom_dir());
        ASSERT_TRUE(h.settle());
        a().prefs.models_dir_text = (tmp / "models").string();
        fs::create_directories(folder());
        fs::copy_file(segvol::testing::data_dir() / "net.safetensors", folder() / "segvol.safetensors");
        a().features.auto_tools.segvol.emplace();
        auto& d = *a().features.auto_tools.segvol;
        d.sizes = segvol::testing::stand_in();
        d.text_sizes = kTextSizes;
        d.device = nn::device::DevicePref::Cpu;
        d.hub = "http://127.0.0.1:1";
    }
    void wait() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(900);
        while (a().model.jobs[auto_tools::kSegvolJob] && std::chrono::steady_clock::now() < end) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(a().model.jobs[auto_tools::kSegvolJob]);
    }
    // The crosshair at the middle of the prepared crop, in voxels of the displayed volume.
    std::array<double, 3> middle_of_crop() {
        const auto& vol = *a().model.slots[0].study->volume;
        const auto p = segvol::preprocess::prepare(vol);
        EXPECT_TRUE(p);
        std::array<double, 3> voxel{};
        for (std::size_t k = 0; k < 3; ++k) {
            double c = static_cast<double>(p->crop_start[k] + p->dims[k] / 2);
            if (p->flips[k]) c = static_cast<double>(p->canonical_dims[k]) - 1.0 - c;
            voxel[p->axes[k]] = c;
        }
        return voxel;
    }
};

TEST_F(PromptToolsSegvolRun, BoxPromptMatchesTheTorchReferenceAndLands) {
    load_phantom_with_weights();
    auto& d = *a().features.auto_tools.segvol;
    d.kind = ps::PromptKind::Box;
    d.half_extent_mm = 1000.0f;  // the whole crop
    d.skip_search = true;
    a().model.slots[0].cursor = middle_of_crop();
    ps::start_segvol(auto_tools::tooling(a()));
    ASSERT_TRUE(a().model.jobs[auto_tools::kSegvolJob]);
    wait();
    ASSERT_FALSE(a().model.status) << *a().model.status;
    ASSERT_TRUE(d.outcome);
    const std::regex line(
        R"(✔ Prompted: (\d+) voxels \(\d+\.\d\d cm³\) in \d+\.\d s on CPU \(\d+ threads\) - (\d+) refinement window\(s\), coarse pass skipped)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*d.outcome, m, line)) << *d.outcome;
    const auto& st = *a().model.slots[0].study;
    const auto& seg = st.seg_series.at(a().model.slots[0].seg_series).segments.back();
    EXPECT_EQ(seg.name, "Prompted");
    // The segment, voxel for voxel, is torch's mask of the same box on the phantom.
    std::vector<std::uint8_t> mask(st.volume->grid().voxel_count());
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = seg.mask()[i] ? 1 : 0;
    segvol::testing::expect_reference_mask("segment_phantom_box", mask);
}

TEST_F(PromptToolsSegvolRun, RunErrors) {
    load_phantom_with_weights();
    const auto vol = a().model.slots[0].study->volume;
    const auto& d = *a().features.auto_tools.segvol;
    auto req = ps::segvol_request(d, *vol, middle_of_crop(), (folder()).string());
    req.refine = false;
    progress::Progress p;
    // Outside the foreground: no prompt.
    auto outside = req;
    outside.crosshair_voxel = {-3.0, 0.0, 0.0};
    auto r = ps::run_segvol(vol, outside, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "the crosshair is outside the volume's foreground");
    // A text prompt without a name.
    auto text = req;
    text.kind = ps::PromptKind::Text;
    text.structure = "  ";
    r = ps::run_segvol(vol, text, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), "enter a structure name");
    // Refinement off: the coarse pass alone.
    auto point = req;
    point.kind = ps::PromptKind::Point;
    r = ps::run_segvol(vol, point, p);
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(r->device_label, nn::device::cpu_label());
    EXPECT_EQ(p.device(), r->device_label);
    EXPECT_TRUE(r->coarse_ran);
    EXPECT_EQ(r->windows, 0u);
    EXPECT_EQ(r->dims, vol->dims);
    // A cancelled run stops before the weights.
    progress::Progress cancelled;
    cancelled.cancel();
    r = ps::run_segvol(vol, req, cancelled);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_cancellation(r.error()));
}

// A text prompt: the tokeniser is fetched from the model host (served on loopback), the name goes
// through the stand-in's text encoder, and the crosshair may lie anywhere.
TEST_F(PromptToolsSegvolRun, TextPromptFetchesTheTokeniser) {
    load_phantom_with_weights();
    const std::string vocab = qrv::testing::tokenizer_vocab(), merges = qrv::testing::tokenizer_merges();
    std::vector<std::string> asked;
    std::mutex mu;
    qrv::testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        qrv::testing::LoopbackServer::Reply reply;
        {
            std::lock_guard lock(mu);
            asked.push_back(path);
        }
        if (path.ends_with("/vocab.json"))
            reply.body = vocab;
        else if (path.ends_with("/merges.txt"))
            reply.body = merges;
        else
            reply.status = 404;
        return reply;
    });
    auto& d = *a().features.auto_tools.segvol;
    d.hub = server.base();
    d.kind = ps::PromptKind::Text;
    d.structure = " Liver ";
    d.refine = false;
    a().model.slots[0].cursor = {-50.0, -50.0, -50.0};
    ps::start_segvol(auto_tools::tooling(a()));
    wait();
    // Either a mask landed, or the prompt found nothing: never a failure.
    if (a().model.status) {
        EXPECT_EQ(*a().model.status, "The prompt produced an empty mask. Try a larger box or a different prompt.");
    } else {
        ASSERT_TRUE(d.outcome);
        EXPECT_TRUE(d.outcome->starts_with("✔ Liver: ")) << *d.outcome;
        EXPECT_TRUE(d.outcome->ends_with("0 refinement window(s), coarse pass ran")) << *d.outcome;
    }
    EXPECT_TRUE(fs::is_regular_file(folder() / "vocab.json"));
    EXPECT_TRUE(fs::is_regular_file(folder() / "merges.txt"));
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 2u);
}

// A checkpoint that is not a whole network comes down from the host, converts, and then fails to
// assemble.
TEST_F(PromptToolsSegvolRun, DownloadedCheckpointThatIsNoNetwork) {
    h.start(phantom_dir());
    ASSERT_TRUE(h.settle());
    const auto body = fsio::read_all(segvol::testing::data_dir() / "checkpoint_plain.bin");
    ASSERT_TRUE(body);
    qrv::testing::LoopbackServer server([&](const std::string& path, const std::string&) {
        qrv::testing::LoopbackServer::Reply reply;
        if (path.ends_with("/pytorch_model.bin"))
            reply.body = *body;
        else
            reply.status = 404;
        return reply;
    });
    const auto vol = a().model.slots[0].study->volume;
    ps::SegVolDialog d;
    d.sizes = segvol::testing::stand_in();
    d.hub = server.base();
    d.device = nn::device::DevicePref::Cpu;
    auto req = ps::segvol_request(d, *vol, {0, 0, 0}, (tmp / "segvol").string());
    progress::Progress p;
    auto r = ps::run_segvol(vol, req, p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with("assemble the SegVol network: ")) << r.error().chain();
    EXPECT_TRUE(fs::is_regular_file(tmp / "segvol" / "segvol.safetensors"));
}

// The device choice on lavapipe with the validation layer: Auto stays on the CPU (the only device
// is a CPU-type one), GPU runs the image encoder there, and GPU without any driver is refused.
class PromptToolsSegvolDevice : public qrv::testing::GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        fs::create_directories(tmp.path() / "segvol");
        fs::copy_file(segvol::testing::data_dir() / "net.safetensors", tmp.path() / "segvol" / "segvol.safetensors");
        progress::Progress p;
        auto st = loader::load_directory(phantom_dir(), p);
        ASSERT_TRUE(st) << st.error().chain();
        vol = st->volume;
        const auto prepared = segvol::preprocess::prepare(*vol);
        ASSERT_TRUE(prepared);
        std::array<double, 3> voxel{};
        for (std::size_t k = 0; k < 3; ++k) {
            double c = static_cast<double>(prepared->crop_start[k] + prepared->dims[k] / 2);
            if (prepared->flips[k]) c = static_cast<double>(prepared->canonical_dims[k]) - 1.0 - c;
            voxel[prepared->axes[k]] = c;
        }
        ps::SegVolDialog d;
        d.sizes = segvol::testing::stand_in();
        d.hub = "http://127.0.0.1:1";
        d.kind = ps::PromptKind::Point;
        d.refine = false;
        req = ps::segvol_request(d, *vol, voxel, (tmp.path() / "segvol").string());
    }
    qrv::testing::TempDir tmp;
    std::shared_ptr<const volume::Volume> vol;
    ps::SegVolRequest req;
};

TEST_F(PromptToolsSegvolDevice, AutoGpuAndNoDriver) {
    progress::Progress p;
    req.device = nn::device::DevicePref::Auto;
    auto cpu = ps::run_segvol(vol, req, p);
    ASSERT_TRUE(cpu) << cpu.error().chain();
    EXPECT_EQ(cpu->device_label, nn::device::cpu_label());
    EXPECT_EQ(p.device(), cpu->device_label);

    req.device = nn::device::DevicePref::Gpu;
    auto gpu = ps::run_segvol(vol, req, p);
    ASSERT_TRUE(gpu) << gpu.error().chain();
    EXPECT_EQ(gpu->device_label, nn::device::gpu_label());
    EXPECT_EQ(p.device(), "GPU (Vulkan)");
    EXPECT_TRUE(gpu->coarse_ran);
    EXPECT_EQ(gpu->mask.size(), cpu->mask.size());

    // No Vulkan driver at all: the GPU preference is refused, nothing is segmented.
    nn::gpu::testing::set_validation(false);  // no instance can be made for the layer to watch
    ::setenv("VK_DRIVER_FILES", (tmp.path() / "no_driver.json").c_str(), 1);
    auto none = ps::run_segvol(vol, req, p);
    qrv::testing::use_lavapipe();
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().chain().starts_with("GPU requested but not available: ")) << none.error().chain();
}

}  // namespace
}  // namespace qrv::app::testing

QRV_GPU_LSAN_SUPPRESSIONS()
