// The picture writers of snapshots and recordings, read back by Pillow and by the files' own
// blocks: the Lanczos scaling against a numpy reference, the PNG chunks and density, the JPEG
// density and quality range, the GIF's loop, tables, disposal and delays, the numbered PNG
// frames, a full disk (a file-size limit in a child process) leaving no file behind, and the
// command line's cine and picture of the phantom written through them.
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <sstream>

#include "base/fsio.hpp"
#include "render/picture.hpp"
#include "rt/gen_test_data.hpp"
#include "support/dicom_testing.hpp"
#include "support/paths.hpp"
#include "support/rerun.hpp"

namespace qrv::picture {
namespace {

namespace fs = std::filesystem;
using qrv::testing::quoted;
using qrv::testing::run_command;
using qrv::testing::TempDir;

// The two Python scripts sit beside this test in the source tree, so the tests need that tree at
// run time and not just the built binary.
const fs::path kHere = fs::path(qrv::testing::source_dir()) / "tests" / "render";

// The standard fixes the output of mt19937, so a seed gives the same bytes on every run. With
// opaque set, every fourth byte from index 3 is overwritten by 255; otherwise alpha stays random
// as well.
Picture random_picture(int w, int h, unsigned seed, bool opaque = true) {
    std::mt19937 rng(seed);
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<std::uint8_t>(rng());
    if (opaque)
        for (std::size_t i = 3; i < p.rgba.size(); i += 4) p.rgba[i] = 255;
    return p;
}

// Flat panels, a grey ramp, thin coloured lines and text-like specks: what a screenshot of the
// views holds.
Picture screen_like(int w, int h) {
    // The buffer starts at 255 and the loop writes only the three colour bytes, so each pixel
    // stays opaque.
    Picture p{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4, 255)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t* q = &p.rgba[(std::size_t(y) * w + x) * 4];
            // The left half is a flat 30 and the right half a ramp: at w = 64, column 32 gives 127
            // and column 63 gives 251.
            const auto g = static_cast<std::uint8_t>(x < w / 2 ? 30 : (x * 255) / w);
            q[0] = q[1] = q[2] = g;
            // The writes go from background to foreground and the last one wins: a red line
            // replaces the ramp, and a speck replaces the line where they meet.
            if (y == h / 3 || x == w / 3) q[0] = 255, q[1] = 40, q[2] = 40;
            if ((x * 7 + y * 13) % 29 == 0) q[0] = q[1] = q[2] = 250;
        }
    return p;
}

// Runs the checking script and parses its report. With a dump folder, the script also leaves each
// decoded frame there as raw RGBA under frame_0.rgba, frame_1.rgba and so on, which the tests read
// back with read_bytes.
nlohmann::json inspect(const fs::path& file, const fs::path& dump = {}) {
    std::string cmd = "/usr/bin/python3 " + quoted(kHere / "image_check.py") + " " + quoted(file);
    if (!dump.empty()) cmd += " --dump " + quoted(dump);
    const auto r = run_command(cmd);
    EXPECT_EQ(r.status, 0) << r.output;
    // A failed run has already been recorded by the EXPECT above. Returning an empty object keeps
    // the script's error text away from the JSON parser, which would throw on it.
    if (r.status != 0 || r.output.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(r.output);
}

// A file that can't be read gives an empty vector and a recorded failure. The failure matters
// where two results of this function are compared, because two missing files would otherwise count
// as equal.
std::vector<std::uint8_t> read_bytes(const fs::path& p) {
    const auto s = fsio::read_all(p);
    EXPECT_TRUE(s.has_value()) << p;
    return s ? std::vector<std::uint8_t>(s->begin(), s->end()) : std::vector<std::uint8_t>{};
}

TEST(RecordPictures, CutTakesTheRectangleOrNothing) {
    Picture p{4, 3, {}};
    // Pixel i holds i * 10 + c in channel c, so each byte names its own pixel and channel. The
    // largest value is 113, which still fits a byte.
    for (int i = 0; i < 12; ++i)
        for (int c = 0; c < 4; ++c) p.rgba.push_back(static_cast<std::uint8_t>(i * 10 + c));
    const auto c = cut(p, 1, 1, 2, 2);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->width, 2);
    EXPECT_EQ(c->height, 2);
    // The rows are four pixels wide, so the 2×2 cut at (1, 1) takes pixels 5 and 6, then 9 and 10.
    // Their bytes start at 50, 60, 90 and 100.
    const std::vector<std::uint8_t> want = {50, 51, 52, 53, 60, 61, 62, 63, 90, 91, 92, 93, 100, 101, 102, 103};
    EXPECT_EQ(c->rgba, want);
    // A rectangle that ends exactly on the picture's edge is still inside.
    EXPECT_TRUE(cut(p, 0, 0, 4, 3));
    struct Case {
        std::uint64_t x, y, w, h;
    };
    // These are an empty width, an empty height, one column too many, one row too many, and a
    // start past the edge. In the last two, ~0 + 2 wraps round to 1, so a bounds check written as
    // x + w <= width would accept them.
    for (const Case& k : {Case{0, 0, 0, 1}, Case{0, 0, 1, 0}, Case{1, 0, 4, 1}, Case{0, 1, 1, 3}, Case{5, 0, 1, 1},
                          Case{~0ull, 0, 2, 1}, Case{0, ~0ull, 1, 2}})
        EXPECT_FALSE(cut(p, k.x, k.y, k.w, k.h)) << k.x << " " << k.y << " " << k.w << " " << k.h;
    // A 4×3 picture needs 48 bytes and this one has 40. Even the 1×1 cut at the origin, whose own
    // bytes exist, is refused, because the buffer must match the stated size as a whole.
    Picture short_buffer{4, 3, std::vector<std::uint8_t>(40)};
    EXPECT_FALSE(rgba(short_buffer));
    EXPECT_FALSE(cut(short_buffer, 0, 0, 1, 1));
}

TEST(SnapshotResample, EqualsTheFloat64ReferenceWithinOneLevel) {
    TempDir dir;
    struct Pic {
        const char* name;
        Picture pic;
    };
    std::vector<Pic> pics = {{"random", random_picture(37, 23, 7)},
                             {"translucent", random_picture(29, 31, 8, false)},
                             {"screen", screen_like(64, 40)}};
    for (auto& [name, pic] : pics) {
        // The file is bare RGBA without a header, so the width and height travel on the script's
        // command line.
        const fs::path in = dir / (std::string(name) + ".rgba");
        ASSERT_TRUE(
            fsio::write_atomic(in, std::string_view(reinterpret_cast<const char*>(pic.rgba.data()), pic.rgba.size())));
        // The factors cover enlarging and shrinking. 3.125 is 300 / 96, the scale that the driver
        // test below expects from the picture command at 300 DPI, and 1.5625 is 150 / 96.
        for (float f : {3.125f, 1.5625f, 0.5f, 0.125f, 8.0f}) {
            const Picture got = resample(pic, f);
            // The reference gets its target size from resampled_size too, so it judges the pixels
            // and not the rounding of the size. That rounding is checked by the fixed cases at the
            // end of this test.
            const auto nw = resampled_size(std::uint32_t(pic.width), f);
            const auto nh = resampled_size(std::uint32_t(pic.height), f);
            ASSERT_EQ(got.width, int(nw));
            ASSERT_EQ(got.height, int(nh));
            const fs::path out = dir / fmt::format("{}_{}.rgba", name, f);
            const auto r =
                run_command(fmt::format("/usr/bin/python3 {} {} {} {} {} {} {}", quoted(kHere / "lanczos_oracle.py"),
                                        quoted(in), pic.width, pic.height, nw, nh, quoted(out)));
            ASSERT_EQ(r.status, 0) << r.output;
            const auto want = read_bytes(out);
            // The sizes must agree before the loop below indexes both buffers with one counter.
            ASSERT_EQ(want.size(), got.rgba.size()) << name << " ×" << f;
            int worst = 0;
            // The largest difference over all bytes, alpha included, is kept. A mean would hide a
            // single wrong pixel, while the allowed one level leaves room for a value that rounds
            // the other way.
            for (std::size_t i = 0; i < want.size(); ++i)
                worst = std::max(worst, std::abs(int(want[i]) - int(got.rgba[i])));
            EXPECT_LE(worst, 1) << name << " ×" << f;
        }
    }
    // Unchanged size, an empty picture and a short buffer come back as they are.
    const Picture p = random_picture(10, 10, 3);
    EXPECT_EQ(resample(p, 1.0f).rgba, p.rgba);
    EXPECT_EQ(resample(p, 1.04f).rgba, p.rgba);  // 10.4 rounds to 10
    // The buffer holds 12 of the 400 bytes needed. The width staying at 10 instead of 20 shows
    // that no scaling took place.
    Picture short_buffer{10, 10, std::vector<std::uint8_t>(12)};
    EXPECT_EQ(resample(short_buffer, 2.0f).width, 10);
    // A factor that is not a number or is negative still gives a side of one pixel, never zero.
    EXPECT_EQ(resampled_size(100, std::nanf("")), 1u);
    EXPECT_EQ(resampled_size(100, -3.0f), 1u);
}

TEST(SnapshotFiles, PngHoldsOnlyItsChunksTheDensityAndTheSamePixels) {
    TempDir dir;
    // The alpha is random here, so colours under partly transparent pixels must also come back
    // unchanged. A writer that multiplied colour by alpha would fail the pixel comparison.
    const Picture pic = random_picture(33, 17, 11, false);
    // PNG stores density in pixels per metre, so the DPI is divided by 0.0254 and rounded: 300
    // gives 11811.02 and so 11811, 96 gives 3779.5 and so 3780, 150 gives 5905.5 and so 5906.
    for (const auto& [dpi, ppm] : {std::pair{300u, 11811}, std::pair{96u, 3780}, std::pair{150u, 5906}}) {
        const fs::path file = dir / fmt::format("view_A_{}.png", dpi);
        ASSERT_TRUE(write_png(file, pic, dpi));
        const auto j = inspect(file, dir / fmt::format("dump{}", dpi));
        EXPECT_EQ(j["mode"], "RGBA");
        EXPECT_EQ(j["size"], nlohmann::json::array({33, 17}));
        ASSERT_TRUE(j["chunks"].is_array());
        EXPECT_EQ(j["chunks"].front(), "IHDR");
        // The PNG standard requires pHYs to come before the first IDAT, so its position is checked
        // as well as its presence.
        EXPECT_EQ(j["chunks"][1], "pHYs");
        EXPECT_EQ(j["chunks"].back(), "IEND");
        // The number of IDAT chunks is left open, but nothing else may stand between pHYs and
        // IEND, such as a text or time chunk.
        for (std::size_t i = 2; i + 1 < j["chunks"].size(); ++i) EXPECT_EQ(j["chunks"][i], "IDAT");
        EXPECT_EQ(j["phys"], nlohmann::json::array({ppm, ppm, 1}));
        EXPECT_EQ(read_bytes(dir / fmt::format("dump{}", dpi) / "frame_0.rgba"), pic.rgba);
        // ImageMagick reads the density as a second, independent decoder, so its identify command
        // must be installed for this test.
        const auto id = run_command("identify -verbose " + quoted(file));
        ASSERT_EQ(id.status, 0) << id.output;
        EXPECT_NE(id.output.find(fmt::format("png:pHYs: x_res={}, y_res={}, units=1", ppm, ppm)), std::string::npos)
            << id.output;
    }
}

TEST(SnapshotFiles, JpegCarriesTheDensityAndClampsQuality) {
    TempDir dir;
    const Picture pic = screen_like(48, 32);
    const fs::path file = dir / "view_B.jpg";
    ASSERT_TRUE(write_jpeg(file, pic, 300, 92));
    const auto j = inspect(file);
    EXPECT_EQ(j["format"], "JPEG");
    EXPECT_EQ(j["size"], nlohmann::json::array({48, 32}));
    // Unit 1 in the JFIF header means dots per inch, so the density is the DPI itself and needs no
    // conversion as in the PNG.
    EXPECT_EQ(j["jfif_unit"], 1);
    EXPECT_EQ(j["jfif_density"], nlohmann::json::array({300, 300}));
    const auto id = run_command("identify -format '%x %U' " + quoted(file));
    ASSERT_EQ(id.status, 0) << id.output;
    EXPECT_EQ(id.output, "300 PixelsPerInch");
    // Clamping is tested by comparing whole encoded files: two settings that end up at the same
    // value must give identical bytes.
    auto bytes = [&](std::uint32_t dpi, std::uint8_t q) {
        auto b = encode_jpeg(pic, dpi, q);
        EXPECT_TRUE(b.has_value());
        return b ? *b : std::string();
    };
    EXPECT_EQ(bytes(300, 0), bytes(300, 1));
    EXPECT_EQ(bytes(300, 255), bytes(300, 100));
    // Without this line an encoder that ignored the quality would pass the two checks above.
    EXPECT_NE(bytes(300, 40), bytes(300, 100));
    EXPECT_EQ(bytes(0, 92), bytes(1, 92));
    // The JFIF density fields are 16 bits wide, so 65535 is the highest value they can carry.
    EXPECT_EQ(bytes(100000, 92), bytes(65535, 92));
}

TEST(RecordGif, LoopsWithTablesDisposalAndDelays) {
    TempDir dir;
    struct Delay {
        float fps;
        int cs;
    };
    // The delay is 100 / fps in whole hundredths of a second: 7 fps gives 14.29 and so 14, and 60
    // fps gives 1.67 and so 2. At 0.25 fps the quotient would be 400, but the result stops at 100.
    for (const Delay& d : {Delay{10, 10}, Delay{4, 25}, Delay{2, 50}, Delay{60, 2}, Delay{0.25f, 100}, Delay{7, 14}})
        EXPECT_EQ(gif_delay(d.fps), d.cs) << d.fps;
    // Few colours a frame, one frame with transparent pixels, and one of another size left out.
    std::vector<Picture> frames;
    for (int i = 0; i < 4; ++i) {
        Picture p{12, 9, std::vector<std::uint8_t>(12 * 9 * 4, 255)};
        // A frame has 108 pixels and so at most 108 colours. They fit a GIF table without
        // reduction, which is what allows the exact comparison further down.
        for (int k = 0; k < 12 * 9; ++k) {
            p.rgba[k * 4 + 0] = static_cast<std::uint8_t>((k * 37 + i * 50) % 256);
            p.rgba[k * 4 + 1] = static_cast<std::uint8_t>(k % 7 * 30);
            p.rgba[k * 4 + 2] = static_cast<std::uint8_t>(i * 60);
        }
        if (i == 2)
            for (int k = 0; k < 10; ++k) p.rgba[k * 4 + 3] = 0;
        frames.push_back(std::move(p));
    }
    // The odd-sized picture goes in second place, after the first frame has set the 12×9 size.
    // Later frames move up by one, so the picture with transparent pixels is now frames[3] but
    // still frame 2 of the file.
    frames.insert(frames.begin() + 1, Picture{5, 5, std::vector<std::uint8_t>(100, 255)});
    const fs::path file = dir / "playback.gif";
    ASSERT_TRUE(write_gif(file, frames, 4.0f));
    const auto j = inspect(file, dir / "dump");
    EXPECT_EQ(j["screen"], nlohmann::json::array({12, 9}));
    // The global table is only a black two-entry filler; the colours are in each frame's local
    // table, checked below.
    EXPECT_EQ(j["global_table"], nlohmann::json::parse("[[0,0,0],[0,0,0]]"));
    // A loop count of 0 means that the animation repeats without end.
    EXPECT_EQ(j["loop"], 0);
    EXPECT_EQ(j["trailer"], true);
    ASSERT_EQ(j["frames"].size(), 4u);
    EXPECT_EQ(j["pil_frames"], 4);
    for (const auto& f : j["frames"]) {
        // Disposal 2 clears the frame's area before the next one is drawn. Without it, the
        // transparent pixels of a frame would show the frame before.
        EXPECT_EQ(f["disposal"], 2);
        EXPECT_EQ(f["delay"], 25);
        EXPECT_TRUE(f["local_table"].is_number());
        EXPECT_EQ(f["rect"], nlohmann::json::parse("[0,0,12,9]"));
    }
    EXPECT_TRUE(j["frames"][0]["transparent"].is_null());
    EXPECT_TRUE(j["frames"][2]["transparent"].is_number());
    // Up to 256 colours decode exactly (transparent pixels as transparent).
    const std::size_t kept[4] = {0, 2, 3, 4};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto got = read_bytes(dir / "dump" / fmt::format("frame_{}.rgba", i));
        // The decoded frame i is compared with the input it came from, stepping over the picture
        // that was left out.
        const auto& want = frames[kept[i]].rgba;
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); k += 4) {
            if (want[k + 3] == 0) continue;  // the transparent index, checked above
            EXPECT_TRUE(std::equal(want.begin() + k, want.begin() + k + 4, got.begin() + k))
                << "frame " << i << " pixel " << k / 4;
        }
    }
    const auto id = run_command("identify -format '%T ' " + quoted(file));
    ASSERT_EQ(id.status, 0) << id.output;
    // The format prints one delay and a space for each frame, so this string checks the number of
    // frames along with the delays.
    EXPECT_EQ(id.output, "25 25 25 25 ");
    // No frames: an error and no file.
    const auto none = write_gif(dir / "none.gif", {}, 10.0f);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().chain(), "nothing was recorded");
    EXPECT_FALSE(fs::exists(dir / "none.gif"));
}

