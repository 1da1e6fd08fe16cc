// Weight preparation at real size: converting a 250 MB organ-model checkpoint into the weight
// cache against torch.load of the same file, and loading the 125 MB cache against a plain read of
// it. Needs python3-torch to make the checkpoint. Usage: bench_weights [WORKDIR]
#include <cstdio>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/progress.hpp"
#include "nn/cache.hpp"
#include "nn/pickle.hpp"
#include "support/command.hpp"
#include "support/timing.hpp"

namespace fs = std::filesystem;
using qrv::bench::ms_of;

namespace {

// The peer of the cache load: the whole file into memory, one read.
std::size_t plain_read(const fs::path& p) {
    // Timed against load_safetensors in main, so everything in here counts towards the figure,
    // including opening, sizing and freeing the buffer.
    const int fd = ::open(p.c_str(), O_RDONLY);
    struct stat sb;
    ::fstat(fd, &sb);
    std::string buf;
    // resize fills the buffer with zeros before the first read, so the measured time covers that
    // fill and the first touch of its pages as well as the copy from the file.
    buf.resize(static_cast<std::size_t>(sb.st_size));
    std::size_t have = 0;
    // A single read may deliver fewer bytes than asked for, so each pass continues at offset have.
    // End of file or an error ends the loop early, and the count returned is then below the file
    // size.
    while (have < buf.size()) {
        const ssize_t r = ::read(fd, buf.data() + have, buf.size() - have);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
    }
    ::close(fd);
    return have;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qrv-bench-weights";
    const fs::path script = fs::path(QRV_BENCH_SOURCE_DIR) / "bench" / "nn" / "make_weights.py";
    // The script reports through its standard output, which must be one JSON object with the
    // checkpoint's path, its size and torch's own load time. No output at all is taken as failure.
    const std::string made =
        qrv::bench::run_command(fmt::format("/usr/bin/python3 '{}' '{}'", script.string(), work.string()));
    if (made.empty()) {
        std::fprintf(stderr, "bench_weights: making the checkpoint with torch failed\n");
        return 1;
    }
    const auto peer = nlohmann::json::parse(made);
    const fs::path ckpt = peer["checkpoint"].get<std::string>();
    const fs::path cache = work / "model.safetensors";
    qrv::progress::Quiet quiet;

    // Starts above any real time, so the first run replaces it. The minimum is kept because
    // disturbance from the rest of the machine only adds time.
    double convert = 1e300;
    std::size_t tensors = 0;
    for (int i = 0; i < 3; ++i) {
        // Every round has to write the cache anew, and the removal stays outside the timer.
        fs::remove(cache);
        convert = std::min(convert, ms_of([&] {
                               auto m = qrv::nn::cache::convert_checkpoint(ckpt, cache,
                                                                           qrv::nn::cache::organ_spec("bench"), quiet);
                               if (!m) std::fprintf(stderr, "%s\n", m.error().chain().c_str()), std::exit(1);
                               tensors = m->size();
                           }));
    }
    // The two halves of a conversion: reading the kept tensors, and writing the cache.
    double read_ckpt = 1e300, write_cache = 1e300;
    // The map is new in each round and is freed after both timers have stopped.
    for (int i = 0; i < 3; ++i) {
        qrv::nn::cache::WeightMap m;
        read_ckpt =
            std::min(read_ckpt, ms_of([&] {
                         auto r = qrv::nn::pickle::PthReader::open(ckpt, "network_weights");
                         if (!r) std::exit(1);
                         const auto spec = qrv::nn::cache::organ_spec("bench");
                         for (const auto& [name, meta] : r->tensors) {
                             // Filtering comes before read_f32, so rejected tensors cost no read
                             // time.
                             if (!spec.filter(name, meta)) continue;
                             auto v = r->read_f32(meta);
                             if (!v) std::exit(1);
                             // The values are moved into the map, so the timing holds no second
                             // copy of them.
                             m[name] = {std::vector<std::size_t>(meta.shape.begin(), meta.shape.end()), std::move(*v)};
                         }
                     }));
        fs::remove(cache);
        write_cache = std::min(write_cache, ms_of([&] {
                                   if (!qrv::nn::cache::save_tensor_map(cache, m)) std::exit(1);
                               }));
    }
    double load = 1e300, read = 1e300;
    // Reads the file left by the last save_tensor_map round. Having just been written, it normally
    // comes from the page cache, for both sides alike.
    for (int i = 0; i < 5; ++i) {
        load = std::min(load, ms_of([&] {
                            auto m = qrv::nn::cache::load_safetensors(cache);
                            if (!m) std::exit(1);
                        }));
        read = std::min(read, ms_of([&] { plain_read(cache); }));
    }
    nlohmann::ordered_json j;
    j["checkpoint_bytes"] = peer["bytes"];
    j["parameters"] = peer["parameters"];
    j["cache_bytes"] = fs::file_size(cache);
    j["tensors"] = tensors;
    j["convert_checkpoint_ms"] = convert;
    j["torch_load_ms"] = peer["torch_load_ms"];
    // Above 1 means the conversion is slower: 300 ms against torch's 200 ms gives 1.5.
    j["convert_vs_torch_load"] = convert / peer["torch_load_ms"].get<double>();
    j["of_which_read_checkpoint_ms"] = read_ckpt;
    j["of_which_write_cache_ms"] = write_cache;
    j["load_safetensors_ms"] = load;
    j["plain_read_ms"] = read;
    j["load_vs_plain_read"] = load / read;
    std::printf("%s\n", j.dump(2).c_str());
    return 0;
}
