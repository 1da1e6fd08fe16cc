// `qrv-dev segvol-pass` and `qrv-dev convert --family segvol`, run as child processes on the
// stand-in network: the command line gives what the library gives.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "net_fixture.hpp"
#include "nn/params.hpp"
#include "segvol/net.hpp"
#include "store/store_testing.hpp"
#include "support/dicom_testing.hpp"

namespace qrv::segvol {
namespace {

namespace fs = std::filesystem;

qrv::testing::ChildResult dev(const std::vector<std::string>& args, const fs::path& home) {
    return qrv::testing::run_with_env(QRV_DEV_EXE, args, {"HOME=" + home.string()});
}

void write_floats(const fs::path& p, std::span<const float> v) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

TEST(SegvolDev, PassPrintsTheLibrarysScoresAndMask) {
    qrv::testing::TempDir tmp;
    write_floats(tmp.path() / "window.f32", testing::volume());
    const auto text = testing::ref("text");
    write_floats(tmp.path() / "text.f32", text);
    const auto net = net::SegVolNet::build(nn::params::Params(testing::net_weights()), testing::stand_in());
    ASSERT_TRUE(net);
    const auto want =
        net->forward(testing::volume(), testing::points(), testing::boxes(), std::span<const float>(text));
    const auto first = want.mask(0);
    const std::string sha =
        hash::sha256(std::string_view(reinterpret_cast<const char*>(first.data()), first.size() * 4));

    const auto r = dev({"segvol-pass", (testing::data_dir() / "net.safetensors").string(),
                        (tmp.path() / "window.f32").string(), "--box", "2,50,60,18,150,170", "--point", "5,100,120",
                        "--point", "20,30,40,0", "--text-embedding", (tmp.path() / "text.f32").string()},
                       tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["mask_sha256"], sha);
    ASSERT_EQ(j["iou"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(j["iou"][i], text::plain(want.iou[i]));
    EXPECT_EQ(j["mask_extent"], nlohmann::json::parse("[32, 64, 64]"));
    EXPECT_EQ(j["warnings"], nlohmann::json::array());

    // A window of the wrong size is refused with its byte count; a bad prompt is a usage error.
    write_floats(tmp.path() / "short.f32", std::vector<float>(100));
    const auto bad =
        dev({"segvol-pass", (testing::data_dir() / "net.safetensors").string(), (tmp.path() / "short.f32").string()},
            tmp.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("holds 400 bytes, expected 8388608"), std::string::npos) << bad.err;
    const auto usage = dev({"segvol-pass", "a", "b", "--box", "1,2,3"}, tmp.path());
    EXPECT_EQ(usage.status, 2);
}

TEST(SegvolDev, ConvertSegvolFamily) {
    qrv::testing::TempDir tmp;
    const auto r = dev({"convert", (testing::data_dir() / "checkpoint_prefixed.bin").string(),
                        (tmp.path() / "segvol.safetensors").string(), "--family", "segvol"},
                       tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto m = nn::cache::load_safetensors(tmp.path() / "segvol.safetensors");
    ASSERT_TRUE(m) << m.error().chain();
    EXPECT_EQ(m->size(), 3u);
    for (const auto& [name, t] : *m) EXPECT_EQ(t.data, testing::net_weights().at(name).data) << name;
}

}  // namespace
}  // namespace qrv::segvol
