// The session of open datasets.
#include "mcp/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/text.hpp"
#include "dicom/dicom_export.hpp"
#include "export/export.hpp"
#include "masks/segmentation.hpp"
#include "mcp/tools/args.hpp"
#include "mcp/walk.hpp"

namespace qrv::mcp::session {

namespace fs = std::filesystem;

Session::Session(config::Config config)
    : config_(std::move(config)), redactor_(std::make_shared<phi::SharedRedactor>()) {
    // The readable folders are pinned now, once: every later path is resolved beneath them.
    config_.pin();
    // The first entry of config_.roots becomes "root1", the second "root2". resolve_input()
    // rebuilds the same labels from the same vector, so numbering and order must change in both
    // places together, or a path shown in one result would lead to another folder when a client
    // sends it back.
    for (std::size_t i = 0; i < config_.roots.size(); ++i)
        redactor_->add_root(config_.roots[i], fmt::format("root{}", i + 1));
    if (config_.output_dir) redactor_->add_root(*config_.output_dir, "output");
    // What a killed server left of a patient's copies goes now.
    for (const std::string_view stem : {kExportCopies, kSourceCopies}) export_::remove_abandoned_temps(stem);
}

void Session::add_root(const fs::path& folder, std::string_view label) { redactor_->add_root(folder, label); }
void Session::add_values(const std::vector<std::string>& values, const std::vector<std::string>& names) {
    redactor_->add_values(values, names);
}
std::string Session::text(std::string_view s) const { return redactor_->text(s); }
nlohmann::json Session::json(nlohmann::json value) const { return redactor_->json(std::move(value)); }

std::string Session::mint(std::string_view prefix) {
    // The counter is found by view, so a string is built only when a prefix is first used. It
    // starts at 0 and is raised before formatting: the first "ds" gives "ds1", the next "ds2".
    // Closing a dataset lowers no counter, so an old handle cannot come to mean a newer dataset.
    auto it = counters_.find(prefix);
    if (it == counters_.end()) it = counters_.emplace(std::string(prefix), 0).first;
    return fmt::format("{}{}", prefix, ++it->second);
}

Result<Dataset*> Session::add_dataset(loader::LoadedStudy study, fs::path origin, std::string root,
                                      std::vector<std::string> tags) {
    if (datasets_.size() >= config_.max_open_datasets)
        return fail(ErrorKind::InvalidArgument, "{} datasets are open, the configured maximum; close one first",
                    datasets_.size());
    Dataset d;
    d.handle = mint("ds");
    d.study = std::move(study);
    d.origin = std::move(origin);
    d.root = std::move(root);
    d.identifying_tags = std::move(tags);
    datasets_.push_back(std::move(d));
    // The pointer leads into the vector. A later add_dataset() or close_dataset() may move or
    // remove the element, so keep the handle and look it up again rather than hold the pointer
    // across such a call.
    return &datasets_.back();
}

Result<Dataset*> Session::dataset_mut(std::string_view handle) {
    for (auto& d : datasets_)
        if (d.handle == handle) return &d;
    return fail(ErrorKind::NotFound, "no open dataset '{}'", handle);
}

Result<const Dataset*> Session::dataset(std::string_view handle) const {
    for (const auto& d : datasets_)
        if (d.handle == handle) return &d;
    return fail(ErrorKind::NotFound, "no open dataset '{}'", handle);
}

Result<const Registration*> Session::registration(std::string_view handle) const {
    for (const auto& r : registrations_)
        if (r.handle == handle) return &r;
    return fail(ErrorKind::NotFound, "no registration '{}'", handle);
}

Status Session::close_dataset(std::string_view handle) {
    // The size before and after tells whether a dataset had the handle. If not, the return comes
    // before the registrations are touched. The handle is compared again after the dataset is
    // erased, so its characters must not belong to that dataset.
    const auto before = datasets_.size();
    std::erase_if(datasets_, [&](const Dataset& d) { return d.handle == handle; });
    if (datasets_.size() == before) return fail(ErrorKind::NotFound, "no open dataset '{}'", handle);
    // Losing either end drops the registration: closing ds1 removes one that maps ds2 onto ds1,
    // while ds2 itself stays open.
    std::erase_if(registrations_, [&](const Registration& r) { return r.fixed == handle || r.moving == handle; });
    std::erase_if(group_registrations_,
                  [&](const GroupRegistration& g) { return g.dataset == handle || g.source == handle; });
    return {};
}

Result<std::size_t> Session::series_index(const Dataset& dataset, std::optional<std::uint32_t> number) {
    const std::size_t count = dataset.study.series.size();
    if (number) {
        // Zero gets its own message and is caught before the subtraction, which would wrap to the
        // largest size_t. With three series, number 3 gives index 2, and number 4 is refused.
        if (*number == 0) return fail(ErrorKind::InvalidArgument, "series numbers start at 1");
        if (std::size_t(*number) - 1 < count) return std::size_t(*number) - 1;
        return fail(ErrorKind::InvalidArgument, "dataset {} has {} series; there is no series {}", dataset.handle,
                    count, *number);
    }
    if (count == 0) return fail(ErrorKind::InvalidArgument, "dataset {} holds no image series", dataset.handle);
    return dataset.study.active_series;
}

Result<std::shared_ptr<const volume::Volume>> Session::volume(std::string_view handle, std::size_t index,
                                                              progress::Progress& progress) {
    // Three sources are tried in order: the study's own volume, the dataset's cache, then the
    // files. The caller shares ownership of the result, so a volume in use survives its eviction
    // from the cache.
    QRV_TRY(Dataset * d, dataset_mut(handle));
    const auto& v = d->study.volume;
    // A volume with a zero dimension counts as not loaded, so even the active series can be read
    // from its files and end up in the cache.
    if (index == d->study.active_series && v && v->dims[0] > 0 && v->dims[1] > 0 && v->dims[2] > 0) return v;
    // A hit leaves cache_order as it is: eviction follows the order of loading, not of last use.
    if (auto it = d->volume_cache.find(index); it != d->volume_cache.end()) return it->second;
    if (index >= d->study.series.size())
        return fail(ErrorKind::InvalidArgument, "no series {} in {}", index + 1, d->handle);
    const loader::SeriesInfo info = d->study.series[index];
    // Read as the load read it: each file from the readable folder that holds the dataset, so a
    // slice swapped for a link out since the load is refused, never read.
    QRV_TRY(auto loaded, loader::load_series_volume(info, progress, opener(*d)));
    // Room is made only after the load succeeded, so a failed one costs no cached volume. With
    // series 1 and 2 cached in that order, loading 3 drops 1 and leaves 2 and 3. The map and
    // cache_order must change together, or the loop would evict the wrong entries.
    while (d->cache_order.size() >= 2) {
        d->volume_cache.erase(d->cache_order.front());
        d->cache_order.erase(d->cache_order.begin());
    }
    auto shared = std::make_shared<const volume::Volume>(std::move(loaded.volume));
    d->volume_cache.emplace(index, shared);
    d->cache_order.push_back(index);
    return shared;
}

loader::OpenFile Session::opener(const Dataset& dataset) const {
    return walk::confined_opener(config_.canonical_readable(), dataset.origin);
}

Result<volume::Grid> Session::grid(std::string_view handle, std::size_t index, progress::Progress& progress) {
    // The grid is taken from the volume, so asking for it can read a whole series and evict a
    // cached one.
    QRV_TRY(auto v, volume(handle, index, progress));
    return v->grid();
}

Result<workflow::select::Structure> Session::structure(std::string_view handle, std::string_view name,
                                                       std::optional<std::string_view> set) const {
    QRV_TRY(const Dataset* d, dataset(handle));
    if (auto s = workflow::select::find(d->study, name, set)) return std::move(*s);
    const auto entries = workflow::select::list(d->study);
    std::string known;
    // The names come from the dataset and may be long, so each is shortened by echo() as well as
    // limited in number.
    for (std::size_t i = 0; i < entries.size() && i < 12; ++i) {
        if (i) known += ", ";
        known += args::echo(entries[i].name);
    }
    return fail(ErrorKind::NotFound, "no structure '{}' in {}{}; known: {}", name, d->handle,
                set ? fmt::format(" (set '{}')", *set) : std::string(), known);
}

Result<std::string> Session::land_masks(std::string_view handle, std::size_t index, const volume::Grid& grid,
                                        const std::vector<LandMask>& masks) {
    QRV_TRY(Dataset * d, dataset_mut(handle));
    auto& study = d->study;
    if (index >= study.series.size())
        return fail(ErrorKind::InvalidArgument, "no series {} in {}", index + 1, d->handle);
    const std::string& series_uid = study.series[index].series_instance_uid;
    dicomseg::SegSeries* target = nullptr;
    // Both conditions matter: label maps are stored voxel by voxel, so masks on another grid
    // cannot join this series even if they refer to the same images.
    for (auto& s : study.seg_series)
        if (s.referenced_series_uid == series_uid && s.grid.matches(grid)) {
            target = &s;
            break;
        }
    if (!target) {
        // The number counts all segmentation series of the dataset, whatever they refer to: with
        // two present, the new one is "Segmentations 3". The target pointer is taken after
        // push_back, which may move the elements.
        study.seg_series.push_back(
            dicomseg::SegSeries::make(fmt::format("Segmentations {}", study.seg_series.size() + 1), grid, series_uid,
                                      study.series[index].study_instance_uid));
        target = &study.seg_series.back();
    }
    for (const auto& m : masks) {
        // A segment already there under the name is kept and the new mask skipped. The check sees
        // segments added earlier in this loop, so of two masks with the same name only the first
        // lands.
        const bool present = std::any_of(target->segments.begin(), target->segments.end(),
                                         [&](const segmentation::Segmentation& s) { return s.name == m.name; });
        if (present) continue;
        target->segments.push_back(
            segmentation::Segmentation::from_label_map(m.name, m.colour, grid.dims, m.labels, 1));
    }
    return target->description;
}

Result<config::Resolved> Session::resolve_input(std::string_view client_path) const {
    std::string t = text::lossy_utf8(client_path);
    std::replace(t.begin(), t.end(), '\\', '/');
    while (t.starts_with("./")) t.erase(0, 2);
    std::vector<std::pair<std::string, fs::path>> labels;
    if (out_dir_) labels.emplace_back("output/session", *out_dir_);
    if (config_.output_dir) labels.emplace_back("output", *config_.output_dir);
    for (std::size_t i = 0; i < config_.roots.size(); ++i)
        labels.emplace_back(fmt::format("root{}", i + 1), config_.roots[i]);
    // Longer labels are tried first, so "output/session/a" is matched by "output/session" and not
    // read as "session/a" below "output".
    std::stable_sort(labels.begin(), labels.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [label, folder] : labels) {
        if (!t.starts_with(label)) continue;
        if (t.size() == label.size()) return config_.resolve_input(folder);
        // A label must end where a path component ends: "root12/a" begins with "root1", but the
        // next character is "2", so that label is passed over.
        if (t[label.size()] != '/') continue;
        // The leading slashes must go, because joining a folder with an absolute path yields the
        // absolute path alone: "root1//etc" has to become "etc" below the root, not "/etc".
        std::string_view rest = std::string_view(t).substr(label.size());
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        return config_.resolve_input(rest.empty() ? folder : folder / fs::path(std::string(rest)));
    }
    // Without a label, the client's own bytes are passed on, since the lossy conversion could have
    // changed a file name that is not valid UTF-8.
    return config_.resolve_input(fs::path(std::string(client_path)));
}

Status Session::out_intact() const {
    const auto pinned = config_.pinned_folder("output");
    if (!pinned) return fail(ErrorKind::Io, "create output: the folder cannot be opened");
    if (!pinned->intact()) return std::unexpected(pinned->replaced());
    if (!out_fd_) return {};
    // The session's folder, looked up by its name in the output folder as held, without following
    // a link: the very folder made there, or replaced (by a link, or by another folder).
    struct stat held{}, named{};
    const std::string name = out_dir_->filename().native();
    // Device and inode together identify a folder. The open descriptor keeps the inode in use, so
    // a new folder of the same name cannot receive the same number. A name that is gone fails the
    // lookup and is refused alike.
    if (::fstat(out_fd_->get(), &held) != 0 ||
        ::fstatat(pinned->fd->get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
        return fail(ErrorKind::InvalidArgument,
                    "output/session was replaced since the server started; nothing under it is written");
    return {};
}

Result<fs::path> Session::out_dir() {
    if (out_dir_) {
        QRV_CHECK(out_intact());
        return *out_dir_;
    }
    if (!config_.output_dir)
        return fail(ErrorKind::InvalidArgument, "no output_dir is configured in mcp.toml; nothing can be written");
    const auto now = dicom_export::today();
    const fs::path base = *config_.output_dir;
    std::error_code ec;
    // An output folder that was missing at start-up has no pin yet, so it is created and pinned
    // now. The error code is kept for the message below, should the second lookup fail too.
    if (!config_.pinned_folder("output")) {
        fs::create_directories(base, ec);
        config_.pin();
    }
    const auto pinned = config_.pinned_folder("output");
    if (!pinned) return fail(ErrorKind::Io, "create output: {}", ec ? ec.message() : "the folder cannot be opened");
    // Nothing is written where a replaced output folder leads now.
    if (!pinned->intact()) return std::unexpected(pinned->replaced());
    for (unsigned n = 1;; ++n) {
        const std::string name = n == 1 ? fmt::format("qrv-mcp-{}-{}", now.date, now.time)
                                        : fmt::format("qrv-mcp-{}-{}-{}", now.date, now.time, n);
        fs::path candidate = base / name;
        // Made exclusively (a name another server took in the same second moves on to the next),
        // in the folder held open, and held open in turn.
        if (::mkdirat(pinned->fd->get(), name.c_str(), 0777) == 0) {
            // O_PATH suffices to look names up beneath the folder and to compare its identity.
            // O_NOFOLLOW with O_DIRECTORY refuses a link put in its place after mkdirat. On
            // failure out_dir_ stays unset, so the next call starts again with a new folder.
            const int fd = ::openat(pinned->fd->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return std::unexpected(
                    Error(std::strerror(errno), ErrorKind::Io).context("open {}", text(text::lossy_utf8(candidate))));
            out_fd_ = std::make_shared<const dirwalk::Fd>(fd);
            // Both spellings are registered because held_out_dir() hands out paths through the
            // descriptor, which would otherwise appear in results as /proc paths.
            redactor_->add_root(candidate, "output/session");
            redactor_->add_root(out_fd_->proc_path(), "output/session");
            out_dir_ = candidate;
            return candidate;
        }
        // Only a taken name leads to another attempt, such as the suffix "-2" after the plain
        // name. Any other error would recur, so it ends the loop.
        if (errno != EEXIST || n >= 10000)
            return std::unexpected(
                Error(std::strerror(errno), ErrorKind::Io).context("create {}", text(text::lossy_utf8(candidate))));
    }
}

Result<fs::path> Session::held_out_dir() {
    // Going through out_dir() makes the folder on first use and repeats the replacement checks on
    // later calls, so out_fd_ is set by the next line.
    QRV_CHECK(out_dir());
    return out_fd_->proc_path();
}

Result<fs::path> Session::fresh_out_subdir(std::string_view name) {
    QRV_TRY(const fs::path out, held_out_dir());
    const std::string utf8 = text::lossy_utf8(name);
    std::string safe;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        // The first byte gives the length of the character, which relies on the conversion above
        // having left valid UTF-8. Replacing whole characters gives one "_" each: "Liver 2.5"
        // becomes "Liver_2_5", and "../x" becomes "___x", which cannot climb out of the folder.
        const std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        const std::string_view cp = std::string_view(utf8).substr(i, n);
        if (cp == "-" || text::all_alnum(cp))
            safe += cp;
        else
            safe += '_';
        i += n;
    }
    fs::path candidate = out / safe;
    std::error_code ec;
    // The suffix starts at 2: "a", then "a-2", "a-3". Nothing is reserved, so two calls with the
    // same name return the same path unless the folder is created in between.
    for (unsigned n = 2; fs::exists(candidate, ec); ++n) candidate = out / fmt::format("{}-{}", safe, n);
    return candidate;
}

}  // namespace qrv::mcp::session
