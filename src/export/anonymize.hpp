// The anonymiser: its rule table of identifying attributes, the patient alias, a folder scan that
// proposes replacements, and the writer of de-identified copies (or in-place rewrites). Nothing
// is ever read or written outside the folders the caller chose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "dicom/dicom_export.hpp"

class DcmItem;

namespace qrv::anonymize {

using dicom_export::Vr;

enum class RuleAction { Alias, FixedDate, FixedTime, Blank, FixedText, Keep };

// One row of the rule table.
struct Rule {
    DcmTagKey tag;
    const char* keyword = "";
    Vr vr = Vr::LO;
    RuleAction action = RuleAction::Blank;
    bool on_by_default = true;
    const char* text = "";  // the replacement of a FixedText rule
};

// The 36 rules, in table order.
std::vector<Rule> rules();
// The 17 (tag, keyword) pairs that identify a patient.
std::vector<std::pair<DcmTagKey, std::string>> identity_tags();

// The key of the alias hash. The default (all zero) makes aliases reproducible across sites and
// machines: the same patient gets the same alias everywhere. A site that does not want its aliases
// matched with other sites' sets its own key (the `anonymizer_alias_key` setting).
struct AliasKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    bool operator==(const AliasKey&) const = default;
};
// Reads 32 hexadecimal digits (k0 then k1, most significant first); nothing otherwise.
std::optional<AliasKey> alias_key_from_hex(std::string_view text);
std::string alias_key_hex(const AliasKey& key);
// The key UIDs are renewed under (ApplyParams::uid_key) for a configured alias key: a site's own,
// or nothing for the default, under which each run renews its UIDs afresh.
inline std::optional<AliasKey> uid_key_of(const AliasKey& configured) {
    if (configured == AliasKey{}) return std::nullopt;
    return configured;
}

// SipHash-1-3 of the bytes under the key.
std::uint64_t siphash13(const AliasKey& key, std::string_view bytes);

// "anon_" and six lower-case hex digits from the identifiers, in the order given.
std::string patient_alias(const std::vector<std::string>& ids, const AliasKey& key = {});
// True for an empty value or one of the alias form (trimmed, trailing NULs ignored).
bool looks_anonymized(std::string_view value);

// ---- scan ---------------------------------------------------------------------------------------

struct TagFinding {
    DcmTagKey tag;
    std::string keyword;
    Vr vr = Vr::LO;
    std::size_t file_count = 0;
    std::size_t value_count = 0;
    std::vector<std::string> examples;  // the first six distinct values in byte order
    std::vector<std::string> values;    // every distinct value in byte order (for redaction)
    std::string suggested;
    std::string replacement;
    bool apply = true;
};

// What names a file's de-identified copy, as read from its header.
struct FileHead {
    std::string modality;
    std::string series;  // the Series Instance UID
    std::optional<std::int32_t> series_number, instance_number;
};

// The data sets a scan read whole and keeps for apply(scan, …), which then does not read them again.
struct Kept;

struct ScanResult {
    std::filesystem::path root;
    std::vector<std::filesystem::path> files;  // the DICOM files, in listing order
    std::vector<FileHead> heads;               // one per file
    std::vector<std::string> uids;             // the renewable UIDs the files hold, sorted
    std::vector<TagFinding> findings;          // in rule-table order
    std::vector<std::string> notes;
    // The files with a DICOM header that could not be read (damaged, cut short) and the media
    // directories (DICOMDIR): a rewrite in place leaves them as they are, identifying data and all.
    // Each named below the root, with the reason.
    std::vector<std::string> unreadable;
    // The media directories among them (their paths as listed): a rewrite in place removes them,
    // since every file they name takes a new name and they name the patients.
    std::vector<std::filesystem::path> media;
    // The note (also among `notes`) naming the images whose Burned In Annotation says YES, whose
    // pixels may show what the headers no longer hold; "" when none does.
    std::string burned_in;
    std::map<std::string, std::size_t> modalities;
    std::size_t uid_count = 0;
    std::size_t private_count = 0;
    // The alias the rows propose for the folder and its key; with several patients in the folder,
    // apply(scan, …) gives each file whose rows keep that alias its own patient's alias instead.
    std::string alias;
    AliasKey key;
    bool several_patients = false;
    std::shared_ptr<Kept> kept;  // from a scan asked to keep what it read; taken by the first apply
};

