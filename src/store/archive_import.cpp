// Filing files into the archive, rebuilding a study's sidecars, and removing from the archive.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <fmt/format.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "store/archive.hpp"
#include "store/archive_internal.hpp"
#include "store/files_internal.hpp"
#include "study/loader.hpp"

namespace qrv::archive {

namespace fs = std::filesystem;

using detail::Header;

namespace {

// The elements read, with the VR the toolkit's dictionary gives them.
struct Wanted {
    DcmTagKey tag;
    char vr[3];
    std::string Header::* field;
};
const Wanted kWanted[] = {
    {DCM_StudyDate, "DA", &Header::date},           {DCM_SOPInstanceUID, "UI", &Header::sop},
    {DCM_Modality, "CS", &Header::modality},        {DCM_StudyDescription, "LO", &Header::description},
    {DCM_PatientName, "PN", &Header::patient_name}, {DCM_PatientID, "LO", &Header::patient_id},
    {DCM_StudyInstanceUID, "UI", &Header::study},
};

std::uint32_t number(const DcmTagKey& t) { return std::uint32_t{t.getGroup()} << 16 | t.getElement(); }

// A text value as loader::str_of gives it: a UID loses every blank (as the toolkit reads it),
// each value its trailing padding, the whole its surrounding white space.
std::string text_value(std::string_view raw, bool uid) {
    std::string s(raw);
    if (uid) std::erase(s, ' ');
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bs = s.find('\\', start);
        std::string_view v =
            std::string_view(s).substr(start, bs == std::string::npos ? std::string::npos : bs - start);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.remove_suffix(1);
        out += v;
        if (bs == std::string::npos) break;
        out += '\\';
        start = bs + 1;
    }
    return std::string(text::trim(out));
}

// Through the fast header reader; nothing when it does not take the file or the file holds one
// of the wanted elements in a form only the toolkit reads the same way.
}  // namespace

std::optional<Header> detail::header_fast(const fs::path& path) {
    auto file = dicomfile::read_fast(path, dicomfile::Extent::Header, 0);
    if (!file) return std::nullopt;
    std::uint32_t prev = 0;
    for (std::size_t i = 0; i < file->elements.size(); ++i) {
        if (i > 0 && file->elements[i].tag <= prev) return std::nullopt;
        prev = file->elements[i].tag;
    }
    Header h;
    h.dicom = true;
    for (const Wanted& w : kWanted) {
        const std::uint32_t t = number(w.tag);
        if (std::find(file->sequences.begin(), file->sequences.end(), t) != file->sequences.end()) return std::nullopt;
        const dicomfile::Element* e = file->find(t);
        if (e == nullptr) continue;
        if (!file->implicit_vr && (e->vr[0] != w.vr[0] || e->vr[1] != w.vr[1])) return std::nullopt;
        const auto bytes = file->value(*e);
        h.*w.field = text_value(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                w.vr[0] == 'U' && w.vr[1] == 'I');
    }
    return h;
}

Header detail::header_toolkit(const fs::path& path) {
    Header h;
    auto file = dicomfile::open(path, DCM_PixelData);
    if (!file) return h;
    DcmDataset& ds = *(*file)->getDataset();
    h.dicom = true;
    for (const Wanted& w : kWanted) h.*w.field = loader::str_of(ds, w.tag).value_or("");
    return h;
}

