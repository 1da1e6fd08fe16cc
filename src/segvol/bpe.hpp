// The byte-level byte-pair tokeniser of the CLIP text model: a sentence becomes the token ids
// that the text encoder reads, from the files "vocab.json" and "merges.txt".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace qrv::segvol::bpe {

inline constexpr std::uint32_t START_OF_TEXT = 49406;
inline constexpr std::uint32_t END_OF_TEXT = 49407;
inline constexpr std::size_t VOCAB_SIZE = 49408;
// The start id, at most 75 word ids and the end id.
inline constexpr std::size_t MAX_IDS = 77;

class Bpe {
public:
    // "vocab.json" and "merges.txt" of the folder, read as UTF-8 text (a file that cannot be
    // read, is not a regular file or is not UTF-8 fails with "read {path}").
    static Result<Bpe> from_dir(const std::filesystem::path& dir);
    // The tokeniser of the two files' texts. Every id of the vocabulary is below VOCAB_SIZE.
    static Result<Bpe> create(std::string_view vocab_json, std::string_view merges_txt);
    // This tokeniser's vocabulary with the merges of another "merges.txt" text.
    Result<Bpe> with_merges(std::string_view merges_txt) const;

    // The ids of the text: START_OF_TEXT, at most 75 word ids, END_OF_TEXT. Never fails; text
    // that is not UTF-8 is read with U+FFFD in place of each bad sequence.
    std::vector<std::uint32_t> encode(std::string_view text) const;

private:
    Bpe() = default;
    // `b` (vocabulary and byte symbols set) with the merges of the text.
    static Result<Bpe> read_merges(Bpe b, std::string_view merges_txt);
    // The merged symbols of one word, appended to `out` as ids.
    void encode_word(std::string_view word, std::vector<std::uint32_t>& out) const;

    // Shared by the tokenisers made from one by `with_merges`.
    std::shared_ptr<const std::unordered_map<std::string, std::uint32_t>> encoder_;
    // Key: first symbol, a space, second symbol (symbols never hold white space).
    std::unordered_map<std::string, std::uint32_t> ranks_;
    std::vector<std::string> byte_encoder_;  // 256 UTF-8 texts, one per byte value
};

}  // namespace qrv::segvol::bpe