TEST(RecordGif, ManyColoursAreReducedCloseToTheFrame) {
    // A smooth colour field of 40 000 distinct colours: NeuQuant's 256 entries stay close.
    constexpr int W = 400, H = 300;
    Picture p{W, H, std::vector<std::uint8_t>(W * H * 4, 255)};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            std::uint8_t* q = &p.rgba[(std::size_t(y) * W + x) * 4];
            q[0] = static_cast<std::uint8_t>(x * 255 / (W - 1));
            q[1] = static_cast<std::uint8_t>(y * 255 / (H - 1));
            q[2] = static_cast<std::uint8_t>((x + y) * 255 / (W + H - 2));
        }
    // The quantiser is called directly here to learn its palette, and the file written below is
    // compared with this result. That works only while equal input gives an equal palette and
    // index on every call.
    const auto ix = quantise(p.rgba, W * H);
    ASSERT_EQ(ix.palette.size(), 256u);
    ASSERT_EQ(ix.index.size(), std::size_t(W) * H);
    double se = 0;
    for (std::size_t i = 0; i < ix.index.size(); ++i)
        for (int c = 0; c < 3; ++c) {
            const double d = double(p.rgba[i * 4 + c]) - ix.palette[ix.index[i]][c];
            se += d * d;
        }
    // This is the mean squared error over the three colour channels, without alpha. The limit of
    // 30 corresponds to a typical error of about 5.5 levels.
    const double mse = se / (double(W) * H * 3);
    EXPECT_LT(mse, 30.0);
    // The same frame through the whole writer decodes to those palette colours.
    TempDir dir;
    // Two equal frames are written and the second is the one decoded, so a palette or pixel state
    // carried over from the first frame would show.
    const std::vector<Picture> frames{p, p};
    ASSERT_TRUE(write_gif(dir / "nq.gif", frames, 10.0f));
    const auto j = inspect(dir / "nq.gif", dir / "dump");
    ASSERT_EQ(j["frames"].size(), 2u);
    EXPECT_EQ(j["frames"][0]["local_table"], 256);
    const auto got = read_bytes(dir / "dump" / "frame_1.rgba");
    ASSERT_EQ(got.size(), p.rgba.size());
    for (std::size_t i = 0; i < ix.index.size(); ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(got[i * 4 + c], ix.palette[ix.index[i]][c]) << i;
}

