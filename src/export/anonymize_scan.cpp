// The anonymiser's walk over data sets and its scan of a folder: what each file holds that identifies.
#include "export/anonymize.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcspchrs.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "base/text_fold.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "export/anonymize_internal.hpp"
#include "export/anonymize_steps.hpp"
#include "export/file_copy_internal.hpp"
#include "study/loader.hpp"

namespace qrv::anonymize {

namespace fs = std::filesystem;

// Why a media directory (DICOMDIR) is left out.
constexpr std::string_view kMediaDirectory =
    "it is a media directory (DICOMDIR), whose records name the files by the names they had; it is neither "
    "copied nor rewritten, and it still holds the patients' names and IDs";

// How many files a note names before it gives the rest as a count.
constexpr std::size_t kNamedAtMost = 50;

// ---- walking data sets --------------------------------------------------------------------------

namespace {

// The children of an item (its elements) or of a sequence (its items), in order. Each is reached
// from the one before: the toolkit's getElement(i) and getItem(k) walk their lists from the start,
// which made every walk quadratic in the size of an item or a sequence.
template <class Child, class Container>
std::vector<Child*> children(Container& c) {
    std::vector<Child*> out;
    out.reserve(c.card());
    for (DcmObject* o = c.nextInContainer(nullptr); o != nullptr; o = c.nextInContainer(o))
        out.push_back(static_cast<Child*>(o));
    return out;
}

}  // namespace

void walk_stats(DcmItem& ds, std::unordered_set<std::string>& uids, std::size_t& private_count) {
    Poll poll;
    walk_stats_in(ds, uids, private_count, poll);
}

// ---- scan -----------------------------------------------------------------------------------------

namespace {

struct FileScan {
    // Why the file was not read ("" when it was), and whether it was read and is not DICOM.
    std::string unread;
    // The limit of this machine a read of the file met ("too many open files"): the file is
    // missing from the scan, which then fails rather than leave it out as unreadable.
    std::string limit;
    bool not_dicom = false;
    std::string modality;
    FileHead head;
    dicomfile::File kept;  // the whole data set, kept for the writer
    std::optional<journal::Done> stamp;
    std::vector<std::pair<std::size_t, std::string>> values;  // rule index, value text
    std::unordered_set<std::string> uids;
    std::size_t private_count = 0;
    // Why its pixel data cannot be what its header declares (the file ends first); "" when whole.
    std::string cut_short;
    // Its Burned In Annotation says YES: text in the pixels, which no rule of the headers removes.
    bool burned_in = false;
};

std::string value_text(DcmItem& ds, const DcmTagKey& tag, bool& present) {
    DcmElement* el = nullptr;
    present = ds.findAndGetElement(tag, el, OFFalse).good() && el != nullptr;
    if (!present || !el->isLeaf() || el->ident() == EVR_SQ || el->ident() == EVR_pixelSQ) return {};
    return std::string(text::trim(raw_text(*el)));
}

// The system's reason for an errno, starting in lower case.
std::string reason_of(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

// Why a listed file cannot be read: it vanished, it is unreadable (with the system's reason), or
// nothing when it opens.
std::optional<std::string> open_refusal(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::nullopt;
    }
    const int err = errno;
    if (err == ENOENT) return std::string("it vanished before it was read");
    return fmt::format("it is unreadable ({})", reason_of(err));
}

// The limit of this machine that an open of the file meets now ("" when none does).
std::string limit_on_open(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return {};
    }
    const int err = errno;
    return fsio::machine_limit(err) ? reason_of(err) : std::string();
}

// Whether a file begins as a Part-10 file does (128 bytes, then "DICM").
bool has_dicom_header(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    char head[132];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof head) && std::memcmp(head + 128, "DICM", 4) == 0;
}

// Why a file that begins as a Part-10 file could not be read: the reader's own sentence (a limit
// it passes, a damage it names), or, where the toolkit only reports its stream's state, that the
// file is damaged and ends inside its elements.
std::string damaged_text(const fs::path& p, const Error& e) {
    const std::string chain = e.chain();
    // The reader's check of the file's structure names the damage (a cut, a length past the end).
    if (chain.find("the file is truncated at byte") != std::string::npos ||
        chain.find("the file is damaged") != std::string::npos)
        return fmt::format("it is damaged: {}", e.root());
    const bool stream_state = chain.find("I/O suspension or premature end of stream") != std::string::npos ||
                              chain.find("Invalid stream") != std::string::npos;
    if (!stream_state) return fmt::format("it could not be read as DICOM ({})", chain);
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    return ec ? std::string(
                    "it is damaged: it ends inside its elements (cut short, or a length that runs past "
                    "its end)")
              : fmt::format(
                    "it is damaged: its {} bytes end inside its elements (cut short, or a length that runs "
                    "past its end)",
                    size);
}

