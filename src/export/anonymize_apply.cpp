// The anonymiser's runs: the plan of a run, its temporaries, and the commit of copies or of a rewrite in place.
#include "export/anonymize.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

Result<std::vector<std::string>> recover(const fs::path& root) {
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(root)));
    const fs::path jpath = journal::path_for(canon_root);
    {
        QRV_TRY(auto first, journal::read(jpath));
        if (!first) return std::vector<std::string>{};
    }
    // A journal is only acted on under the folder's lock: a run that is writing it is left alone.
    QRV_TRY(const InPlaceLock lock, InPlaceLock::take(canon_root));
    QRV_TRY(auto j, journal::read(jpath));
    if (!j) return std::vector<std::string>{};
    switch (j->state) {
        case journal::State::Prepare:
            if (auto st = journal::roll_back(jpath, *j); !st)
                return std::unexpected(std::move(st.error()).context("roll back the cut-short anonymisation"));
            return std::vector<std::string>{
                "an in-place anonymisation of this folder was cut short before it changed any file: its "
                "temporary files were removed and every file is as it was"};
        case journal::State::Commit: {
            const std::size_t n = j->entries.size();
            if (auto st = journal::finish_commit(jpath, *j, canon_root); !st)
                return std::unexpected(std::move(st.error()));
            return std::vector<std::string>{
                fmt::format("an in-place anonymisation of this folder was cut short while it replaced the files: "
                            "it was completed ({} file(s) de-identified, once)",
                            n)};
        }
        case journal::State::Finished: return std::vector<std::string>{};
    }
    return std::vector<std::string>{};
}

namespace {

// The folders a run made, removed again (those left empty, the deepest first) unless it wrote
// its copies: a run that fails or is cancelled leaves no trace.
struct MadeFolders {
    std::vector<fs::path> made;
    bool keep = false;
    MadeFolders() = default;
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;
    ~MadeFolders() {
        if (keep) return;
        std::sort(made.begin(), made.end(), [](const fs::path& a, const fs::path& b) {
            return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
        });
        for (const auto& d : made) {
            std::error_code ec;
            fs::remove(d, ec);  // a folder that is not empty stays
        }
    }
    // Makes the folder and those above it that are missing, noting each one made.
    void create(const fs::path& dir, std::error_code& ec) {
        std::vector<fs::path> missing;
        for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
            std::error_code e2;
            if (fs::exists(fs::symlink_status(p, e2))) break;
            missing.push_back(p);
            if (p == p.parent_path()) break;
        }
        fs::create_directories(dir, ec);
        if (!ec) made.insert(made.end(), missing.begin(), missing.end());
    }
};

// The names of a folder's entries (links and folders among them), or nothing when it cannot be
// listed.
std::optional<std::unordered_set<std::string>> names_in(const fs::path& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::nullopt;
    std::unordered_set<std::string> names;
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace(n);
    }
    const bool whole = errno == 0;
    ::closedir(d);
    if (!whole) return std::nullopt;
    return names;
}

// The data sets an apply took from its scan, by file.
struct Taken {
    std::vector<dicomfile::File> files;
    std::vector<std::optional<journal::Done>> stamps;
};

// A file of a run: the source as listed, below the root and canonical, and its place in the list.
struct Job {
    fs::path source;    // as listed
    fs::path relative;  // below root
    fs::path real;      // canonical
    std::size_t index;  // in `files`
};

Status cancelled() { return fail(ErrorKind::Cancelled, "the anonymisation was cancelled"); }

// The run of apply, step by step; with `scanned` (whose files and root are the ones given) its UIDs
// and headers stand for a header pass, and the data sets in `from_scan` for reading their files
// again.
class Run {
public:
    const std::vector<fs::path>& files;
    const fs::path& root;
    const ApplyParams& params;
    progress::Progress& progress;
    const ScanResult* scanned;
    Taken* from_scan;

