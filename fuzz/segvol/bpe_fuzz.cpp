// Coverage-guided fuzzing of the CLIP tokeniser: an input starting with 'M' is a merges file
// (with a vocabulary of CLIP's layout), one starting with 'V' a vocabulary file, anything else a
// text that a fixed tokeniser encodes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "segvol/bpe.hpp"

namespace {

void append_utf8(std::string& s, char32_t c) {
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
}

const std::string& vocab() {
    static const std::string v = [] {
        nlohmann::json j = nlohmann::json::object();
        std::size_t id = 0;
        for (const char* end : {"", "</w>"})
            for (char32_t c = 0x21; c < 0x144; ++c) {
                std::string s;
                append_utf8(s, c);
                j[s + end] = id++;
            }
        for (std::size_t i = 0; id < 49406; ++i) j["<|filler" + std::to_string(i) + "|>"] = id++;
        j["<|startoftext|>"] = 49406;
        j["<|endoftext|>"] = 49407;
        return j.dump();
    }();
    return v;
}

const qrv::segvol::bpe::Bpe& fixed() {
    static const qrv::segvol::bpe::Bpe b =
        qrv::segvol::bpe::Bpe::create(vocab(),
                                      "#version: 0.2\nl i\nli v\ne r</w>\nliv er</w>\n\u00c4 \u0120\n' s</w>\n")
            .value();
    return b;
}

void check(const std::vector<std::uint32_t>& ids) {
    if (ids.size() < 2 || ids.size() > qrv::segvol::bpe::MAX_IDS || ids.front() != 49406 || ids.back() != 49407)
        __builtin_trap();
    for (auto id : ids)
        if (id >= qrv::segvol::bpe::VOCAB_SIZE) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    if (in.starts_with('V')) {
        (void)qrv::segvol::bpe::Bpe::create(in.substr(1), "a b\n");
    } else if (in.starts_with('M')) {
        // The vocabulary is parsed once: a 49,408-entry parse per input would hold the fuzzer to a
        // few inputs a second.
        const auto bpe = fixed().with_merges(in.substr(1));
        if (bpe) check(bpe->encode("liver's (left) 12 lungs"));
    } else {
        check(fixed().encode(in));
    }
    return 0;
}
