// Coverage-guided fuzzing of the weight-cache parser: any bytes as a safetensors file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nn/cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto r = qrv::nn::cache::parse_safetensors(std::string_view(reinterpret_cast<const char*>(data), size));
    if (r) {
        for (const auto& [name, t] : *r) {
            std::size_t n = 1;
            for (std::size_t s : t.shape) n *= s;
            if (n != t.data.size()) __builtin_trap();  // a tensor's values always fill its shape
        }
    }
    return 0;
}