    fs::path canon_root;
    struct stat root_id{};  // the folder the run began on, as its canonical path named it then
    bool in_place = false;
    fs::path jpath, rpath;  // the journal and the record beside the folder
    // The folder's lock, held to the end of the run.
    std::optional<InPlaceLock> lock;
    // The files known as de-identified, in the order their journals name them (by canonical path,
    // one spelling each), and where each is in that list.
    std::vector<journal::Done> finished;
    std::unordered_map<std::string, std::size_t> finished_at;
    std::size_t recorded = 0;  // files known from a whole earlier run's record
    std::vector<Job> jobs;
    std::size_t already = 0;  // files a journal knows as de-identified, unchanged since
    std::vector<FileHead> heads;  // one per job
    UidMap map;
    fs::path canon_out;
    std::string shown_out;
    std::vector<fs::path> dests;  // one per job
    MadeFolders folders_made;
    // Copies: each destination's folder, held open once made, and its descriptor by job; the
    // temporaries are made and renamed beneath it.
    std::map<fs::path, dirwalk::Fd> held_dirs;
    std::vector<int> dest_dirs;
    journal::FileSystems file_systems;
    journal::Journal plan;
    std::vector<fs::path> temps;  // one per job
    std::optional<progress::ItemCount> started;
    std::vector<std::uint8_t> written;  // the temporaries on the disk, by job
    std::atomic<bool> unseen{false};    // a file holds a renewable UID the scan did not see
    std::atomic<std::size_t> kept_private{0};
    std::mutex trimmed_lock;
    std::vector<std::string> trimmed;  // the written files whose pixel padding was cut

    Run(const std::vector<fs::path>& files, const fs::path& root, const ApplyParams& params,
        progress::Progress& progress, const ScanResult* scanned, Taken* from_scan)
        : files(files), root(root), params(params), progress(progress), scanned(scanned), from_scan(from_scan) {}

    Result<std::size_t> go();

private:
    bool know(journal::Done&& d) {
        if (!finished_at.try_emplace(d.path.native(), finished.size()).second) return false;
        finished.push_back(std::move(d));
        return true;
    }
    Status open();
    Status same_root() const;
    Status list_jobs();
    Status collect_uids();
    Status name_files();
    Status make_folders();
    // Whether the run must be made anew (a file holds a UID the scan did not see).
    Result<bool> write_all();
    Status write_one(std::size_t i);
    Status commit_in_place();
    Status commit_copies();
};

Status Run::open() {
    dcmtk_setup::ensure();
    std::error_code ec;
    canon_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(root)));
    in_place = !params.out_folder;
    if (::lstat(canon_root.c_str(), &root_id) != 0)
        return fail(ErrorKind::Io, "open {}: {}", text::lossy_utf8(root), std::strerror(errno));
    // In place, a run cut short is completed or rolled back first; the files its journal knows as
    // de-identified (and unchanged since) are not de-identified again.
    jpath = journal::path_for(canon_root);
    rpath = journal::record_for(canon_root);
    // The folder's lock, in place and for copies alike: a copy taken while another run rewrites the
    // folder would mix files of before and after, so it is refused naming that run.
    auto taken = InPlaceLock::take(canon_root);
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock.emplace(std::move(*taken));
    if (in_place) {
        fsio::step("recovery", canon_root);
        QRV_CHECK(same_root());
        if (auto r = recover(root); !r) return std::unexpected(std::move(r.error()));
        QRV_TRY(auto j, journal::read(jpath));
        if (!j || j->state == journal::State::Finished) journal::remove_stale_stages(canon_root);
        if (j && j->state == journal::State::Finished)
            for (auto& d : j->done) know(std::move(d));
        if (!params.again) {
            QRV_TRY(auto rec, journal::read(rpath));
            if (rec)
                for (auto& d : rec->done)
                    if (know(std::move(d))) ++recorded;
        }
    }
    return {};
}

// In place every name the run writes or removes lies below the folder's path: that path must still
// lead to the very folder the run began on, not to a link or to another folder put in its place
// (whose files would be removed as the sources, or written over, while the run's own stay behind).
Status Run::same_root() const {
    struct stat now{};
    if (::lstat(canon_root.c_str(), &now) != 0 || !S_ISDIR(now.st_mode) || now.st_dev != root_id.st_dev ||
        now.st_ino != root_id.st_ino)
        return fail(ErrorKind::InvalidArgument,
                    "{} was replaced during the run (by a link or by another folder); no file was changed",
                    text::lossy_utf8(root));
    return {};
}

