// Checkpoints and weight caches built to hurt their readers, through the driver's entry points
// (pth, convert, tensors), each in a child process under an address-space limit of 1.5 GB: a
// sentence, no signal, memory and time within bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/child_run.hpp"
#include "support/dicom_testing.hpp"
#include "support/nn_testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qrv::testing;
using namespace qrv::testing::child;

constexpr rlim_t kLimit = rlim_t{1536} << 20;
constexpr long kPeak = kSanitized ? kPeakKb : 1536L * 1024L;

// A checkpoint of one float tensor of `floats` elements whose storage entry holds four floats
// and whose directory claims `claim` bytes for it.
void lying_checkpoint(const fs::path& p, std::uint64_t floats, std::uint32_t claim, bool deflate) {
    const std::string pkl = pk::state_dict({{.name = "w",
                                             .numel = static_cast<std::int64_t>(floats),
                                             .shape = {static_cast<std::int64_t>(floats)},
                                             .stride = {1}}});
    write_zip(p, {{"data.pkl", pkl}, {"data/0", f32_bytes({1, 2, 3, 4})}}, deflate);
    write_file(p, claim_entry_size(read_file(p), "data/0", claim));
}

// A safetensors file from its header and data area.
std::string st_file(const std::string& header, const std::string& data) {
    return pk::le(header.size(), 8) + header + data;
}

TEST(HostileCheckpoints, EveryEntryPointUnderAnAddressSpaceLimit) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool safetensors = false;
    };
    std::vector<Case> cases;
    for (bool deflate : {false, true})
        for (std::uint32_t claim : {1u << 31, 0xFFFFFFF0u})
            cases.push_back({fmt::format("lying_{}_{}", claim, deflate ? "deflated" : "stored"),
                             [=](const fs::path& p) { lying_checkpoint(p, claim / 4, claim, deflate); }});
    // A tensor of six floats (24 bytes) whose storage entry inflates to 256 MiB of zeros, its
    // directory telling the truth: the storage is refused before it is inflated.
    cases.push_back({"storage_bomb", [](const fs::path& p) {
                         const std::string pkl =
                             pk::state_dict({{.name = "w", .numel = 6, .shape = {6}, .stride = {1}}});
                         write_zip(p, {{"data.pkl", pkl}, {"data/0", std::string(std::size_t{256} << 20, '\0')}}, true);
                     }});
    // A 64 MiB stream of containers and memo entries, deflated to tens of kilobytes.
    cases.push_back({"opcode_bomb", [](const fs::path& p) {
                         std::string bomb = "\x80\x02";
                         while (bomb.size() < (std::size_t{64} << 20) - 2) bomb += "]\x94";
                         bomb += '.';
                         write_zip(p, {{"data.pkl", bomb}}, true);
                     }});
    const std::string two = R"("dtype":"F32","shape":[2])";
    const std::vector<std::pair<std::string, std::string>> ranges = {
        {"overlap", st_file(R"({"a":{)" + two + R"(,"data_offsets":[0,8]},"b":{)" + two + R"(,"data_offsets":[4,12]}})",
                            std::string(12, '\0'))},
        {"identical",
         st_file(R"({"a":{)" + two + R"(,"data_offsets":[0,8]},"b":{)" + two + R"(,"data_offsets":[0,8]}})",
                 std::string(8, '\0'))},
        {"gap", st_file(R"({"a":{)" + two + R"(,"data_offsets":[0,8]},"b":{)" + two + R"(,"data_offsets":[12,20]}})",
                        std::string(20, '\0'))},
        {"trailing", st_file(R"({"a":{)" + two + R"(,"data_offsets":[0,8]}})", std::string(8 + (64 << 20), '\0'))},
    };
    for (const auto& [name, bytes] : ranges)
        cases.push_back({"safetensors_" + name, [bytes](const fs::path& p) { write_file(p, bytes); }, true});

    struct Job {
        std::string what;
        std::vector<std::string> args;
    };
    std::vector<Job> jobs;
    for (const Case& c : cases) {
        const fs::path file = dir / (c.name + (c.safetensors ? ".safetensors" : ".pth"));
        c.make(file);
        if (c.safetensors) {
            jobs.push_back({c.name + " tensors", {"tensors", file.string()}});
            continue;
        }
        EXPECT_LT(fs::file_size(file), 1u << 20) << c.name;
        jobs.push_back({c.name + " pth", {"pth", file.string()}});
        const fs::path out = dir / ("out_" + c.name) / "model.safetensors";
        fs::create_directories(out.parent_path());
        jobs.push_back({c.name + " convert", {"convert", file.string(), out.string(), "--family", "segvol"}});
    }
    std::vector<std::string> verdicts(jobs.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                const ChildRun r = run_driver(jobs[i].args, kLimit);
                std::string v = judge(r, jobs[i].what, kPeak);
                // Every one of these files is refused.
                if (v.empty() && r.status != 1 && jobs[i].args[0] != "pth")
                    v = jobs[i].what + ": accepted\n" + r.output.substr(0, 400);
                verdicts[i] = std::move(v);
            }
        });
    for (auto& t : workers) t.join();
    for (const auto& v : verdicts)
        if (!v.empty()) ADD_FAILURE() << v;
}

}  // namespace