// What a scan whose result goes straight to apply(scan, …) keeps of the files it read: their whole
// data sets, up to about this many bytes in memory (files larger, or beyond it, are read again),
// and never more than an eighth of an address-space limit.
inline constexpr std::size_t kKeepForApply = std::size_t{256} << 20;

// Adds the data set's renewable UIDs (not under 1.2.840.10008) to `uids` and its private elements
// (odd groups, at every depth) to `private_count`.
void walk_stats(DcmItem& ds, std::unordered_set<std::string>& uids, std::size_t& private_count);

// Reads every regular file below `root` (links are followed only while they stay inside the
// folder) and proposes replacements. Each file or folder it could not read is named in the notes
// with the reason (vanished, unreadable, damaged, a folder that could not be listed); a cancel
// stops it within a moment ("the scan was cancelled"). Errors: "No files found in {}", "No DICOM files found in {}".
// With `keep_bytes`, files are read whole and their data sets kept, up to about that many bytes in
// memory (the kept data sets are dropped with the result or taken by apply(scan, …)).
Result<ScanResult> scan(const std::filesystem::path& root, progress::Progress& progress, const AliasKey& key = {},
                        std::size_t keep_bytes = 0);

// ---- de-identified copies -------------------------------------------------------------------------

struct Replacement {
    DcmTagKey tag;
    Vr vr = Vr::LO;
    std::string text;
};

// What a run found beside what it wrote (filled when ApplyParams::report is given).
struct ApplyReport {
    // The UIDs renewed because they held an identifier (uid_identifiers), as they were: for the
    // caller to count across runs, never to show.
    std::vector<std::string> embedding_uids;
    std::size_t private_kept = 0;    // private elements kept as on the safe list (safe_private)
    // In place, the media directories the run removed (below the root), for a note.
    std::vector<std::string> removed_media;
    // The written files (below the output folder, or the root in place) whose pixel data ran past
    // what their image needs: the excess, never checked, was cut.
    std::vector<std::string> trimmed_pixels;
};

struct ApplyParams {
    std::vector<Replacement> replacements;
    // Names and IDs the profile takes out of texts beside the ones the files hold (a caller that
    // has replaced them in the files already passes the originals).
    std::vector<std::string> words;
    // Identifiers whose digits a UID must not carry: with `remap_uids` off, every UID holding a
    // run of six or more digits of one of them is still renewed, alike in every file of the run.
    std::vector<std::string> uid_identifiers;
    // The seed new UIDs are derived from (by default the clock's): runs over parts of one set of
    // files given one seed renew each UID alike.
    std::optional<std::uint64_t> uid_seed;
    // A site's own key (the `anonymizer_alias_key` setting): given, each UID is derived from the
    // source UID under it alone (the seed is not used), so every run and every channel holding the
    // key renews it alike and writes the same files from the same input. Without one, each run's
    // UIDs are its own.
    std::optional<AliasKey> uid_key;
    ApplyReport* report = nullptr;
    std::optional<std::filesystem::path> out_folder;  // absent: rewrite the files in place
    // Copies only: the name below the output folder each file is written under (one per file, in
    // the order given; relative, never leading out), in place of the one its new identity gives:
    // for a caller that lays out its copies itself. A name given twice is refused.
    std::vector<std::filesystem::path> names;
    bool remove_private = true;
    bool remap_uids = true;
    bool mark_deidentified = true;
    // In place, a folder a whole earlier run left de-identified (and unchanged since) is refused,
    // naming that run's record; with `again` it is de-identified anew.
    bool again = false;
    // In place, the record of a whole run is left beside the folder (so that the next run knows
    // it finished); off for a folder the caller made itself and hands on.
    bool record = true;
};

// The rows the viewer takes from a scan: one per finding whose `apply` is on, trimmed.
std::vector<Replacement> rows_of(const ScanResult& scan);

// What a channel asks of the copies it writes (the command line's flags, the server's arguments).
struct CopyOptions {
    bool remove_private = true;
    // Off: every UID is kept but those that carry the digits of the patient's name or ID (the
    // scan's), which are renewed alike in every file.
    bool remap_uids = true;
    bool mark_deidentified = true;
    bool clear_descriptions = false;  // the study and series descriptions emptied as well
};

// The parameters every channel writes a scan's de-identified copies with: the rows of rows_of (the
// descriptions emptied when asked), the options, and the UIDs renewed under the scan's key when it
// is a site's own. The command line, the server's copies and its redacted export take them from
// here, so that the same folder gives the same files through any of them.
ApplyParams copy_params(const ScanResult& scan, const CopyOptions& options = {});