TEST(RecordPngs, NumberedFramesInACreatedFolder) {
    TempDir dir;
    std::vector<Picture> frames;
    for (int i = 0; i < 600; ++i) {
        Picture p{3, 2, std::vector<std::uint8_t>(24)};
        // The bytes wrap at 256, so only frames 256 apart are alike. Neighbours differ in every
        // byte, and a numbering shifted by one would therefore fail the pixel check below.
        for (int k = 0; k < 24; ++k) p.rgba[k] = static_cast<std::uint8_t>(i + k);
        frames.push_back(std::move(p));
    }
    // None of these three folder levels exists yet, so the writer has to create the parents too.
    const fs::path folder = dir / "a" / "b" / "frames";
    const auto n = write_pngs(folder, frames);
    ASSERT_TRUE(n) << n.error().chain();
    EXPECT_EQ(*n, 600u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file();
    EXPECT_EQ(files, 600u);
    EXPECT_TRUE(fs::exists(folder / "frame_0001.png"));
    EXPECT_TRUE(fs::exists(folder / "frame_0600.png"));
    EXPECT_FALSE(fs::exists(folder / "frame_0000.png"));
    // File numbers start at 1, so frame_0600.png must hold frames[599].
    const auto j = inspect(folder / "frame_0600.png", dir / "dump");
    // The numbered frames carry no pHYs chunk, unlike a picture from write_png, which is given a
    // DPI.
    EXPECT_EQ(j["chunks"], nlohmann::json::parse(R"(["IHDR","IDAT","IEND"])"));
    EXPECT_EQ(read_bytes(dir / "dump" / "frame_0.rgba"), frames[599].rgba);
    // A file standing where the folder should be.
    ASSERT_TRUE(fsio::write_atomic(dir / "plain", "x"));
    const auto bad = write_pngs(dir / "plain", frames);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().chain().find("create " + (dir / "plain").string()), std::string::npos) << bad.error().chain();
}

