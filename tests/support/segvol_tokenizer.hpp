// The small tokeniser of the SegVol tests in CLIP's file layout: tests/data/segvol/merges.txt
// and a vocabulary built from it the way tests/segvol/make_references.py builds it (byte
// symbols, the same with "</w>", the joined merges, filler entries, start and end of text).
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/segvol_refs.hpp"

namespace qrv::testing {

inline std::string utf8_of(char32_t c) {
    std::string s;
    if (c < 0x80) {
        s += static_cast<char>(c);
    } else {
        s += static_cast<char>(0xC0 | (c >> 6));
        s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
}

inline std::string tokenizer_merges() {
    std::ifstream f(segvol_data() / "merges.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The vocabulary's JSON text with `entries` entries before the two special tokens (49406 in
// the real layout).
inline std::string tokenizer_vocab(std::size_t fill_to = 49406) {
    std::vector<std::string> bytes;
    for (char32_t b = 0x21; b <= 0x7E; ++b) bytes.push_back(utf8_of(b));
    for (char32_t b = 0xA1; b <= 0xAC; ++b) bytes.push_back(utf8_of(b));
    for (char32_t b = 0xAE; b <= 0xFF; ++b) bytes.push_back(utf8_of(b));
    for (char32_t b = 0x100; bytes.size() < 256; ++b) bytes.push_back(utf8_of(b));
    std::vector<std::string> entries = bytes;
    for (const auto& b : bytes) entries.push_back(b + "</w>");
    std::istringstream merges(tokenizer_merges());
    std::string line;
    while (std::getline(merges, line)) {
        if (line.starts_with("#version") || line.empty()) continue;
        const auto sp = line.find(' ');
        entries.push_back(line.substr(0, sp) + line.substr(sp + 1));
    }
    nlohmann::json vocab = nlohmann::json::object();
    std::size_t id = 0;
    for (const auto& e : entries)
        if (!vocab.contains(e)) vocab[e] = id++;
    for (std::size_t i = 0; id < fill_to; ++i) vocab["<|filler" + std::to_string(i) + "|>"] = id++;
    vocab["<|startoftext|>"] = 49406;
    vocab["<|endoftext|>"] = 49407;
    return vocab.dump();
}

}  // namespace qrv::testing
