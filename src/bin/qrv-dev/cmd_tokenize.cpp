// `qrv-dev tokenize DIR TEXT`: the CLIP token ids of TEXT with the tokeniser files
// ("vocab.json", "merges.txt") of DIR, as {"ids": [...]}, or the error.
#include <fmt/format.h>

#include "bin/qrv-dev/command.hpp"
#include "segvol/bpe.hpp"

namespace qrv::dev {
namespace {

int run_tokenize(const Args& args) {
    if (args.size() != 2) return usage_error("tokenize");
    const auto bpe = segvol::bpe::Bpe::from_dir(args[0]);
    if (!bpe) return fail_with(fmt::format("{:#}", bpe.error()));
    nlohmann::ordered_json j;
    j["ids"] = bpe->encode(args[1]);
    print_json(j);
    return 0;
}

const Register reg("tokenize",
                   {"tokenize DIR TEXT", "CLIP token ids of a text with the tokeniser files of DIR", run_tokenize});

}  // namespace
}  // namespace qrv::dev
