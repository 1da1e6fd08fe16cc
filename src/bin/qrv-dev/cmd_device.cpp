// `qrv-dev device auto|cpu|gpu [--threads N]`: resolves the compute-device preference and prints
// {"device": label} with the label a run would report, or the error; --threads runs it inside a
// pool of N workers.
#include <fmt/format.h>

#include "base/par.hpp"
#include "bin/qrv-dev/command.hpp"
#include "nn/device.hpp"

namespace qrv::dev {
namespace {

int run_device(const Args& args) {
    std::optional<nn::device::DevicePref> pref;
    int threads = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--threads" && i + 1 < args.size()) {
            try {
                threads = std::stoi(args[++i]);
            } catch (const std::exception&) {
                return usage_error("device");
            }
            if (threads < 1 || threads > 4096) return usage_error("device");
        } else if (!pref && args[i] == "auto")
            pref = nn::device::DevicePref::Auto;
        else if (!pref && args[i] == "cpu")
            pref = nn::device::DevicePref::Cpu;
        else if (!pref && args[i] == "gpu")
            pref = nn::device::DevicePref::Gpu;
        else
            return usage_error("device");
    }
    if (!pref) return usage_error("device");
    auto body = [&]() -> int {
        auto r = nn::device::resolve(*pref);
        if (!r) return fail_with(fmt::format("{:#}", r.error()));
        nlohmann::ordered_json j;
        j["device"] = r->has_value() ? nn::device::gpu_label() : nn::device::cpu_label();
        print_json(j);
        return 0;
    };
    return threads > 0 ? par::with_threads(threads, body) : body();
}

Register reg("device", {"device auto|cpu|gpu [--threads N]", "the compute device a network run would use, as its label",
                        run_device});

}  // namespace
}  // namespace qrv::dev