// The child of write_limited is this test binary run again: a fork of a process whose pool
// threads may be inside the allocator can inherit its lock held and wait on it for ever. The
// variable names the writer, the limit and the target, one per line.
constexpr const char* kLimitedWrite = "QRV_TEST_WRITE_LIMITED";

// Runs writer `name` on `target` in a child process whose files may grow to `limit` bytes
// (SIGXFSZ ignored, so the write fails with EFBIG); the child's error text, or "ok".
std::string write_limited(const std::string& name, std::uint64_t limit, const fs::path& target) {
    // The first argument must match the name of the test below, because that test contains the
    // child's code. Renaming the test means changing this string as well.
    const testing::Rerun child = testing::rerun_test("RecordFiles.AFullDiskLeavesNoFileAndNamesThePath", kLimitedWrite,
                                                     fmt::format("{}\n{}\n{}", name, limit, target.string()));
    // Neither of these two texts is "ok" or contains the target path, so a child that never
    // reported fails the caller's checks in both directions.
    if (!child.started) return "the child could not start";
    if (!child.exited) return "the child died";
    return child.text;
}

TEST(RecordFiles, AFullDiskLeavesNoFileAndNamesThePath) {
    const Picture pic = random_picture(40, 30, 5);
    std::vector<Picture> frames{screen_like(20, 12), screen_like(20, 12)};
    struct Writer {
        const char* name;
        std::function<Status(const fs::path&)> write;
    };
    const std::vector<Writer> writers = {
        {"png", [&](const fs::path& p) { return write_png(p, pic, 300); }},
        {"jpg", [&](const fs::path& p) { return write_jpeg(p, pic, 300, 92); }},
        {"gif", [&](const fs::path& p) { return write_gif(p, frames, 10.0f); }},
        {"pngs",
         [&](const fs::path& p) -> Status {
             // write_pngs returns the number of frames, while the table holds functions that
             // return a Status. The count is dropped and the error passed on.
             auto n = write_pngs(p, frames);
             if (!n) return fail(std::move(n.error()));
             return {};
         }},
    };
    // When the variable is set, this process is the child: it does its one write and exits inside
    // this block. It must not reach the parent's part below, which would start further children.
    if (const char* job = std::getenv(kLimitedWrite)) {
        // The child: one write under the limit, its text to the parent.
        std::istringstream lines(job);
        std::string name, limit, target;
        // The three lines are read in the order in which write_limited puts them: writer, limit,
        // target.
        std::getline(lines, name);
        std::getline(lines, limit);
        std::getline(lines, target);
        std::string text = "no writer " + name;
        for (const auto& w : writers)
            if (name == w.name) {
                // The signal is ignored before the limit is set, and the limit applies to the
                // child alone, so the parent can go on writing files of full size.
                std::signal(SIGXFSZ, SIG_IGN);
                const rlim_t l = std::stoull(limit);
                const rlimit rl{l, l};
                ::setrlimit(RLIMIT_FSIZE, &rl);
                const Status r = w.write(target);
                text = r ? "ok" : r.error().chain();
            }
        [[maybe_unused]] auto n = ::write(testing::kRerunFd, text.data(), text.size());
        ::_exit(0);
    }
    TempDir dir;
    for (const auto& w : writers) {
        // The full size first, written without a limit.
        const fs::path whole = dir / fmt::format("whole.{}", w.name);
        ASSERT_TRUE(w.write(whole)) << w.name;
        // The folder writer is measured by its first frame. Both frames are the same picture, so
        // that size holds for the second file too.
        const fs::path sized = fs::is_directory(whole) ? whole / "frame_0001.png" : whole;
        const std::uint64_t size = fs::file_size(sized);
        // The limits make the write fail at the first byte, midway and at the very last byte. The
        // last case catches a writer that misses an error on its final flush.
        for (std::uint64_t limit : {std::uint64_t(0), size / 2, size - 1}) {
            const fs::path target =
                dir / fmt::format("out_{}_{}.{}", limit, w.name, w.name == std::string("pngs") ? "d" : w.name);
            // For the folder writer, the first frame is the file that fails, so it is the one that
            // must keep its old content and be named in the error.
            const fs::path file = fs::path(w.name) == "pngs" ? target / "frame_0001.png" : target;
            if (fs::path(w.name) == "pngs") fs::create_directories(target);
            // An older file under the name survives a failed write.
            ASSERT_TRUE(fsio::write_atomic(file, "older"));
            const std::string text = write_limited(w.name, limit, target);
            EXPECT_NE(text, "ok") << w.name << " at " << limit;
            EXPECT_NE(text.find(file.string()), std::string::npos) << w.name << " at " << limit << ": " << text;
            EXPECT_EQ(fsio::read_all(file).value_or(""), "older") << w.name << " at " << limit;
            // The target's folder is searched for names containing ".tmp-", so a temporary file
            // left behind by the failed write is found.
            for (const auto& e : fs::directory_iterator(file.parent_path()))
                EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
        }
        // And the full size goes through.
        const fs::path target = dir / fmt::format("fits.{}", w.name);
        // The same child with enough room must succeed. This shows that the failures above come
        // from the limit and not from the way the child is run.
        EXPECT_EQ(write_limited(w.name, size + 4096, target), "ok") << w.name;
    }
}