// Why a whole read of a file refuses what a read of its header passed (pixel data longer than its
// image needs, a deflated data set that inflates past its bound): the reader's damage as
// damaged_text names it, any other refusal as a reason the file cannot be copied.
std::string refused_text(const fs::path& p, const Error& e) {
    std::string text = damaged_text(p, e);
    if (text.starts_with("it is damaged")) return text;
    return fmt::format("it cannot be copied: {}", e.root());
}

// The regular files below the root whose real location is inside it, and the sentences that name
// the folders whose files could not be listed and the entries never opened (special files, links
// that lead nowhere).
struct Listing {
    std::vector<fs::path> files;
    std::size_t outside = 0;
    std::vector<std::string> locked;
    std::vector<std::pair<std::string, std::string>> limited;  // folders a machine limit kept unlisted, and it
};

Listing list_inside(const fs::path& root, const fs::path& canon_root) {
    Listing out;
    auto entries = dirwalk::walk(root);
    if (!entries) {
        if (const std::string limit = fsio::machine_limit_in(entries.error()); !limit.empty())
            out.limited.emplace_back("the folder", limit);
        return out;
    }
    for (auto& e : *entries) {
        if (e.type == dirwalk::FileType::Directory) {
            // The walk passes over folders it cannot list; they are named, not lost unseen.
            if (DIR* d = ::opendir(e.path.c_str())) {
                ::closedir(d);
            } else {
                const int err = errno;
                const std::string rel = text::lossy_utf8(e.path.lexically_relative(root));
                if (fsio::machine_limit(err)) out.limited.emplace_back("folder " + rel, reason_of(err));
                out.locked.push_back(
                    fmt::format("folder {} could not be read ({}) - its files were left out", rel, reason_of(err)));
            }
            continue;
        }
        if (e.type != dirwalk::FileType::Regular) {
            // Special files and links that lead nowhere are never opened: named with what they are.
            if (auto why = dirwalk::not_read(e, root))
                out.locked.push_back(
                    fmt::format("{} was left out: it is {}", text::lossy_utf8(e.path.lexically_relative(root)), *why));
            continue;
        }
        std::error_code ec;
        const fs::path real = fs::canonical(e.path, ec);
        if (ec) continue;
        if (!file_copy::inside(real, canon_root)) {
            ++out.outside;
            continue;
        }
        out.files.push_back(std::move(e.path));
    }
    return out;
}

}  // namespace