// A file an export writes de-identified, and the name it takes below the export's folder.
struct ExportFile {
    std::filesystem::path from;
    std::filesystem::path name;  // relative
};

// What an export writes de-identified, each file under the name the export's layout gives it: the
// files of a scanned folder it copies as they were read, and the objects it made itself, which lie
// below a folder of their own.
struct ExportFiles {
    std::vector<ExportFile> copies;  // from: files of the scan (one may be named twice)
    std::vector<ExportFile> made;    // from: below `made_root`
    std::filesystem::path made_root;
    // A folder that holds the scan's root and `made_root`, and where the objects made are put
    // through the rule first (in a folder of its own that must not exist yet).
    std::filesystem::path root;
    // The names and IDs the objects made no longer carry (they name the patient by an alias),
    // which their texts lose all the same.
    std::vector<std::string> words;
};

// Writes them into `out` (with copy_params(scan, options)) in one run, as the anonymiser writes
// its copies, each copy byte for byte what the command line writes for that file but under the
// export's name: the objects made are put through the rule first, told `words`, with their UIDs
// left to the one run, so that each UID is renewed alike in every file and every reference between
// them still resolves. Returns the number of files written.
Result<std::size_t> write_export(const ScanResult& scan, const CopyOptions& options, const ExportFiles& files,
                                 const std::filesystem::path& out, ApplyReport& report, progress::Progress& progress);

// Every distinct value of the patient's names and IDs (Patient's Name, Patient ID, Other Patient
// IDs) a scan found, as the files hold them.
std::vector<std::string> patient_values(const ScanResult& scan);

using UidMap = std::unordered_map<std::string, std::string>;

// Removes private elements (but those on the safe list) and renews mapped UIDs, at every depth.
void transform(DcmItem& ds, bool remove_private, bool remap_uids, const UidMap& map);

// One entry of the private elements a de-identified copy keeps: numeric acquisition values that
// name nobody (a b-value, a scale), known by their creator, group and element within the block.
// One whose value representation is not numeric is removed all the same.
struct SafePrivate {
    const char* creator;
    std::uint16_t group;
    std::uint8_t element;  // the low byte of the element number
    const char* what;
};
const std::vector<SafePrivate>& safe_private();

// Whether a UID carries the digits of an identifier: a run of six or more digits of one of
// `identifiers` occurs in it ("1.2.826.0.1.7731902.1" of patient ID MRN7731902).
bool uid_embeds(std::string_view uid, const std::vector<std::string>& identifiers);

// The words the profile takes out of texts for a patient: each name component and identifier
// (split on '^', '=', '\\', blanks and commas) and each two components glued in either order
// ("JuergenMueller"), longest first.
// The digits of an identifier (identifier_digits) are words too.
std::vector<std::string> identity_words(const std::vector<std::string>& names_and_ids);
// The digits of an identifier as a record number is copied into a label ("7731902" of
// "MRN7731902"): the runs of six digits or more of the values that hold letters too (a date or
// time holds none, and its digits are no one's).
std::vector<std::string> identifier_digits(const std::vector<std::string>& values);
// Whether a name part of one character is a name on its own: a Han ideograph or a Hangul syllable
// (the surname of Hong Gildong), which every channel takes out as a word like a longer part.
bool one_sign_name(std::string_view part);

// What the profile would change in a data set, as the check before a dataset is opened sees it:
// one finding per attribute (at any depth) that holds an identifying value.
struct Identifying {
    std::string keyword;  // the attribute's keyword, or "private element (gggg,eeee)"
    std::string value;    // the value as it stands (trimmed)
    bool person = false;   // a person's name
    bool patient = false;  // holds a part of the patient's name or ID
};
// The rule is the anonymiser's own: a person name that is not an alias (the profile empties every
// one), and a text (LO, SH, ST, LT, UT, UC; private elements too) holding a name component or ID
// of three characters or more of the patient as scrub_words finds them (the data set's own, and
// `words`). Whatever they hold, a date or date-time other than the profile's fixed one, a
// free-text comment (image, frame, study, acquisition and procedure comments), a station or device
// name and a private text are reported too, at any depth. The rule table's other top-level
// attributes are not reported (the caller checks those by identity_tags), but for those it keeps
// (the study and series descriptions, the maker).
std::vector<Identifying> identifying_in(DcmItem& ds, const std::vector<std::string>& words = {});

// What the basic confidentiality profile does to an attribute the rule table does not hold.
enum class ProfileAction { Remove, Empty, Dummy };

