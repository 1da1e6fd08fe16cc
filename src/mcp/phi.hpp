// Keeping identifying data and real folder paths away from the assistant: the check of an opened
// dataset's headers, the redactor every result and error passes through, and the cleaning of
// DICOM texts put into results.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "study/loader.hpp"

namespace qrv::mcp::phi {

// What the marker replacing an identifying value reads.
inline constexpr std::string_view MARKER = "[redacted]";
// Values at least this long are replaced wherever they occur; shorter ones only as words: where no
// letter or digit (nor a decimal point joined to a digit) touches them, or where a camel-case or
// letter/digit change makes a word boundary ("JohnDoe2" holds John, Doe and 2). A value of digits
// stays joined to letters, so "12" leaves "ds12" and "12.50" alone.
inline constexpr std::size_t SUBSTRING_MIN = 5;
// The parts of one value that the redactor learns singly and in pairs.
inline constexpr std::size_t MAX_NAME_PARTS = 6;

// The replacement tables applied to everything that leaves the server. Entries are only added.
class Redactor {
public:
    // Registers a folder's textual forms (as given and canonical, in both slash styles, without
    // trailing separators or the extended-length prefix) under the label.
    void add_root(const std::filesystem::path& path, std::string_view label);
    // Registers identifying values: each trimmed value of 2 bytes or more, and for person names
    // the name with blanks for '^' and its parts of 3 bytes or more; ASCII case ignored for
    // repeats.
    // Person names (`names`) are learned as people write them: their parts split on '^', spaces,
    // commas and hyphens, each part of 2 bytes or more, and any two parts glued in either order
    // (bare, with a space or an underscore). Short parts are found only as words (SUBSTRING_MIN);
    // a two-letter part that is a common English word ("Do", "An") only where it holds a capital.
    void add_values(const std::vector<std::string>& values, const std::vector<std::string>& names = {});

    // Folder paths replaced by their labels (longest first), then values by the marker (longest
    // first), each pass over the result of the one before, ASCII case ignored. Every value is
    // also learnt as the anonymiser's rule spells it (text::spellings: normalisation form C, full
    // case folding, umlauts written out or left off): its plain-ASCII spellings join the values,
    // and a text outside ASCII is searched for the others after the passes ("MÜLLER" and a
    // decomposed "Müller" of Müller^Jürgen). Invalid UTF-8 becomes U+FFFD.
    std::string text(std::string_view s) const;
    // Strings redacted by `text`; object keys take folder labels only (values are not looked for
    // in keys) and, when two keys meet, the member whose original key sorts last survives.
    nlohmann::json json(nlohmann::json value) const;

    const std::vector<std::string>& values() const { return values_; }
    const std::vector<std::pair<std::string, std::string>>& roots() const { return roots_; }

private:
    std::string paths_only(std::string_view s) const;
    // Every pass over valid UTF-8 (over its form KC where that holds a name the text's own form
    // does not): the automaton's, then the folded spellings outside ASCII.
    void redact_all(std::string& s) const;
    void redact_passes(std::string& s) const;
    // The replacement passes over valid UTF-8 in which the filter found some needle.
    void redact_found(std::string& s) const;
    // A value written with spaces inside it ("De Vries" of DEVRIES): found with the text's spaces
    // left out, and replaced where it stands.
    void redact_spaced(std::string& s) const;
    void rebuild();