namespace {

Header header_of(const fs::path& path) {
    if (auto h = detail::header_fast(path)) return std::move(*h);
    return detail::header_toolkit(path);
}

// Whether two regular files hold the same bytes, compared a block at a time.
bool same_content(const fs::path& a, const fs::path& b) {
    const int fa = ::open(a.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int fb = ::open(b.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const auto done = [&](bool r) {
        if (fa >= 0) ::close(fa);
        if (fb >= 0) ::close(fb);
        return r;
    };
    struct stat sa{}, sb{};
    if (fa < 0 || fb < 0 || ::fstat(fa, &sa) != 0 || ::fstat(fb, &sb) != 0) return done(false);
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return done(false);
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (;;) {
        const ssize_t na = ::read(fa, ba.data(), ba.size());
        if (na < 0 && errno == EINTR) continue;
        if (na < 0) return done(false);
        if (na == 0) return done(true);
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(na)) {
            const ssize_t nb = ::read(fb, bb.data() + got, static_cast<std::size_t>(na) - got);
            if (nb < 0 && errno == EINTR) continue;
            if (nb <= 0) return done(false);
            got += static_cast<std::size_t>(nb);
        }
        if (std::memcmp(ba.data(), bb.data(), got) != 0) return done(false);
    }
}

// One copy this import makes.
struct Planned {
    std::size_t file;  // index into the file list
    fs::path target;
};

constexpr std::size_t kChunk = 25;

}  // namespace

std::string ImportSummary::describe() const {
    return fmt::format("{} file(s) filed under {} patient(s) / {} study(ies){}{}{}{}{}", filed, patients, studies,
                       differ > differ_not_filed
                           ? fmt::format(", {} file(s) differ from the archived copy (replaced by the new one)",
                                         differ - differ_not_filed)
                           : std::string(),
                       differ_not_filed ? fmt::format(", {} file(s) differ from another file of this import with "
                                                      "their SOP Instance UID (not filed)",
                                                      differ_not_filed)
                                        : std::string(),
                       already_there ? fmt::format(", {} already there", already_there) : std::string(),
                       not_dicom ? fmt::format(", {} not DICOM", not_dicom) : std::string(),
                       changed ? fmt::format(", {} changed while filing (left out)", changed) : std::string());
}

Result<ImportSummary> Archive::import(const fs::path& source, progress::Progress& progress) const {
    progress.set("Scanning the folder");
    dcmtk_setup::ensure();
    std::vector<fs::path> files;
    if (store_files::regular_size(source)) {
        files.push_back(source);
    } else if (auto found = dirwalk::files(source)) {
        files = std::move(*found);
    } else {
        // A source that cannot be listed at all (missing, not a folder) holds no DICOM files.
        return fail("No DICOM files found in {}", text::lossy_utf8(source));
    }
    return import_files(files, progress);
}

Result<ImportSummary> Archive::import_files(const std::vector<fs::path>& files, progress::Progress& progress) const {
    return import_files(files, progress, Opener());
}

namespace {

// Headers, read in parallel; the message shows the first file of each block of 25. A confined
// import reads each through its descriptor and notes which file it was (`identity`).
void read_headers(const std::vector<fs::path>& files, progress::Progress& progress, const Archive::Opener& open,
                  std::vector<Header>& headers, std::vector<std::pair<dev_t, ino_t>>& identity) {
    const std::size_t n = files.size();
    const std::size_t chunks = (n + kChunk - 1) / kChunk;
    par::for_each_index(chunks, [&](std::size_t c) {
        progress.set(fmt::format("Filing {}/{}", c * kChunk + 1, n));
        for (std::size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) {
            if (!open) {
                headers[i] = header_of(files[i]);
                continue;
            }
            auto fd = open(files[i]);
            struct stat st{};
            if (!fd || ::fstat(fd->get(), &st) != 0) continue;  // refused: counted as not DICOM
            identity[i] = {st.st_dev, st.st_ino};
            headers[i] = header_of(fd->proc_path());
        }
    });
}

// Where each file goes, and whether its content is there already.
struct Targets {
    std::vector<fs::path> target;
    std::vector<std::size_t> first_of;  // the first file of this import with the same target
    std::vector<char> exists, same;
};

// A later file of this import with the target of an earlier one is compared with that earlier
// file; a first one whose archived copy exists, with that copy. The comparisons run in parallel.
Targets targets_of(const fs::path& root, const std::vector<fs::path>& files, const std::vector<Header>& headers,
                   const Archive::Opener& open) {
    const std::size_t n = files.size();
    Targets t;
    std::vector<fs::path>& targets = t.target;
    std::vector<std::size_t>& first_of = t.first_of;
    targets.resize(n);
    first_of.resize(n);
    std::unordered_map<std::string, std::size_t> first_with_target;
    for (std::size_t i = 0; i < n; ++i) {
        first_of[i] = i;
        const Header& h = headers[i];
        if (!h.dicom || h.sop.empty() || h.study.empty()) continue;
        const std::string& key = !h.patient_id.empty() ? h.patient_id : h.patient_name;
        targets[i] = root / patient_folder(key) / sanitize(h.study) / (sanitize(h.sop) + ".dcm");
        first_of[i] = first_with_target.emplace(targets[i].native(), i).first->second;
    }
    std::vector<char>& exists = t.exists;
    std::vector<char>& same = t.same;
    exists.assign(n, 0);
    same.assign(n, 0);
    par::for_each_index(n, [&](std::size_t i) {
        if (targets[i].empty()) return;
        const bool repeat = first_of[i] != i;
        if (!repeat && !store_files::exists(targets[i])) return;
        exists[i] = 1;
        if (!open) {
            same[i] = same_content(files[i], repeat ? files[first_of[i]] : targets[i]) ? 1 : 0;
            return;
        }
        auto fd = open(files[i]);
        if (!fd) {
            same[i] = 1;  // unreadable now: nothing of it is filed
            return;
        }
        if (!repeat) {
            same[i] = same_content(fd->proc_path(), targets[i]) ? 1 : 0;
        } else if (auto earlier = open(files[first_of[i]])) {
            same[i] = same_content(fd->proc_path(), earlier->proc_path()) ? 1 : 0;
        }
    });
    return t;
}

// What the import does, decided in file order.
struct Decision {
    std::map<std::string, std::string> names_of_id;  // patient ID -> the name it is filed under
    std::set<std::pair<std::string, std::string>> other_names;
    std::vector<Planned> plan;
    std::vector<std::string> duplicate_warnings;
    std::set<fs::path> study_dirs;                  // of every file filed or already there
    std::map<fs::path, std::size_t> patient_cards;  // patient folder -> file whose identity fills the card
    std::set<fs::path> new_study_dirs;
};

// Decide, in file order, what is copied and what is already there.
Decision decide(const fs::path& root, const std::vector<fs::path>& files, const std::vector<Header>& headers,
                Targets& t, ImportSummary& summary) {
    Decision d;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Header& h = headers[i];
        if (!h.dicom || h.sop.empty() || h.study.empty()) {
            ++summary.not_dicom;
            continue;
        }
        const std::string& key = !h.patient_id.empty() ? h.patient_id : h.patient_name;
        const fs::path patient_dir = root / patient_folder(key);
        const fs::path study_dir = patient_dir / sanitize(h.study);
        fs::path target = t.target[i];
        d.study_dirs.insert(study_dir);
        if (!h.patient_id.empty()) {
            auto known = d.names_of_id.find(h.patient_id);
            if (known == d.names_of_id.end()) {
                const std::string carded = detail::lookup(read_sidecar(patient_dir / kPatientCard), "name");
                known = d.names_of_id.emplace(h.patient_id, carded.empty() ? h.patient_name : carded).first;
            }
            if (known->second != h.patient_name) d.other_names.emplace(h.patient_id, h.patient_name);
        }
        if (t.exists[i] && t.same[i]) {
            ++summary.already_there;
            continue;
        }
        if (t.first_of[i] != i) {
            // One SOP Instance UID, other content than an earlier file of this import: the earlier
            // one is what the archive holds, this one is told of and not filed.
            ++summary.differ;
            ++summary.differ_not_filed;
            d.duplicate_warnings.push_back(
                fmt::format("SOP Instance UID {}: {} differs from {} of this import and is not filed (the archive "
                            "keeps the first one)",
                            h.sop, text::lossy_utf8(files[i]), text::lossy_utf8(files[t.first_of[i]])));
            continue;
        }
        if (t.exists[i]) ++summary.differ;  // the new content replaces the archived copy
        d.new_study_dirs.insert(study_dir);
        d.patient_cards.emplace(patient_dir, i);
        d.plan.push_back({i, std::move(target)});
    }
    return d;
}

// Copies, in parallel; the first failure in file order is the one reported. The count of files
// copied.
Result<std::size_t> copy_planned(const std::vector<fs::path>& files, const std::vector<Planned>& plan,
                                 const Archive::Opener& open, const std::vector<std::pair<dev_t, ino_t>>& identity,
                                 ImportSummary& summary) {
    std::vector<std::optional<std::string>> errors(plan.size());
    std::vector<char> changed(plan.size(), 0);
    par::for_each_index(plan.size(), [&](std::size_t k) {
        const std::size_t i = plan[k].file;
        if (!open) {
            errors[k] = store_files::copy_whole(files[i], plan[k].target);
            return;
        }
        // The file copied is the one whose header was read, reached the same confined way.
        auto fd = open(files[i]);
        struct stat st{};
        if (!fd || ::fstat(fd->get(), &st) != 0 || std::pair{st.st_dev, st.st_ino} != identity[i]) {
            changed[k] = 1;
            return;
        }
        errors[k] = store_files::copy_whole(fd->proc_path(), plan[k].target);
    });
    std::size_t copied = 0;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        if (changed[k]) {
            ++summary.changed;
            continue;
        }
        if (errors[k])
            return std::unexpected(
                Error(*errors[k]).context("copy {} into the archive", text::lossy_utf8(files[plan[k].file])));
        ++copied;
    }
    return copied;
}

}  // namespace