// Every source must really lie inside the scanned folder; in place, one file is rewritten once
// however many links lead to it.
Status Run::list_jobs() {
    std::unordered_set<std::string> seen;  // canonical, so one file is one spelling
    for (std::size_t k = 0; k < files.size(); ++k) {
        const fs::path& f = files[k];
        std::error_code ec;
        const fs::path real = fs::canonical(f, ec);
        if (ec)
            return std::unexpected(Error(ec.message())
                                       .context("open {}", text::lossy_utf8(f))
                                       .context(in_place ? "no file was changed" : "no copy was written"));
        if (!file_copy::inside(real, canon_root))
            return fail("{} lies outside {}", text::lossy_utf8(f), text::lossy_utf8(root));
        fs::path rel = f.lexically_relative(root);
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") rel = real.lexically_relative(canon_root);
        if (in_place && !seen.insert(real.native()).second) continue;
        if (auto at = finished_at.find(real.native()); at != finished_at.end()) {
            const journal::Done& d = finished[at->second];
            const auto now = journal::stat_of(real);
            if (now && now->size == d.size && now->mtime_ns == d.mtime_ns) {
                ++already;
                continue;
            }
        }
        jobs.push_back({f, std::move(rel), real, k});
    }
    // A folder a whole earlier run left de-identified is not de-identified again unless asked.
    if (in_place && jobs.empty() && already > 0 && recorded > 0)
        return fail(
            "{} was anonymised in place by an earlier run ({} file(s), none changed since; its record is "
            "{}); this run changed nothing (ask for it to be done again to de-identify it anew)",
            text::lossy_utf8(root), already, text::lossy_utf8(rpath.filename()));
    return {};
}

Status Run::collect_uids() {
    // The UIDs to renew and what names a copy: the scan's, or from one header pass. Without
    // remapping, those that carry an identifier's digits are renewed all the same.
    const std::vector<std::string> runs =
        params.remap_uids ? std::vector<std::string>{} : digit_runs(params.uid_identifiers);
    const bool collect = params.remap_uids || !runs.empty();
    std::set<std::string> all;
    if (scanned != nullptr) {
        heads.reserve(jobs.size());
        for (const Job& j : jobs) heads.push_back(scanned->heads[j.index]);
        if (collect) all.insert(scanned->uids.begin(), scanned->uids.end());
    } else {
        struct Head {
            std::unordered_set<std::string> uids;
            FileHead head;
        };
        if (collect) progress.set("Collecting UIDs");
        auto read = par::map(jobs, [&](const Job& j) -> Result<Head> {
            if (progress.cancelled()) return fail(ErrorKind::Cancelled, "the anonymisation was cancelled");
            auto file = dicomfile::open(j.source, DCM_PixelData, &progress);
            if (!file)
                return std::unexpected(std::move(file.error()).context("re-open {}", text::lossy_utf8(j.source)));
            DcmDataset& ds = *(*file)->getDataset();
            Head h;
            std::size_t ignored = 0;
            Poll poll{&progress};
            if (collect) walk_stats_in(ds, h.uids, ignored, poll);
            if (poll.stop) return fail(ErrorKind::Cancelled, "the anonymisation was cancelled");
            h.head = head_of(ds);
            return h;
        });
        heads.reserve(jobs.size());
        for (auto& h : read) {
            if (!h)
                return std::unexpected(
                    std::move(h.error()).context(in_place ? "no file was changed" : "no copy was written"));
            all.insert(h->uids.begin(), h->uids.end());
            heads.push_back(std::move(h->head));
        }
    }

    if (collect) {
        const AliasKey key = params.uid_key.value_or(AliasKey{});
        const std::uint64_t seed = params.uid_key ? 0 : params.uid_seed.value_or(seed_now());
        std::unordered_set<std::string> handed;
        for (const auto& u : all) {
            if (!params.remap_uids && !holds_run(u, runs)) continue;
            for (std::uint64_t n = 0;; ++n) {
                std::string c = derive_uid(key, seed, u, n);
                if (handed.insert(c).second) {
                    map.emplace(u, std::move(c));
                    break;
                }
            }
        }
    }
    return {};
}