    std::vector<std::string> values_;
    std::set<std::string> capital_only_;  // ASCII-lowered values found only where they hold a capital
    // The folded spellings of values that are not plain ASCII, longest first, and whether each is
    // found only as a whole word (those shorter than SUBSTRING_MIN bytes).
    std::vector<std::string> folded_;
    std::vector<bool> folded_whole_;
    std::vector<std::pair<std::string, std::string>> roots_;
    // ASCII-lowered copies: roots first, then values, each in list order (the needle numbers).
    std::vector<std::string> needles_;
    // One pass over ASCII-lowered bytes (Aho-Corasick) says whether, and which, needles occur.
    // Most texts hold none and are returned after that one scan.
    struct Automaton {
        std::array<std::uint16_t, 256> cls{};  // byte -> class (A-Z as a-z; 0: in no needle)
        std::size_t classes = 0;               // 0: no needles; with an empty table: filter off
        std::vector<std::uint32_t> next;       // `classes` transitions per state
        std::vector<std::uint8_t> out;         // bit 0: a folder may end here, bit 1: a value
        std::vector<std::vector<std::uint32_t>> ends;  // needles ending exactly at a state
        std::vector<std::uint32_t> dict;       // the nearest shorter state where a needle ends
        bool filtering() const { return !next.empty(); }
        // Bit 0 when some folder text occurs, bit 1 when some value does.
        std::uint8_t scan(std::string_view s) const;
        // Which needles occur (flags by needle number).
        std::vector<bool> found(std::string_view s, std::size_t needles) const;
    };
    Automaton automaton_;
};

// The one redactor of the process, shared by the session and the request handler: redaction
// takes the read lock, registering folders and values the write lock.
class SharedRedactor {
public:
    std::string text(std::string_view s) const;
    nlohmann::json json(nlohmann::json value) const;
    void add_root(const std::filesystem::path& path, std::string_view label);
    void add_values(const std::vector<std::string>& values, const std::vector<std::string>& names = {});
    std::size_t value_count() const;

private:
    mutable std::shared_mutex mutex_;
    Redactor redactor_;
};

// Every occurrence of `needle` replaced, ASCII letters compared without case; an empty needle
// changes nothing. Matches do not overlap.
std::string replace_ci(std::string_view text, std::string_view needle, std::string_view replacement);

// A DICOM text made fit for a result: invalid UTF-8 becomes U+FFFD, control characters
// (U+0000–U+001F, U+007F–U+009F) are dropped and white space trimmed. Warnings and labels stay
// whole; only a text beyond CLEAN_TEXT_MAX characters (no message of ours comes near) is cut to
// one less followed by "…".
inline constexpr std::size_t CLEAN_TEXT_MAX = 4096;
std::string clean_text(std::string_view s);

// The outcome of the identifying-data check.
struct PhiVerdict {
    std::vector<std::string> tags;    // keywords, in the order of the identity tags
    std::vector<std::string> values;  // distinct, ascending byte order
    std::vector<std::string> names;   // those of them held by person-name tags
    std::size_t files = 0;            // files handed to the check, unreadable ones included

    // "anonymized ({} files checked: …what was checked…)" or "carries identifying data in {} tag{}
    // ({})".
    std::string describe() const;
};

// A failure text that has passed through a redactor: the only form in which a failed call
// reaches the client.
struct Public {
    std::string text;
    ErrorKind kind = ErrorKind::Failed;  // of the error behind the text
};
// A message the server composed itself, passed through an empty redactor (unchanged).
Public c_public(std::string_view message);

// The files the check reads: every file of every image series (an identifying comment or date may
// stand in any slice), then every regular file below `folder` (links below it not followed,
// unreadable entries skipped) not in any series.
std::vector<std::filesystem::path> sample_files(const loader::LoadedStudy& study,
                                                const std::optional<std::filesystem::path>& folder);
// The same from files already listed (a folder walk that followed the links inside the readable
// folders): every file of every image series, then every listed file not in any series.
std::vector<std::filesystem::path> sample_of(const loader::LoadedStudy& study,
                                             const std::vector<std::filesystem::path>& listed);
// Reads each file's header up to Pixel Data (in parallel) and collects the identity tags that
// carry a value not of the alias form, and what the anonymiser's rule finds beyond them
// (anonymize::identifying_in). Never fails; unreadable files contribute nothing. With `open`, each
// file is read through the descriptor it gives (a file it refuses is not read). `words` are names
// and IDs looked for in the texts beside each file's own (a copy's originals, which it no longer
// holds).
PhiVerdict classify(const std::vector<std::filesystem::path>& files, const loader::OpenFile& open = {},
                    const std::vector<std::string>& words = {});

}  // namespace qrv::mcp::phi
