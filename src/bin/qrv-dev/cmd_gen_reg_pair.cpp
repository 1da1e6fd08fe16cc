// `qrv-dev gen-reg-pair OUT`: writes two phantom studies for registration tests, OUT/A and OUT/B,
// B with all content moved 6 mm along x in its own frame of reference; prints the folders.
#include <filesystem>

#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "rt/gen_test_data.hpp"

namespace qrv::dev {
namespace {

int run(const Args& args) {
    if (args.size() != 1) return usage_error("gen-reg-pair");
    const std::filesystem::path out = args[0];
    gen_test_data::GenParams a;
    a.extras = false;
    auto b = a;
    b.phantom_shift_x = 6.0;
    auto quiet = [](std::string_view) {};
    if (auto r = gen_test_data::generate(out / "A", a, quiet); !r) return fail_with(fmt::format("{:#}", r.error()));
    if (auto r = gen_test_data::generate(out / "B", b, quiet); !r) return fail_with(fmt::format("{:#}", r.error()));
    print_json({{"fixed", utf8(text::lossy_utf8(out / "A"))}, {"moving", utf8(text::lossy_utf8(out / "B"))}});
    return 0;
}

const Register reg("gen-reg-pair", {"gen-reg-pair OUT", "two phantoms for registration, B moved 6 mm along x", run});

}  // namespace
}  // namespace qrv::dev