namespace {

// The memory the kept data sets may take, shared by the scan's workers.
struct KeepBudget {
    std::size_t limit = 0;
    std::atomic<std::size_t> used{0};
    bool take(std::size_t n) {
        for (std::size_t u = used.load(); u <= limit && n <= limit - u;)
            if (used.compare_exchange_weak(u, u + n)) return true;
        return false;
    }
    void give(std::size_t n) { used -= n; }
};

// What the toolkit takes in memory for an item and its few elements, beyond their values.
constexpr std::size_t kItemBytes = 1024;

// The bytes a scan may keep: as asked, but at most an eighth of an address-space limit.
std::size_t keep_limit(std::size_t asked) {
    rlimit lim{};
    if (asked == 0 || ::getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return asked;
    return std::min(asked, static_cast<std::size_t>(lim.rlim_cur / 8));
}

}  // namespace

namespace {

// What one file holds for the scan (nothing when the scan was asked to stop): read whole and kept
// for the writer while the budget lasts (with `keep_bytes`), else read up to its pixel data.
std::optional<FileScan> scan_file(const fs::path& p, progress::Progress& progress, std::size_t keep_bytes,
                                  KeepBudget& budget, const std::vector<Rule>& table) {
    FileScan fsn;
    if (auto why = open_refusal(p)) {
        fsn.limit = limit_on_open(p);
        fsn.unread = std::move(*why);
        return fsn;
    }
    if (auto r = dicomfile::require_regular(p); !r) {
        fsn.limit = fsio::machine_limit_in(r.error());
        fsn.unread = fmt::format("it could not be read ({})", r.error().chain());
        return fsn;
    }
    // A file kept for the writer is read whole, while the budget lasts; any other only up to
    // its pixel data.
    std::optional<journal::Done> stamp;
    std::size_t reserved = 0;
    Result<dicomfile::File> file = fail("not read");
    if (keep_bytes > 0) {
        stamp = journal::stat_of(p);
        if (stamp && budget.take(stamp->size)) {
            reserved = stamp->size;
            file = dicomfile::open(p, std::nullopt, &progress);
            if (!file) {
                budget.give(reserved);
                reserved = 0;
            }
        }
    }
    if (!file && !progress.cancelled()) file = dicomfile::open(p, DCM_PixelData, &progress);
    if (progress.cancelled()) return std::nullopt;
    if (!file) {
        // A read that a limit of this machine stopped says nothing of the file.
        fsn.limit = fsio::machine_limit_in(file.error());
        if (fsn.limit.empty()) fsn.limit = limit_on_open(p);
        if (!fsn.limit.empty())
            fsn.unread = fmt::format("it could not be read ({})", fsn.limit);
        else if (has_dicom_header(p))
            fsn.unread = damaged_text(p, file.error());
        else if (!fs::exists(p))
            fsn.unread = "it vanished before it was read";
        else
            fsn.not_dicom = true;
        return fsn;
    }
    DcmDataset& ds = *(*file)->getDataset();
    // A media directory lists the files by their names, which the copies do not keep: it is
    // neither copied nor rewritten, and it still names the patients.
    {
        OFString media;
        if (((*file)->getMetaInfo() != nullptr &&
             (*file)->getMetaInfo()->findAndGetOFString(DCM_MediaStorageSOPClassUID, media).good() &&
             media == UID_MediaStorageDirectoryStorage) ||
            ds.tagExists(DCM_DirectoryRecordSequence)) {
            fsn.unread = std::string(kMediaDirectory);
            return fsn;
        }
    }
    if (auto why = loader::pixels_cut_short(p)) fsn.cut_short = std::move(*why);
    // A file read only up to its pixel data is judged as the copy's whole read will judge it,
    // so that what the copy would refuse is left out here, named with why (a slice cut short
    // in its pixels is named so already).
    if (reserved == 0 && fsn.cut_short.empty())
        if (auto whole = dicomfile::check_structure(p); !whole) {
            fsn.unread = refused_text(p, whole.error());
            return fsn;
        }
    Poll poll{&progress};
    walk_stats_in(ds, fsn.uids, fsn.private_count, poll);
    if (poll.stop) {
        budget.give(reserved);
        return std::nullopt;
    }
    fsn.head = head_of(ds);
    fsn.modality = fsn.head.modality.empty() ? "?" : fsn.head.modality;
    {
        bool present = false;
        fsn.burned_in = text::upper(value_text(ds, DCM_BurnedInAnnotation, present)) == "YES";
    }
    for (std::size_t r = 0; r < table.size(); ++r) {
        bool present = false;
        std::string v = value_text(ds, table[r].tag, present);
        if (present) fsn.values.emplace_back(r, std::move(v));
    }
    if (reserved > 0) {
        if (budget.take(poll.seen * kItemBytes)) {
            fsn.kept = std::move(*file);
            fsn.stamp = std::move(stamp);
        } else {
            budget.give(reserved);
        }
    }
    return fsn;
}

// One finding per rule that some file holds, in rule-table order, with its values and proposal.
std::vector<TagFinding> findings_of(const std::vector<Rule>& table, const std::vector<std::set<std::string>>& values,
                                    const std::vector<std::size_t>& file_counts, const std::string& alias) {
    std::vector<TagFinding> out;
    for (std::size_t r = 0; r < table.size(); ++r) {
        if (file_counts[r] == 0) continue;
        const Rule& rule = table[r];
        TagFinding f;
        f.tag = rule.tag;
        f.keyword = rule.keyword;
        f.vr = rule.vr;
        f.file_count = file_counts[r];
        f.value_count = values[r].size();
        f.values.assign(values[r].begin(), values[r].end());
        f.examples.assign(f.values.begin(),
                          f.values.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, f.values.size())));
        switch (rule.action) {
            case RuleAction::Alias: f.suggested = alias; break;
            case RuleAction::FixedDate: f.suggested = "20000101"; break;
            case RuleAction::FixedTime: f.suggested = "000000"; break;
            case RuleAction::Blank: break;
            case RuleAction::FixedText: f.suggested = rule.text; break;
            case RuleAction::Keep: f.suggested = f.examples.front(); break;
        }
        f.replacement = f.suggested;
        f.apply = rule.on_by_default;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace

Result<ScanResult> scan(const fs::path& root, progress::Progress& progress, const AliasKey& key,
                        std::size_t keep_bytes) {
    dcmtk_setup::ensure();
    progress.set("Scanning folder");
    const std::string shown = text::lossy_utf8(root);
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return fail("No files found in {}", shown);
    // An in-place run cut short is completed or rolled back before the folder is read.
    QRV_TRY(std::vector<std::string> recovered, recover(root));
    Listing listing = list_inside(root, canon_root);
    if (listing.files.empty() && !listing.limited.empty())
        return fail(ErrorKind::Io, "{} of {} could not be read ({}: a limit of this machine); nothing was made of it",
                    listing.limited.front().first, shown, listing.limited.front().second);
    if (listing.files.empty()) {
        if (!listing.locked.empty()) return fail("No files found in {}: {}", shown, fmt::join(listing.locked, "; "));
        return fail("No files found in {}", shown);
    }

    const auto table = rules();
    KeepBudget budget{keep_limit(keep_bytes)};
    progress::ItemCount read(progress, "Reading headers", listing.files.size(), 64);
    auto scans = par::map(listing.files, [&](const fs::path& p) -> std::optional<FileScan> {
        read.done();
        if (progress.cancelled()) return std::nullopt;  // asked to stop: no further file is read
        return scan_file(p, progress, keep_bytes, budget, table);
    });

    // A file whose read failed is read once more, alone: where many were read at once, a limit of
    // this machine (the open files) may have refused one in a way its reader did not name, and a
    // file taken for damaged or not DICOM then would be left out of a copy that passes for whole.
    for (std::size_t i = 0; i < scans.size() && !progress.cancelled(); ++i)
        if (scans[i] && (scans[i]->not_dicom || (!scans[i]->unread.empty() && scans[i]->unread != kMediaDirectory)))
            scans[i] = scan_file(listing.files[i], progress, keep_bytes, budget, table);

    ScanResult out;
    out.root = root;
    if (keep_bytes > 0) out.kept = std::make_shared<Kept>();
    std::size_t non_dicom = 0;
    std::vector<std::set<std::string>> values(table.size());
    std::vector<std::size_t> file_counts(table.size(), 0);
    std::unordered_set<std::string> uids;
    if (progress.cancelled()) return fail(ErrorKind::Cancelled, "the scan was cancelled");
    std::vector<std::string> unread;
    std::vector<std::string> non_dicom_names;
    std::vector<std::string> burned_in;  // below the root
    // Files a limit of this machine kept from being read are missing, not unreadable: a scan
    // without them would be taken for the whole folder, so none is made.
    {
        std::size_t limited = 0;
        std::string first, limit;
        for (std::size_t i = 0; i < scans.size(); ++i)
            if (scans[i] && !scans[i]->limit.empty() && limited++ == 0) {
                first = text::lossy_utf8(listing.files[i].lexically_relative(root));
                limit = scans[i]->limit;
            }
        if (limited == 0)
            for (const auto& l : listing.limited)
                if (limited++ == 0) {
                    first = l.first;
                    limit = l.second;
                }
        if (limited > 0)
            return fail(ErrorKind::Io,
                        "{} could not be read ({}: a limit of this machine, not a fault of the file){}; the scan "
                        "of {} is not whole, so nothing was made of it",
                        first, limit, limited > 1 ? fmt::format(", and {} more file(s) or folder(s)", limited - 1) : "",
                        shown);
    }
    for (std::size_t i = 0; i < scans.size(); ++i) {
        auto& s = scans[i];
        if (!s) continue;
        const std::string rel = text::lossy_utf8(listing.files[i].lexically_relative(root));
        if (s->not_dicom) {
            ++non_dicom;
            if (non_dicom_names.size() < kNamedAtMost) non_dicom_names.push_back(rel);
            continue;
        }
        if (!s->unread.empty()) {
            unread.push_back(fmt::format("{} was left out: {}", rel, s->unread));
            if (s->unread.starts_with("it is damaged") || s->unread.starts_with("it cannot be copied") ||
                s->unread == kMediaDirectory)
                out.unreadable.push_back(fmt::format("{} ({})", rel, s->unread));
            if (s->unread == kMediaDirectory) out.media.push_back(listing.files[i]);
            continue;
        }
        if (!s->cut_short.empty())
            unread.push_back(fmt::format("{} cannot be de-identified as it is: {}", rel, s->cut_short));
        if (s->burned_in) burned_in.push_back(rel);
        out.files.push_back(listing.files[i]);
        out.heads.push_back(std::move(s->head));
        if (out.kept) {
            out.kept->files.push_back(std::move(s->kept));
            out.kept->stamps.push_back(std::move(s->stamp));
        }
        ++out.modalities[s->modality];
        for (auto& [r, v] : s->values) {
            values[r].insert(std::move(v));
            ++file_counts[r];
        }
        uids.merge(s->uids);
        out.private_count += s->private_count;
    }
    if (out.files.empty()) {
        std::vector<std::string> why = listing.locked;
        why.insert(why.end(), unread.begin(), unread.end());
        if (!why.empty()) return fail("No DICOM files found in {}: {}", shown, fmt::join(why, "; "));
        return fail("No DICOM files found in {}", shown);
    }

    // Patient identifiers: the distinct IDs, else the distinct names (sets are already sorted).
    std::vector<std::string> ids;
    if (file_counts[1] > 0)
        ids.assign(values[1].begin(), values[1].end());
    else if (file_counts[0] > 0)
        ids.assign(values[0].begin(), values[0].end());
    const std::string alias = patient_alias(ids, key);

    if (non_dicom > 0)
        out.notes.push_back(fmt::format(
            "{} non-DICOM file(s) will be left untouched: {}{}", non_dicom, fmt::join(non_dicom_names, ", "),
            non_dicom > non_dicom_names.size() ? fmt::format(" and {} more", non_dicom - non_dicom_names.size())
                                               : std::string()));
    out.alias = alias;
    out.key = key;
    out.several_patients = ids.size() > 1;
    if (ids.size() > 1)
        out.notes.push_back(
            fmt::format("{} distinct patients in this folder - each receives an alias of its own, as a folder of "
                        "its own would give it, unless the PatientName/PatientID replacements are edited",
                        ids.size()));
    out.notes.insert(out.notes.begin(), recovered.begin(), recovered.end());
    if (auto j = journal::read(journal::path_for(canon_root)); j && *j && (*j)->state == journal::State::Finished) {
        std::size_t known = 0;
        for (const auto& d : (*j)->done)
            if (auto now = journal::stat_of(d.path); now && now->size == d.size && now->mtime_ns == d.mtime_ns) ++known;
        if (known > 0)
            out.notes.push_back(
                fmt::format("{} file(s) were de-identified in place by an earlier run (as its journal "
                            "records) and are not de-identified again in place",
                            known));
    }
    if (!burned_in.empty()) {
        out.burned_in = fmt::format(
            "{} image file(s) say Burned In Annotation YES: text burned into their pixels (a name, an ID, a "
            "date) is not removed by de-identifying the headers, and the copies are marked de-identified all the "
            "same: {}{}",
            burned_in.size(),
            fmt::join(burned_in.begin(),
                      burned_in.begin() + static_cast<std::ptrdiff_t>(std::min(burned_in.size(), kNamedAtMost)), ", "),
            burned_in.size() > kNamedAtMost ? fmt::format(" and {} more", burned_in.size() - kNamedAtMost)
                                            : std::string());
        out.notes.push_back(out.burned_in);
    }
    for (auto& l : listing.locked) out.notes.push_back(std::move(l));
    for (auto& u : unread) out.notes.push_back(std::move(u));
    if (listing.outside > 0)
        out.notes.push_back(fmt::format("{} file(s) reached through links that lead outside the folder were left out",
                                        listing.outside));

    out.findings = findings_of(table, values, file_counts, alias);
    out.uid_count = uids.size();
    out.uids.assign(uids.begin(), uids.end());
    std::sort(out.uids.begin(), out.uids.end());
    progress.report("done", 1.0f);
    return out;
}

std::vector<Replacement> rows_of(const ScanResult& scan) {
    std::vector<Replacement> rows;
    for (const auto& f : scan.findings)
        if (f.apply) rows.push_back({f.tag, f.vr, std::string(text::trim(f.replacement))});
    return rows;
}

// ---- shared with the other steps ------------------------------------------------------------

std::string clean_uid(std::string_view v) {
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    return std::string(text::trim(v));
}

// A UID the anonymiser renews: any but the standard's own (under 1.2.840.10008).
bool renewable(std::string_view uid) { return !uid.empty() && !uid.starts_with("1.2.840.10008"); }

std::vector<std::string> split_values(const std::string& s) {
    std::vector<std::string> out;
    std::size_t b = 0;
    for (;;) {
        std::size_t e = s.find('\\', b);
        out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
        if (e == std::string::npos) break;
        b = e + 1;
    }
    return out;
}

std::string raw_text(DcmElement& el) {
    OFString v;
    if (el.getOFStringArray(v).bad()) return {};
    return std::string(v.c_str(), v.length());
}

std::vector<DcmElement*> elements_in(DcmItem& ds) { return children<DcmElement>(ds); }

std::vector<DcmItem*> items_in(DcmSequenceOfItems& sq) { return children<DcmItem>(sq); }

void walk_stats_in(DcmItem& ds, std::unordered_set<std::string>& uids, std::size_t& private_count, Poll& poll) {
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        if (el->getTag().getGroup() % 2 == 1) ++private_count;
        if (el->ident() == EVR_SQ) {
            for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
                if (poll.tick()) return;
                walk_stats_in(*it, uids, private_count, poll);
            }
        } else if (el->getTag().getEVR() == EVR_UI || el->ident() == EVR_UI) {
            for (const auto& v : split_values(raw_text(*el))) {
                std::string c = clean_uid(v);
                if (renewable(c)) uids.insert(std::move(c));
            }
        }
    }
}