// The identifiers, free texts and labels of the profile for the object kinds the program reads,
// beyond the rule table.
const std::map<DcmTagKey, ProfileAction>& profile_table();

// A text value of the data set read in the character set it declares, as UTF-8 (without a
// declaration: as UTF-8 when it is valid UTF-8, else as Latin-1). The anonymiser reads every text
// it compares so.
std::string text_in(DcmItem& ds, std::string_view raw);

// The text with every whole word of `words` taken out, runs of blanks then closed up: compared in
// normalisation form C with full case folding, each word also as written without umlauts and
// accents ("Müller" takes out "MUELLER" and "Muller"); words of one character are left alone. A
// text that loses a word is given back composed.
std::string scrub_words(std::string_view text, const std::vector<std::string>& words);

// The profile at every depth of a data set, before the rows are written: the attributes of
// profile_table removed, emptied or given a dummy; every person name emptied; every date, time
// and date-time that holds a value fixed to "20000101", "000000" and "20000101000000" (the rule
// of the study date, applied alike). Attributes of the rule table are left to the rows, but a
// study or series description the rows keep loses the patient's name components and IDs.
void apply_profile(DcmItem& ds, const std::vector<Replacement>& rows);

// Keeps every other in-place run off a folder while one runs: a lock file beside the folder
// (".{name}.quorvia-anonymize-lock" in its parent), locked by the kernel for as long as the
// holder lives (a killed run holds nothing) and naming the holder's process and start. Taken
// again by the thread that holds it, it only counts. recover() and an in-place apply() take it
// themselves; a caller that scans before an in-place apply takes it first, so that no other run
// comes between.
class InPlaceLock {
public:
    // The folder's lock, or an error naming the run that holds it ("… is being anonymised in
    // place by another run (process 1234 (qrv-dev), started 2026-01-02 03:04:05 UTC)").
    [[nodiscard]] static Result<InPlaceLock> take(const std::filesystem::path& root);
    InPlaceLock(InPlaceLock&& other) noexcept;
    InPlaceLock& operator=(InPlaceLock&&) = delete;
    InPlaceLock(const InPlaceLock&) = delete;
    InPlaceLock& operator=(const InPlaceLock&) = delete;
    ~InPlaceLock();

private:
    InPlaceLock() = default;
    std::filesystem::path root_;  // canonical; empty once moved from
    std::filesystem::path path_;
    int fd_ = -1;   // -1 for a lock this thread already held
    int dir_ = -1;  // the folder the lock file lies in, held so that it is made and removed there
};

// Completes or rolls back an in-place run on `root` that was cut short (killed, or stopped by a
// full disk while it replaced the files), by the journal it left beside the folder; returns the
// sentences that say what was done (none when there was nothing to do). The scan and apply call it
// before anything else.
Result<std::vector<std::string>> recover(const std::filesystem::path& root);

// Writes the de-identified files and returns how many there are (copies, or files rewritten in
// place, counting those a cut-short run's journal knows as done and that are not rewritten again).
// Every file is named from its new identity (modality, series and instance numbers): a copy below
// the output folder in a folder of its series, a file rewritten in place in its own folder. All of them are first
// written as temporaries beside their destinations ("….tmp_anon") and take their places only when every one was
// written: a failure, a vanished or damaged source or a cancel (seen between files and within long sequences) writes
// nothing and changes nothing ("no copy was written", "no file was changed"). In place a journal beside the folder
// records the plan, so a killed run is completed or rolled back by the next one; the files a completed cut-short run
// de-identified (and unchanged since) are then not de-identified again by the next in-place run. Every file must lie
// inside `root` and every destination inside the output folder (or `root` in place), by canonical path; a file that
// does not is refused with "{} lies outside {}".
Result<std::size_t> apply(const std::vector<std::filesystem::path>& files, const std::filesystem::path& root,
                          const ApplyParams& params, progress::Progress& progress);

// The same for the files of a scan (its `files` as it listed them), with the UIDs and headers the
// scan read and the data sets it kept (each used only while its file's size and modification time
// are as they were), so that no file is read more than needed. A file found to hold a renewable UID
// the scan did not see (it changed since, or the UID lies past its pixel data, where the scan stops
// reading) has every file's UIDs collected again, as the call above does, and the run made anew.
Result<std::size_t> apply(const ScanResult& scan, const ApplyParams& params, progress::Progress& progress);

}  // namespace qrv::anonymize
