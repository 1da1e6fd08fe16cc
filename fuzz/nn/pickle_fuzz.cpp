// Coverage-guided fuzzing of the pickle machine: any bytes as a checkpoint's stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "nn/pickle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qrv::nn::pickle::Machine m(std::string_view(reinterpret_cast<const char*>(data), size));
    auto r = m.run();
    if (r) {
        (void)r->debug();
        (void)r->as_usize();
        (void)qrv::nn::pickle::tuple_usizes(*r);
    }
    return 0;
}