FileHead head_of(DcmItem& ds) {
    return {elements::str_of(ds, DCM_Modality).value_or(""), elements::str_of(ds, DCM_SeriesInstanceUID).value_or(""),
            elements::i32_of(ds, DCM_SeriesNumber), elements::i32_of(ds, DCM_InstanceNumber)};
}

// Native pixel data longer than its image's rows × columns × samples × frames × bits need (the
// padding a whole read lets through) is cut to that length, rounded up to even: bytes past the
// image are never checked, so they are not copied into a de-identified file. Whether it was cut.
bool trim_pixel_padding(DcmDataset& ds, const std::string& ts) {
    if (DcmXfer(ts.c_str()).isEncapsulated()) return false;
    DcmElement* el = nullptr;
    if (ds.findAndGetElement(DCM_PixelData, el, OFFalse).bad() || el == nullptr) return false;
    const auto num = [&](const DcmTagKey& t, long fallback) {
        long v = fallback;
        if (auto text = elements::str_of(ds, t)) v = std::strtol(text->c_str(), nullptr, 10);
        Uint16 u = 0;
        if (ds.findAndGetUint16(t, u).good()) v = u;
        return v;
    };
    const long rows = num(DCM_Rows, 0), cols = num(DCM_Columns, 0), bits = num(DCM_BitsAllocated, 0);
    const long samples = std::max(1L, num(DCM_SamplesPerPixel, 1)), frames = std::max(1L, num(DCM_NumberOfFrames, 1));
    if (rows <= 0 || cols <= 0 || bits <= 0) return false;
    std::uint64_t need =
        (static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * static_cast<std::uint64_t>(samples) *
             static_cast<std::uint64_t>(frames) * static_cast<std::uint64_t>(bits) +
         7) /
        8;
    need += need % 2;
    if (el->getLength() <= need) return false;
    Uint8* data = nullptr;
    if (el->getUint8Array(data).bad() || data == nullptr) return false;
    const std::vector<Uint8> kept(data, data + need);
    return el->putUint8Array(kept.data(), static_cast<unsigned long>(need)).good();
}

}  // namespace qrv::anonymize