Result<ImportSummary> Archive::import_files(const std::vector<fs::path>& files, progress::Progress& progress,
                                            const Opener& open) const {
    dcmtk_setup::ensure();
    const std::size_t n = files.size();
    std::vector<Header> headers(n);
    std::vector<std::pair<dev_t, ino_t>> identity(n);
    read_headers(files, progress, open, headers, identity);
    Targets targets = targets_of(root, files, headers, open);

    ImportSummary summary;
    Decision d = decide(root, files, headers, targets, summary);
    for (const auto& dir : d.new_study_dirs) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("create {}", text::lossy_utf8(dir)));
    }
    QRV_TRY(const std::size_t copied, copy_planned(files, d.plan, open, identity, summary));

    // The warnings that quote no patient's name come first.
    summary.warnings = std::move(d.duplicate_warnings);
    summary.naming_warnings = d.other_names.size();
    for (const auto& [id, name] : d.other_names)
        summary.warnings.push_back(
            fmt::format("patient ID {} is filed under the name '{}'; files of this import "
                        "name it '{}'",
                        id, d.names_of_id[id], name));

    // A card for each patient folder that received a file, from the files just filed: a re-import
    // that renames the patient renames the card too (the warning above names both names).
    for (const auto& [dir, i] : d.patient_cards) {
        const auto card = read_sidecar(dir / kPatientCard);
        if (detail::lookup(card, "name") == detail::one_line(headers[i].patient_name) &&
            detail::lookup(card, "id") == detail::one_line(headers[i].patient_id))
            continue;
        QRV_CHECK(write_patient_card(dir, headers[i].patient_name, headers[i].patient_id));
    }

    // Every study folder met is indexed again, also one whose files were all already there.
    progress.set("Updating the archive index");
    const std::vector<fs::path> to_index(d.study_dirs.begin(), d.study_dirs.end());
    par::for_each_index(to_index.size(), [&](std::size_t k) { (void)rebuild_sidecars(to_index[k]); });

    summary.filed = copied;
    summary.patients = d.patient_cards.size();
    summary.studies = d.study_dirs.size();
    progress.set("done");
    return summary;
}