// The phantom study, written once per test binary.
const fs::path& phantom_dir() {
    // Both statics live until the process ends, so the study stays on disk for every test that
    // uses it. If the generator fails, the throw leaves p uninitialised, and the next call tries
    // again.
    static TempDir dir;
    static const fs::path p = [] {
        auto out = dir / "phantom";
        if (!gen_test_data::generate(out, gen_test_data::GenParams{}, [](std::string_view) {}))
            throw std::runtime_error("phantom");
        return out;
    }();
    return p;
}

// The driver's cine of the phantom: the GIF's frames are the PNG frames, in order, none lost or
// doubled; the picture command scales a slice as a snapshot at 300 DPI.
TEST(RecordDriver, CineAndPictureOfThePhantom) {
    TempDir dir;
    const fs::path ph = phantom_dir();
    const fs::path dev = qrv::testing::dev_exe();
    auto gif = run_command(
        fmt::format("{} cine {} {} --plane axial --fps 10", quoted(dev), quoted(ph), quoted(dir / "c.gif")));
    ASSERT_EQ(gif.status, 0) << gif.output;
    auto pngs =
        run_command(fmt::format("{} cine {} {} --plane axial", quoted(dev), quoted(ph), quoted(dir / "frames")));
    ASSERT_EQ(pngs.status, 0) << pngs.output;
    const auto j = inspect(dir / "c.gif", dir / "gif");
    ASSERT_TRUE(j["frames"].is_array());
    const std::size_t n = j["frames"].size();
    // A minimum number of frames keeps the comparisons below from passing on an empty or nearly
    // empty cine.
    ASSERT_GE(n, 10u);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir / "frames")) files += e.is_regular_file();
    EXPECT_EQ(files, n);
    for (const auto& f : j["frames"]) EXPECT_EQ(f["delay"], 10);
    for (std::size_t i = 0; i < n; ++i) {
        // The call is made only for its dump. The PNG files count from 1 and the dumped GIF frames
        // from 0, hence i + 1.
        inspect(dir / "frames" / fmt::format("frame_{:04}.png", i + 1), dir / fmt::format("png{}", i));
        // Byte equality is possible only while a frame has no more colours than one GIF table
        // holds, as beyond that the GIF writer has to reduce them.
        EXPECT_EQ(read_bytes(dir / "gif" / fmt::format("frame_{}.rgba", i)),
                  read_bytes(dir / fmt::format("png{}", i) / "frame_0.rgba"))
            << "frame " << i;
    }
    auto pic = run_command(
        fmt::format("{} picture {} {} --slice 5 --dpi 300", quoted(dev), quoted(ph), quoted(dir / "s.png")));
    ASSERT_EQ(pic.status, 0) << pic.output;
    const auto p = inspect(dir / "s.png");
    // The GIF is written unscaled, so its screen size serves as the slice's own size. At 3.125, a
    // side of 96 pixels becomes 300.
    const int w = j["screen"][0], h = j["screen"][1];
    EXPECT_EQ(p["size"], nlohmann::json::array({std::lround(w * 3.125), std::lround(h * 3.125)}));
    EXPECT_EQ(p["phys"], nlohmann::json::array({11811, 11811, 1}));
}

}  // namespace
}  // namespace qrv::picture