Status Run::name_files() {
    // A file is named from its new identity (modality, series and instance numbers), never from
    // the source's folder and file names, which may carry names, IDs and old UIDs: copies below the
    // output folder, rewritten files below the folder itself.
    canon_out = canon_root;
    std::error_code ec;
    if (!in_place) {
        folders_made.create(*params.out_folder, ec);
        if (ec)
            return std::unexpected(
                Error(ec.message()).context("create output folder {}", text::lossy_utf8(*params.out_folder)));
        // Taken as given, not resolved: a folder reached through a held descriptor
        // ("/proc/self/fd/N/…") is written beneath that descriptor, whatever its name leads to.
        canon_out = fs::absolute(*params.out_folder, ec).lexically_normal();
        if (!ec && !fs::is_directory(canon_out, ec)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec)
            return std::unexpected(
                Error(ec.message()).context("create output folder {}", text::lossy_utf8(*params.out_folder)));
    }
    shown_out = text::lossy_utf8(in_place ? root : *params.out_folder);
    std::unordered_set<std::string> sources;
    for (const auto& j : jobs) sources.insert(j.real.native());
    // In place a name is free unless another file of the run takes it or a file that is not
    // rewritten (and so would be lost) already has it: each folder's names are listed once rather
    // than looked up one by one.
    std::unordered_map<std::string, std::optional<std::unordered_set<std::string>>> listed;
    const auto exists = [&](const fs::path& p) {
        auto [at, fresh] = listed.try_emplace(p.parent_path().native());
        if (fresh) at->second = names_in(p.parent_path());
        if (at->second) return at->second->contains(p.filename().native());
        std::error_code e2;
        return fs::exists(fs::symlink_status(p, e2));
    };
    auto free_name = [&](std::unordered_set<std::string>& taken, const fs::path& name) {
        if (!taken.insert(name.lexically_normal().native()).second) return false;
        if (!in_place) return true;
        const fs::path p = (canon_out / name).lexically_normal();
        return sources.contains(p.native()) || !exists(p);
    };
    // In place a folder named after the patient (the names and IDs the scan found, and the
    // caller's words) is renamed without them, as its files are.
    std::vector<std::string> folder_keys;
    if (in_place) {
        std::vector<std::string> values = params.words;
        if (scanned)
            for (const auto& f : scanned->findings)
                if (f.keyword == "PatientName" || f.keyword == "PatientID" || f.keyword == "OtherPatientIDs")
                    values.insert(values.end(), f.values.begin(), f.values.end());
        for (auto& v : values) v = TextCodec().decode(v, true).first;
        folder_keys = keys_of(identity_words(values));
    }
    const auto given_name = [&](std::size_t k) -> Result<fs::path> {
        fs::path name = k < params.names.size() ? params.names[k].lexically_normal() : fs::path();
        if (name.empty() || name.is_absolute() || *name.begin() == ".." || !name.has_filename())
            return fail("no name below {} is given for {}", shown_out, text::lossy_utf8(files[k]));
        return name;
    };
    // Each folder renamed so is given a name no other folder has (the first free of "redacted",
    // "redacted_2", …): the folders of two patients never merge into one. A folder whose name
    // stays keeps it, and a renamed one takes no name a folder there has already.
    std::map<fs::path, fs::path> renamed_to;  // folder below the root → its new path below it
    std::set<fs::path> taken_folders;         // the new paths given
    const auto scrubbed = [&](const std::string& was) {
        std::string now = scrub_keys(was, folder_keys);
        if (now != was) {
            const auto separator = [](char c) { return c == '_' || c == '-' || c == ' ' || c == '.' || c == ','; };
            while (!now.empty() && separator(now.front())) now.erase(now.begin());
            while (!now.empty() && separator(now.back())) now.pop_back();
            if (now.empty()) now = "redacted";
        }
        return now;
    };
    if (in_place && !folder_keys.empty())
        for (const auto& j : jobs) {
            fs::path at;
            for (const auto& part : j.real.parent_path().lexically_relative(canon_root)) {
                at /= part;
                if (part != "." && scrubbed(part.native()) == part.native()) taken_folders.insert(at);
            }
        }
    const auto unnamed = [&](const fs::path& folder) {
        if (folder_keys.empty()) return folder;
        fs::path was, out;
        for (const auto& part : folder) {
            was /= part;
            if (const auto known = renamed_to.find(was); known != renamed_to.end()) {
                out = known->second;
                continue;
            }
            const std::string now = scrubbed(part.native());
            fs::path to = out / now;
            if (now != part.native()) {
                std::error_code e2;
                for (std::size_t k = 2;
                     taken_folders.contains(to) || fs::exists(fs::symlink_status(canon_root / to, e2)); ++k)
                    to = out / fmt::format("{}_{}", now, k);
            }
            taken_folders.insert(to);
            renamed_to.emplace(was, to);
            out = std::move(to);
        }
        return out;
    };
    {
        std::map<std::string, std::string> folder_of;  // source series → folder
        std::set<std::string> folders;
        std::unordered_set<std::string> taken;  // names below the output folder, lexically normal
        std::unordered_map<std::string, std::size_t> next_suffix;  // folder/stem → the next "_k" to try
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (!in_place && !params.names.empty()) {
                QRV_TRY(fs::path name, given_name(jobs[i].index));
                if (!free_name(taken, name)) return fail("two copies are to be named {}", text::lossy_utf8(name));
                dests.push_back((canon_out / name).lexically_normal());
                continue;
            }
            const FileHead& h = heads[i];
            std::string mod;
            for (char c : h.modality)
                if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) mod += c;
            if (mod.empty()) mod = "OT";
            auto [f, fresh] = folder_of.try_emplace(h.series);
            if (fresh) {
                const std::string base = fmt::format("{}_{}", mod, h.series_number.value_or(0));
                std::string name = base;
                for (std::size_t k = 2; !folders.insert(name).second; ++k) name = fmt::format("{}_{}", base, k);
                f->second = name;
            }
            // In place a file keeps its folder and takes the name a copy would have, its series
            // number in it.
            const fs::path folder =
                in_place ? unnamed(jobs[i].real.parent_path().lexically_relative(canon_root)) : fs::path(f->second);
            const std::string series =
                in_place ? fmt::format("{}_{}_", mod, h.series_number.value_or(0)) : fmt::format("{}_", mod);
            const std::string stem = h.instance_number ? fmt::format("{}{:04}", series, *h.instance_number)
                                                       : series.substr(0, series.size() - 1);
            // A taken name is followed by "_2", "_3", …, counted on from the last one given for the
            // stem, so that many files of one series and instance number are named in linear time.
            fs::path name = folder / (stem + ".dcm");
            if (!free_name(taken, name)) {
                std::size_t& k = next_suffix[(folder / stem).native()];
                if (k < 2) k = 2;
                do name = folder / fmt::format("{}_{}.dcm", stem, k++);
                while (!free_name(taken, name));
            }
            dests.push_back((canon_out / name).lexically_normal());
        }
    }
    return {};
}