Status Archive::rebuild_sidecars(const fs::path& study_dir) {
    dcmtk_setup::ensure();
    auto entries = store_files::list_dir(study_dir);
    if (!entries) {
        std::error_code ec;
        fs::directory_iterator probe(study_dir, ec);  // the system's reason
        return fail("{}", ec ? ec.message() : std::string("cannot list the folder"));
    }
    std::vector<fs::path> candidates;
    for (const auto& e : *entries)
        if (e.type == store_files::EntryType::Regular && !store_files::is_temp_name(e.name))
            candidates.push_back(study_dir / e.name);

    const auto reads = par::map(candidates, [](const fs::path& p) { return header_of(p); });

    std::uint64_t count = 0;
    std::set<std::string> modalities;
    const Header* identity = nullptr;
    for (const Header& r : reads) {
        if (!r.dicom) continue;
        ++count;
        if (!r.modality.empty()) modalities.insert(r.modality);
        if (identity == nullptr || identity->study.empty()) identity = &r;
    }
    if (count == 0) return {};

    std::string mods;
    for (const auto& m : modalities) {
        if (!mods.empty()) mods += ',';
        mods += m;
    }
    const std::string text = fmt::format("uid = {}\ndate = {}\ndescription = {}\nmodalities = {}\nfiles = {}\n",
                                         detail::one_line(identity->study), detail::one_line(identity->date),
                                         detail::one_line(identity->description), detail::one_line(mods), count);
    QRV_CHECK(fsio::write_atomic(study_dir / kStudySidecar, text));

    const fs::path parent = study_dir.parent_path();
    if (!parent.empty() && parent != study_dir && !store_files::exists(parent / kPatientCard))
        QRV_CHECK(write_patient_card(parent, identity->patient_name, identity->patient_id));
    return {};
}

namespace {

// Canonical when it resolves, else the lexically normal absolute form: no "." or ".." survives.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (!ec) return c;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    fs::path weak = fs::weakly_canonical(abs, ec);  // links of the part that exists resolved
    return ec ? abs : weak.lexically_normal();
}

bool strictly_inside(const fs::path& path, const fs::path& root) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // the trailing empty component of "dir/"
        if (p == path.end() || *p != *r) return false;
    }
    for (; p != path.end(); ++p)
        if (!p->empty()) return true;
    return false;
}

}  // namespace

Status Archive::remove(const fs::path& path) const {
    const fs::path root_r = resolved(root);
    const fs::path path_r = resolved(path);
    if (!strictly_inside(path_r, root_r)) return fail("{} is not inside the archive", text::lossy_utf8(path));
    std::error_code ec;
    struct stat st{};
    if (::lstat(path_r.c_str(), &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return std::unexpected(Error(ec.message()).context("remove {}", text::lossy_utf8(path_r)));
    }
    fs::remove_all(path_r, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("remove {}", text::lossy_utf8(path_r)));
    return {};
}

}  // namespace qrv::archive
