// Coverage-guided fuzzing of the checkpoint reader: any bytes as a checkpoint file (the archive's
// directory, its entries' declared sizes, the stream, the storages), every tensor read.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "nn/pickle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("checkpoint", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) {
        auto r = qrv::nn::pickle::PthReader::open("/proc/self/fd/" + std::to_string(fd), "");
        if (r) {
            std::size_t read = 0;
            for (const auto& [name, meta] : r->tensors) {
                if (++read > 64) break;
                auto v = r->read_f32(meta);
                if (v) {
                    std::uint64_t n = 1;
                    for (auto s : meta.shape) n *= s;
                    if (v->size() != n) __builtin_trap();  // the values always fill the shape
                }
            }
        }
    }
    ::close(fd);
    return 0;
}