// Whether every folder from `top` (not itself) down to `dir` below it is a folder, none a link.
bool folders_below(const fs::path& top, const fs::path& dir) {
    const fs::path rel = dir.lexically_relative(top);
    if (rel.empty() || *rel.begin() == "..") return false;
    fs::path at = top;
    for (const auto& part : rel) {
        if (part == ".") continue;
        at /= part;
        struct stat st{};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

Status Run::make_folders() {
    // The folders, made before anything is written; a link among them must not carry a file
    // elsewhere, nor a folder put in place of the one rewritten in place get any.
    if (in_place) QRV_CHECK(same_root());
    {
        std::map<fs::path, fs::path> real_parent;
        for (auto& dest : dests) {
            auto [f, fresh] = real_parent.try_emplace(dest.parent_path());
            if (fresh) {
                std::error_code e2;
                folders_made.create(dest.parent_path(), e2);
                if (e2)
                    return std::unexpected(
                        Error(e2.message()).context("create {}", text::lossy_utf8(dest.parent_path())));
                if (in_place) {
                    f->second = fs::canonical(dest.parent_path(), e2);
                    if (e2 || !file_copy::inside(f->second, canon_out))
                        return fail("{} lies outside {}", text::lossy_utf8(dest), shown_out);
                } else {
                    if (!folders_below(canon_out, dest.parent_path()))
                        return fail("{} lies outside {}", text::lossy_utf8(dest), shown_out);
                    f->second = dest.parent_path();
                }
                if (in_place)
                    if (const int err = file_systems.hold(f->second))
                        return fail(ErrorKind::Io, "open {}: {}", text::lossy_utf8(f->second), std::strerror(err));
            }
            dest = f->second / dest.filename();
            std::error_code e2;
            if (fs::is_symlink(dest, e2))
                return fail("{} is a link; it is not written through", text::lossy_utf8(dest));
        }
    }
    if (in_place) return {};
    dest_dirs.assign(dests.size(), -1);
    for (std::size_t i = 0; i < dests.size(); ++i) {
        const fs::path dir = dests[i].parent_path();
        auto [at, fresh] = held_dirs.try_emplace(dir);
        if (fresh) {
            const fs::path rel = dir.lexically_relative(canon_out);
            QRV_TRY(at->second, dirwalk::open_folder_below(canon_out, rel == "." ? fs::path() : rel));
        }
        dest_dirs[i] = at->second.get();
    }
    return {};
}

Result<bool> Run::write_all() {
    // Every file is first written to a temporary beside its destination; the destinations are
    // taken only when all of them were written, so a full disk, a damaged or vanished source or a
    // cancel leaves every file as it was and writes no copy. In place the journal beside the
    // folder holds the plan meanwhile, so that even a killed run is completed or rolled back.
    if (in_place) QRV_CHECK(same_root());
    temps.resize(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        temps[i] = file_copy::temp_beside(dests[i], "tmp_anon");
        plan.entries.push_back({jobs[i].real, temps[i], dests[i]});
    }
    if (in_place && !jobs.empty())
        if (auto st = journal::write(jpath, plan); !st)
            return std::unexpected(std::move(st.error()).context("no file was changed"));
    started.emplace(progress, "Anonymizing", jobs.size());
    written.assign(jobs.size(), 0);
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (params.report != nullptr) {
        params.report->embedding_uids.clear();
        if (!params.remap_uids)
            for (const auto& [old, renewed] : map) params.report->embedding_uids.push_back(old);
    }
    auto results = par::map(order, [&](std::size_t i) { return write_one(i); });
    // In place the journal is marked for commit only once every temporary is on the disk, so a
    // power cut cannot leave it pointing at a temporary the disk never held whole: all of them are
    // made durable together, by one sync of each file system they were written on.
    if (in_place && !jobs.empty() &&
        std::all_of(results.begin(), results.end(), [](const Status& r) { return r.has_value(); }))
        if (const auto bad = file_systems.sync())
            results[0] =
                fail(ErrorKind::Io, "write below {}: {}", text::lossy_utf8(bad->first), std::strerror(bad->second));
    const auto failed = std::find_if(results.begin(), results.end(), [](const Status& r) { return !r.has_value(); });
    if (failed != results.end()) {
        // Only the temporaries begun are removed, side by side, so that a cancel of many files is
        // answered within moments rather than after one removal per file in turn.
        par::for_each_index(temps.size(), [&](std::size_t i) {
            if (written[i] == 0) return;
            if (!in_place) {
                ::unlinkat(dest_dirs[i], temps[i].filename().c_str(), 0);
                return;
            }
            std::error_code e2;
            fs::remove(temps[i], e2);
        });
        if (in_place) {
            std::error_code e2;
            fs::remove(jpath, e2);
        }
        // A cancel is told as such, whatever else failed beside it.
        const auto stop =
            std::find_if(results.begin(), results.end(), [](const Status& r) { return !r && is_cancelled(r.error()); });
        // A file changed since the scan: every file's UIDs are collected again and the run made anew.
        if (unseen && stop == results.end()) {
            if (from_scan != nullptr) from_scan->files.clear();
            return true;
        }
        Error e = std::move(stop != results.end() ? stop->error() : failed->error());
        return std::unexpected(std::move(e).context(in_place ? "no file was changed" : "no copy was written"));
    }
    return false;
}

Status Run::write_one(std::size_t i) {
    const Job& j = jobs[i];
    if (progress.cancelled()) return cancelled();
    started->done();
    // The scan's data set while the file is as it was read; else the file, read again.
    dicomfile::File file;
    if (from_scan != nullptr && from_scan->files[j.index]) {
        const auto now = journal::stat_of(j.source);
        const auto& then = from_scan->stamps[j.index];
        if (now && then && then->path == j.source && now->size == then->size && now->mtime_ns == then->mtime_ns)
            file = std::move(from_scan->files[j.index]);
        else
            from_scan->files[j.index].reset();
    }
    if (!file) {
        auto opened = dicomfile::open(j.source, std::nullopt, &progress);
        if (!opened) return std::unexpected(std::move(opened.error()));
        file = std::move(*opened);
    }
    DcmFileFormat& ff = *file;
    const std::string ts = file_copy::transfer_syntax_of(ff);
    DcmDataset& ds = *ff.getDataset();
    Poll poll{&progress};
    bool unmapped = false;
    std::size_t private_kept = 0;
    transform_in(ds, params.remove_private, params.remap_uids || !map.empty(), map, poll,
                 scanned && params.remap_uids ? &unmapped : nullptr, &private_kept);
    kept_private += private_kept;
    if (unmapped) {
        unseen = true;
        return fail("{} holds a UID the scan did not see", text::lossy_utf8(j.source));
    }
    // Several patients in the folder: a row that keeps the folder's alias gives this file the
    // alias of its own patient (its ID, else its name, as the scan forms an alias).
    std::vector<Replacement> own_rows;
    if (scanned && scanned->several_patients) {
        std::string own;
        for (const DcmTagKey& t : {DCM_PatientID, DCM_PatientName})
            if (own.empty()) own = std::string(text::trim(elements::str_of(ds, t).value_or("")));
        own_rows = params.replacements;
        for (auto& r : own_rows)
            if ((r.tag == DCM_PatientName || r.tag == DCM_PatientID) && text::trim(r.text) == scanned->alias &&
                !own.empty())
                r.text = patient_alias({own}, scanned->key);
    }
    if (trim_pixel_padding(ds, ts)) {
        const std::lock_guard<std::mutex> hold(trimmed_lock);
        trimmed.push_back(text::lossy_utf8(dests[i].lexically_relative(canon_out)));
    }
    const std::vector<Replacement>& rows = own_rows.empty() ? params.replacements : own_rows;
    profile_with(ds, rows, params.words, poll);
    put_rows(ds, rows, poll);
    if (poll.stop) return cancelled();
    // A segmentation's equipment module needs a Device Serial Number: an emptied one takes
    // the profile's dummy, so the copy stays a valid object.
    if (elements::str_of(ds, DCM_SOPClassUID).value_or("") == UID_SegmentationStorage &&
        ds.tagExists(DCM_DeviceSerialNumber) && !elements::str_of(ds, DCM_DeviceSerialNumber))
        dicom_export::put_str(ds, DCM_DeviceSerialNumber, Vr::LO, "ANONYMIZED");
    if (params.mark_deidentified) {
        dicom_export::put_str(ds, DCM_PatientIdentityRemoved, Vr::CS, "YES");
        dicom_export::put_str(ds, DCM_DeidentificationMethod, Vr::LO, "quorvia anonymizer");
    }
    if (auto m = file_copy::rebuild_meta(ff, ts); !m)
        return std::unexpected(std::move(m.error()).context("rebuild file meta of {}", text::lossy_utf8(j.source)));
    if (progress.cancelled()) return cancelled();
    // In place the new file takes its source's permissions: a read-only file stays read-only.
    std::optional<unsigned> mode;
    if (in_place) {
        struct stat st{};
        if (::lstat(j.real.c_str(), &st) != 0)
            return fail(ErrorKind::Io, "open {}: {}", text::lossy_utf8(j.source), std::strerror(errno));
        mode = static_cast<unsigned>(st.st_mode & 0777);
    }
    written[i] = 1;  // a temporary cut short by a failure is removed too
    if (auto st = in_place ? file_copy::save_temp(ff, ts, temps[i], mode)
                           : file_copy::save_temp_in(ff, ts, dest_dirs[i], temps[i].filename(), temps[i]);
        !st)
        return st;
    // A cancel that came while the file was written still writes nothing.
    if (progress.cancelled()) return cancelled();
    return {};
}

Status Run::commit_in_place() {
    // The folder replaced since the temporaries were written: they lie in the folder the run began
    // on, wherever it is now, and nothing is renamed or removed where its path leads; the journal,
    // which names that path, goes, so that no later run completes it there.
    const auto replaced = [&] {
        Status st = same_root();
        if (!st) {
            std::error_code ec;
            fs::remove(jpath, ec);
        }
        return st;
    };
    if (!jobs.empty()) {
        QRV_CHECK(replaced());
        plan.state = journal::State::Commit;
        if (auto st = journal::write(jpath, plan); !st) {
            (void)journal::roll_back(jpath, plan);
            return std::unexpected(std::move(st.error()).context("no file was changed"));
        }
        fsio::step("commit", canon_root);
        QRV_CHECK(replaced());
        // The journal still says commit until the record is written and it is removed: a run
        // cut short in between is completed once more, which changes nothing.
        if (auto st = journal::finish_commit(jpath, plan, canon_root, false); !st)
            return std::unexpected(
                std::move(st.error())
                    .context("the files are being replaced; the next run of the anonymiser on {} completes it",
                             text::lossy_utf8(root)));
    }
    // The run is whole: a record of files a cut-short run finished is spent with it, and the
    // record of the whole run names every file it leaves de-identified (each file this run
    // wrote as the commit found it once renamed).
    if (params.record) {
        journal::Journal record;
        record.state = journal::State::Finished;
        const std::vector<std::uint8_t> unchanged = par::map_index(finished.size(), [&](std::size_t i) {
            const journal::Done& d = finished[i];
            const auto now = journal::stat_of(d.path);
            return static_cast<std::uint8_t>(now && now->size == d.size && now->mtime_ns == d.mtime_ns);
        });
        for (std::size_t i = 0; i < finished.size(); ++i)
            if (unchanged[i] != 0) record.done.push_back(finished[i]);
        record.done.insert(record.done.end(), plan.done.begin(), plan.done.end());
        if (auto st = journal::write(rpath, record); !st) {
            if (!jobs.empty()) (void)journal::write(jpath, plan);
            return std::unexpected(std::move(st.error()).context("the files were de-identified"));
        }
    }
    // A journal that cannot be removed is left saying finished, never commit: completed again,
    // it would remove files put under its sources' names since.
    if (auto gone = journal::remove(jpath); !gone && !jobs.empty())
        if (auto st = journal::write(jpath, plan); !st)
            return std::unexpected(std::move(st.error()).context("the files were de-identified"));
    return {};
}

Status Run::commit_copies() {
    fsio::step("commit", canon_out);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        if (::renameat(dest_dirs[i], temps[i].filename().c_str(), dest_dirs[i], dests[i].filename().c_str()) != 0) {
            const Error err =
                Error(std::strerror(errno), ErrorKind::Io).context("replace {}", text::lossy_utf8(dests[i]));
            // Renames within one folder need no space; should one fail all the same, say
            // exactly which copies were written and leave no temporary behind.
            for (std::size_t k = i + 1; k < jobs.size(); ++k) ::unlinkat(dest_dirs[k], temps[k].filename().c_str(), 0);
            std::string names;
            for (std::size_t k = 0; k < i; ++k)
                names += fmt::format("{}{}", k ? ", " : "", text::lossy_utf8(dests[k].lexically_relative(canon_out)));
            return std::unexpected(Error(err).context("{} of {} copies were written ({}); the others were not", i,
                                                      jobs.size(), i ? names : std::string("none")));
        }
    }
    return {};
}

Result<std::size_t> Run::go() {
    QRV_CHECK(open());
    QRV_CHECK(list_jobs());
    fsio::step("scan", canon_root);
    QRV_CHECK(collect_uids());
    QRV_CHECK(name_files());
    QRV_CHECK(make_folders());
    QRV_TRY(const bool anew, write_all());
    // A file changed since the scan: every file's UIDs are collected again and the run made anew.
    if (anew) return Run(files, root, params, progress, nullptr, nullptr).go();
    fsio::step("stage", in_place ? canon_root : canon_out);
    QRV_CHECK(in_place ? commit_in_place() : commit_copies());
    folders_made.keep = true;
    progress.report("done", 1.0f);
    if (params.report != nullptr) {
        params.report->private_kept = kept_private;
        std::sort(trimmed.begin(), trimmed.end());
        params.report->trimmed_pixels = std::move(trimmed);
    }
    return jobs.size() + already;
}

// The run of apply (see Run).
Result<std::size_t> apply_run(const std::vector<fs::path>& files, const fs::path& root, const ApplyParams& params,
                              progress::Progress& progress, const ScanResult* scanned, Taken* from_scan) {
    return Run(files, root, params, progress, scanned, from_scan).go();
}

}  // namespace

Result<std::size_t> apply(const std::vector<fs::path>& files, const fs::path& root, const ApplyParams& params,
                          progress::Progress& progress) {
    return apply_run(files, root, params, progress, nullptr, nullptr);
}

Result<std::size_t> apply(const ScanResult& scan, const ApplyParams& params, progress::Progress& progress) {
    if (scan.heads.size() != scan.files.size()) return apply(scan.files, scan.root, params, progress);
    Taken taken;
    if (scan.kept) {
        std::lock_guard lock(scan.kept->mutex);
        if (scan.kept->files.size() == scan.files.size() && scan.kept->stamps.size() == scan.files.size()) {
            taken.files = std::move(scan.kept->files);
            taken.stamps = std::move(scan.kept->stamps);
        }
        scan.kept->files.clear();
        scan.kept->stamps.clear();
    }
    auto done = apply_run(scan.files, scan.root, params, progress, &scan, taken.files.empty() ? nullptr : &taken);
    // In place every file a media directory names took a new name: the directory, which also
    // names the patients, is removed (the viewer and the loader read the folder without it).
    if (done && !params.out_folder)
        for (const auto& m : scan.media) {
            std::error_code ec;
            if (!fs::remove(m, ec) || ec) continue;
            if (params.report)
                params.report->removed_media.push_back(text::lossy_utf8(m.lexically_relative(scan.root)));
        }
    // The data sets a cancelled or failed run did not reach are freed side by side: one after
    // another, those of 20,000 small files take half a second, which a cancel would wait for.
    par::for_each_range(taken.files.size(), 64, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) taken.files[i].reset();
    });
    return done;
}

}  // namespace qrv::anonymize
