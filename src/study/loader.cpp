#include "study/loader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/ranges.h>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "base/dirwalk.hpp"
#include "base/hash.hpp"
#include "base/large_blocks.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "study/loader_internal.hpp"

namespace qrv::loader {

namespace fs = std::filesystem;
using detail::toolkit_only;
using elements::FastItem;
using elements::tag_number;
using elements::text_in;
using elements::usable;

namespace {
std::string text_of(DcmItem& ds, const DcmTagKey& tag) { return str_of(ds, tag).value_or(std::string()); }
// How many files a warning about skipped files names before "and N more".
constexpr std::size_t kNamedSkips = 10;
}  // namespace

// =============================================================================================
// Loading a study
// =============================================================================================

namespace {

using Scanned = detail::HeaderRecord;

std::optional<Scanned> header_in(const std::optional<dicomfile::Parsed>& file, const fs::path& path);

// The file's header, through `reach` when it is given (the fast reader from its descriptor, the
// toolkit through its path); the record names the file by `path`.
std::optional<Scanned> scan_header(const fs::path& path, const detail::Reach* reach = nullptr) {
    try {
        if (!toolkit_only.load(std::memory_order_relaxed)) {
            auto fast = reach ? header_in(dicomfile::read_fast(reach->fd(), dicomfile::Extent::Header,
                                                               tag_number(DCM_RadiopharmaceuticalInformationSequence)),
                                          path)
                              : detail::scan_header_fast(path);
            if (fast) return fast;
        }
        auto record = detail::scan_header_toolkit(reach ? reach->path() : path);
        if (record && reach) record->info.files.front() = path;  // the file's own path, not its descriptor's
        return record;
    } catch (const std::bad_alloc&) {
        return std::nullopt;  // counted with the files not readable as DICOM
    }
}

// An error text's first letter in lower case, as the load's warnings quote reasons.
std::string lower_first(std::string reason) {
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return reason;
}

// Every occurrence of `from` in `t` that no digit follows (so "/proc/self/fd/5" is not found in
// "/proc/self/fd/57") replaced by `to`.
std::string renamed(std::string t, const std::string& from, const std::string& to) {
    if (from.empty()) return t;
    for (std::size_t at = t.find(from); at != std::string::npos; at = t.find(from, at)) {
        const std::size_t end = at + from.size();
        if (end < t.size() && t[end] >= '0' && t[end] <= '9') {
            at = end;
            continue;
        }
        t.replace(at, from.size(), to);
        at += to.size();
    }
    return t;
}

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

enum class FileKind { Struct, Seg, Dose, Plan, Reg, Record, Planar, Image, Ignored };

struct PathLists {
    std::vector<fs::path> structs, segs, doses, plans, regs, records, planar;
};

FileKind classify(const Scanned& r, bool any_positioned, const std::unordered_set<std::string>& positioned_series) {
    const std::string& m = r.info.modality;
    const std::string& c = r.sop_class_uid;
    if (m == "RTSTRUCT" || c == UID_RTStructureSetStorage) return FileKind::Struct;
    if (m == "SEG" || c == UID_SegmentationStorage) return FileKind::Seg;
    if (m == "RTDOSE" || c == UID_RTDoseStorage) return FileKind::Dose;
    if (m == "RTPLAN" || m == "RTIONPLAN" || c == UID_RTPlanStorage || c == UID_RTIonPlanStorage) return FileKind::Plan;
    if (m == "REG" || c == UID_SpatialRegistrationStorage || c == UID_DeformableSpatialRegistrationStorage)
        return FileKind::Reg;
    if (m == "RTRECORD" || c == UID_RTBeamsTreatmentRecordStorage || c == UID_RTIonBeamsTreatmentRecordStorage)
        return FileKind::Record;
    const bool planar = one_of(m, {"RTIMAGE", "DX", "CR", "MG", "XA", "RF", "PX"}) ||
                        one_of(c, {UID_DigitalXRayImageStorageForPresentation, UID_DigitalXRayImageStorageForProcessing,
                                   UID_RTImageStorage});
    if (planar && !r.positioned) return FileKind::Planar;
    if (!any_positioned || !positioned_series.contains(r.info.series_instance_uid)) return FileKind::Planar;
    if (r.positioned &&
        one_of(m, {"", "CT", "MR", "PT", "NM", "US", "OT", "DX", "CR", "MG", "XA", "RF", "PX", "RTIMAGE"}))
        return FileKind::Image;
    // Images of other modalities (secondary captures, photographs, …) are single images even
    // where they carry a position.
    if (r.positioned) return FileKind::Planar;
    return FileKind::Ignored;
}

// The name of an enhanced multi-frame image class (a volume in one file, its slices' positions in
// per-frame groups), or nothing for any other class.
std::optional<std::string_view> enhanced_class(std::string_view c) {
    static constexpr std::pair<const char*, const char*> kEnhanced[] = {
        {UID_EnhancedCTImageStorage, "Enhanced CT"},
        {UID_EnhancedMRImageStorage, "Enhanced MR"},
        {UID_EnhancedMRColorImageStorage, "Enhanced MR Color"},
        {UID_EnhancedPETImageStorage, "Enhanced PET"},
        {UID_LegacyConvertedEnhancedCTImageStorage, "Legacy Converted Enhanced CT"},
        {UID_LegacyConvertedEnhancedMRImageStorage, "Legacy Converted Enhanced MR"},
        {UID_LegacyConvertedEnhancedPETImageStorage, "Legacy Converted Enhanced PET"},
        {UID_EnhancedUSVolumeStorage, "Enhanced US Volume"},
        {UID_BreastTomosynthesisImageStorage, "Breast Tomosynthesis"},
        {UID_XRay3DAngiographicImageStorage, "X-Ray 3D Angiographic"},
        {UID_XRay3DCraniofacialImageStorage, "X-Ray 3D Craniofacial"},
    };
    for (const auto& [uid, name] : kEnhanced)
        if (c == uid) return name;
    return std::nullopt;
}

// The entry names of the open folder `dir` (its descriptor stays open), "." and ".." left out.
std::vector<std::string> names_in(int dir) {
    std::vector<std::string> out;
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return out;
    DIR* d = ::fdopendir(copy);
    if (!d) {
        ::close(copy);
        return out;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") out.emplace_back(n);
    }
    ::closedir(d);
    return out;
}

// Removes the entry `name` of the open folder `dir` and, when it is a folder (never reached
// through a link), what it holds, `depth` levels deep at most.
void remove_entry(int dir, const std::string& name, int depth) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || depth <= 0) return;
    const dirwalk::Fd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) return;
    for (const auto& n : names_in(sub.get())) remove_entry(sub.get(), n, depth - 1);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
}

constexpr std::string_view kLinkFolderPrefix = ".qrv-load-";

// The private folders that loads of ended processes left in `tmp` (a load killed before its
// folder went): ".qrv-load-{pid}-XXXXXX", owned by this user, whose pid names no running
// process. A folder of a running process, of another user or of another name stays.
void remove_stale_link_folders(const fs::path& tmp) {
    const dirwalk::Fd top(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (top.get() < 0) return;
    for (const auto& name : names_in(top.get())) {
        if (!name.starts_with(kLinkFolderPrefix)) continue;
        const std::string_view rest = std::string_view(name).substr(kLinkFolderPrefix.size());
        const auto dash = rest.find('-');
        if (dash == std::string_view::npos || dash == 0 || dash > 9) continue;
        long pid = 0;
        bool digits = true;
        for (const char c : rest.substr(0, dash)) {
            if (c < '0' || c > '9') digits = false;
            pid = pid * 10 + (c - '0');
        }
        if (!digits || pid <= 0 || pid == ::getpid()) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;  // running, or not ours to ask
        const dirwalk::Fd held(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st{};
        if (held.get() < 0 || ::fstat(held.get(), &st) != 0 || st.st_uid != ::geteuid()) continue;
        // Numbered sub-folders, each holding one link.
        for (const auto& n : names_in(held.get())) remove_entry(held.get(), n, 1);
        ::unlinkat(top.get(), name.c_str(), AT_REMOVEDIR);
    }
}

// Where the objects of a confined load are read from: a private folder (0700) in which each
// object's file is, for its read, a link of the file's own name to its descriptor, so that a
// reader names the object by its file (a label from the file's stem) and reads only the file the
// opener let through. The folder goes with its owner; its name carries the process ID, so that
// the first confined load of a later process removes the folders of a process killed mid-load.
class LinkFolder {
public:
    LinkFolder() {
        std::error_code ec;
        const fs::path tmp = fs::temp_directory_path(ec);
        if (ec) return;
        static std::once_flag swept;
        std::call_once(swept, [&] { remove_stale_link_folders(tmp); });
        std::string t = (tmp / fmt::format("{}{}-XXXXXX", kLinkFolderPrefix, ::getpid())).string();
        if (::mkdtemp(t.data())) dir_ = t;
    }
    LinkFolder(const LinkFolder&) = delete;
    LinkFolder& operator=(const LinkFolder&) = delete;
    ~LinkFolder() {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Reads the object at `real` through `open` with `load`, which is given the link.
    template <class Load>
    auto read(const OpenFile& open, const fs::path& real, Load&& load) -> decltype(load(real)) {
        const detail::Reach reach(&open, real);
        if (!reach.ok()) return std::unexpected(reach.refusal());
        if (dir_.empty()) return fail(ErrorKind::Io, "no private folder to read {} through", text::lossy_utf8(real));
        const fs::path sub = dir_ / std::to_string(next_.fetch_add(1));
        const fs::path link = sub / real.filename();
        std::error_code ec;
        fs::create_directory(sub, ec);
        if (!ec) fs::create_symlink(reach.path(), link, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("read {}", text::lossy_utf8(real)));
        auto out = load(link);
        fs::remove_all(sub, ec);
        if (!out) return std::unexpected(reach.own(out.error(), link));
        own_path(*out, real);
        return out;
    }

private:
    template <class T>
    static void own_path(T&, const fs::path&) {}
    static void own_path(rtplan::PlanInfo& plan, const fs::path& real) { plan.path = real; }
    static void own_path(rtstruct::StructureSet& set, const fs::path& real) { set.path = real; }

    fs::path dir_;
    std::atomic<std::size_t> next_{0};
};

void parse_objects(const PathLists& lists, const std::string& volume_frame, const fs::path& base, LoadedStudy& study,
                   progress::Progress& progress, detail::Stage& stage, const OpenFile* open) {
    auto& w = study.warnings;
    // A confined load reads each object through its descriptor.
    std::optional<LinkFolder> links;
    if (open && *open) links.emplace();
    const auto through = [&](auto load) {
        return [&, load](const fs::path& p) { return links ? links->read(*open, p, load) : load(p); };
    };
    // The stage's fraction moves by each kind's share of the object files, and within a kind by
    // what its readers report of their files.
    const std::size_t total = lists.structs.size() + lists.segs.size() + lists.doses.size() + lists.plans.size() +
                              lists.planar.size() + lists.regs.size() + lists.records.size();
    std::size_t read = 0;
    const auto share_of = [&](std::size_t n) -> std::function<void(float)> {
        if (total == 0) return {};
        const double start = static_cast<double>(read) / static_cast<double>(total);
        const double span = static_cast<double>(n) / static_cast<double>(total);
        return [&stage, start, span](float f) { stage.show(static_cast<float>(start + span * f)); };
    };
    auto read_all = [&](const std::vector<fs::path>& paths) {
        read += paths.size();
        if (total > 0) stage.show(static_cast<float>(static_cast<double>(read) / static_cast<double>(total)));
    };
    auto* failed = &study.failed_objects;
    std::vector<fs::path> struct_paths, seg_paths;
    const auto load_struct = [&](const fs::path& p, progress::ProgressSink& sink) {
        const auto load = [&sink](const fs::path& q) { return rtstruct::load(q, sink); };
        return links ? links->read(*open, p, load) : load(p);
    };
    study.structure_sets =
        parse_group<rtstruct::StructureSet>(lists.structs, "RTSTRUCT", "Parsing RT Structure Sets", load_struct, w,
                                            progress, base, &struct_paths, failed, share_of(lists.structs.size()));
    read_all(lists.structs);
    study.seg_series = parse_group<dicomseg::SegSeries>(lists.segs, "SEG", "Parsing segmentations (SEG)",
                                                        through(dicomseg::load), w, progress, base, &seg_paths, failed);
    read_all(lists.segs);
    std::vector<fs::path> dose_paths;
    study.doses = parse_group<rtdose::DoseGrid>(lists.doses, "RTDOSE", "Parsing RT Dose", through(rtdose::load), w,
                                                progress, base, &dose_paths, failed);
    for (std::size_t i = 0; i < study.doses.size(); ++i)
        for (const auto& note : study.doses[i].warnings)
            w.push_back(fmt::format("RTDOSE {}: {}", shown_name(dose_paths[i], base), note));
    read_all(lists.doses);
    study.plans = parse_group<rtplan::PlanInfo>(lists.plans, "RTPLAN", "Parsing RT Plan", through(rtplan::load), w,
                                                progress, base, nullptr, failed);
    read_all(lists.plans);
    study.planar_images =
        parse_group<extras::PlanarImage>(lists.planar, "planar image", "Loading planar images (DX/RTIMAGE)",
                                         through(extras::load_planar), w, progress, base, nullptr, failed);
    read_all(lists.planar);
    study.registrations =
        parse_group<extras::SpatialReg>(lists.regs, "REG", "Parsing spatial registrations (REG)",
                                        through(extras::load_reg), w, progress, base, nullptr, failed);
    read_all(lists.regs);
    for (const auto& r : study.registrations)
        if (r.deformable)
            w.push_back(fmt::format("REG {} is a deformable registration - only its rigid matrices are read", r.label));
    study.records = parse_group<extras::TreatRecord>(lists.records, "RTRECORD", "Parsing treatment records",
                                                     through(extras::load_record), w, progress, base, nullptr, failed);
    read_all(lists.records);
    stage.show(1.0f);

    auto differs = [&](const std::string& f) { return !f.empty() && !volume_frame.empty() && f != volume_frame; };
    for (std::size_t i = 0; i < study.structure_sets.size(); ++i)
        if (differs(study.structure_sets[i].frame_of_reference_uid))
            w.push_back(
                fmt::format("RTSTRUCT {} frame of reference differs from the image volume - contours may be misaligned",
                            shown_name(struct_paths[i], base)));
    for (std::size_t i = 0; i < study.seg_series.size(); ++i)
        if (differs(study.seg_series[i].grid.frame_of_reference_uid))
            w.push_back(
                fmt::format("SEG {} frame of reference differs from the image volume - the segments may be misaligned",
                            shown_name(seg_paths[i], base)));
    for (const auto& d : study.doses)
        if (differs(d.frame_of_reference_uid))
            w.push_back("RTDOSE frame of reference differs from the image volume - overlay may be misaligned");
}

// Image Position (Patient) when it holds three finite numbers.
std::optional<std::array<double, 3>> position_of(const std::optional<std::vector<double>>& ipp) {
    if (!ipp || ipp->size() < 3 || !std::isfinite((*ipp)[0]) || !std::isfinite((*ipp)[1]) || !std::isfinite((*ipp)[2]))
        return std::nullopt;
    return std::array<double, 3>{(*ipp)[0], (*ipp)[1], (*ipp)[2]};
}

// The distinct positions among a series' slices, to a micrometre: a copy of a file, or the same
// slice sent twice, is one slice.
std::size_t distinct_positions(const std::vector<std::array<double, 3>>& at) {
    std::vector<std::array<long long, 3>> keys(at.size());
    for (std::size_t i = 0; i < at.size(); ++i)
        for (std::size_t k = 0; k < 3; ++k) keys[i][k] = std::llround(std::clamp(at[i][k] * 1000.0, -1e15, 1e15));
    std::sort(keys.begin(), keys.end());
    return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

// A file of an image series as splitting it needs it.
struct SplitKey {
    std::optional<std::array<double, 3>> position;
    std::array<std::optional<double>, detail::kSeparatorCount> separators;
};

// A position to 0.01 mm, for telling images at one position apart.
std::array<std::int64_t, 3> position_key(const std::array<double, 3>& p) {
    std::array<std::int64_t, 3> k{};
    for (std::size_t i = 0; i < 3; ++i) k[i] = std::llround(std::clamp(p[i] * 100.0, -1e15, 1e15));
    return k;
}

// The parts of one series told apart by separator `t`: the files of each value, in the order
// of the values; nothing unless every file holds the element, no part holds two images at one
// position and there are as many parts as the most images at one position.
std::optional<std::vector<std::vector<std::size_t>>> parts_by(const std::vector<SplitKey>& keys, std::size_t t,
                                                              std::size_t most_at_one_position) {
    std::map<double, std::vector<std::size_t>> by_value;
    for (std::size_t f = 0; f < keys.size(); ++f) {
        if (!keys[f].separators[t]) return std::nullopt;
        by_value[*keys[f].separators[t]].push_back(f);
    }
    if (by_value.size() != most_at_one_position) return std::nullopt;
    std::vector<std::vector<std::size_t>> parts;
    for (auto& [value, files] : by_value) {
        std::set<std::array<std::int64_t, 3>> seen;
        for (std::size_t f : files)
            if (keys[f].position && !seen.insert(position_key(*keys[f].position)).second) return std::nullopt;
        parts.push_back(std::move(files));
    }
    return parts;
}

// The Series Instance UID of a part split off a series: "2.25." and the first 128 bits of the
// SHA-256 of the series' UID, the part and its value, so that every load gives the same one.
std::string part_uid(std::string_view series_uid, std::string_view part, std::string_view value) {
    const std::string digest = hash::sha256(fmt::format("{}#{} {}", series_uid, part, value));
    unsigned __int128 n = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const char c = digest[i];
        n = n << 4 | static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(n % 10)));
        n /= 10;
    } while (n > 0);
    return "2.25." + digits;
}

// A series with several images at one position that no element of kSeparators splits: the
// elements whose values differ among the images of one position are named, so that what tells
// them apart is not left unsaid.
void named_separators(const SeriesInfo& s, const std::vector<SplitKey>& k, std::size_t most,
                      std::vector<std::string>& warnings) {
    std::map<std::array<std::int64_t, 3>, std::vector<std::size_t>> at;
    for (std::size_t f = 0; f < k.size(); ++f)
        if (k[f].position) at[position_key(*k[f].position)].push_back(f);
    std::vector<std::string> names;
    for (std::size_t t = 0; t < std::size(detail::kSeparators); ++t) {
        const bool differs = std::any_of(at.begin(), at.end(), [&](const auto& entry) {
            const auto& files = entry.second;
            return std::any_of(files.begin(), files.end(),
                               [&](std::size_t f) { return k[f].separators[t] != k[files.front()].separators[t]; });
        });
        if (differs) names.emplace_back(detail::kSeparators[t].name);
    }
    if (names.empty()) return;
    warnings.push_back(fmt::format(
        "Series {} holds up to {} images at one position whose {} differ{}, but not so that each value holds one "
        "image per position: it is not split, and its volume keeps one image per position",
        s.description.empty() ? s.modality : s.description, most, fmt::join(names, ", "),
        names.size() == 1 ? "s" : ""));
}

// Series whose images lie several at one position (phases, echoes, b-values in one series) are
// split into one series per value of the first element of kSeparators that tells them apart:
// the first part keeps the Series Instance UID, the others get one of part_uid;
// phases are numbered by their Temporal Position (the 4D detection then groups them), other
// parts get "({part} {value})" after their description. A warning names the element and lists
// the parts. Series the elements do not tell apart stay whole (the volume then keeps one image
// per position and says so).
void split_at_separators(std::vector<SeriesInfo>& series,
                         std::vector<std::vector<std::optional<detail::ScannedSlice>>>& placed,
                         const std::vector<std::vector<SplitKey>>& keys,
                         std::vector<std::vector<std::array<double, 3>>>& positions,
                         std::vector<std::string>& warnings) {
    const std::size_t count = series.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<SplitKey>& k = keys[i];
        std::map<std::array<std::int64_t, 3>, std::size_t> at;
        std::size_t most = 0;
        for (const auto& key : k)
            if (key.position) most = std::max(most, ++at[position_key(*key.position)]);
        if (most < 2) continue;
        bool split = false;
        for (std::size_t t = 0; t < std::size(detail::kSeparators) && !split; ++t) {
            auto parts = parts_by(k, t, most);
            if (!parts) continue;
            split = true;
            const detail::Separator& sep = detail::kSeparators[t];
            const SeriesInfo whole = series[i];
            const auto files = whole.files;
            const auto slices = placed[i];
            std::vector<std::string> listed;
            for (std::size_t p = 0; p < parts->size(); ++p) {
                const std::vector<std::size_t>& part = (*parts)[p];
                // The value as it reads: one held as a float (Nominal Percentage of Cardiac Phase
                // is FL) as the float's shortest text ("33.3", not 33.29999923706055); the part's
                // UID still from the value as read, as every earlier load made it.
                const double read = *k[part.front()].separators[t];
                const auto as_float = static_cast<float>(read);
                const std::string value = std::isfinite(read) && static_cast<double>(as_float) == read
                                              ? text::plain(as_float)
                                              : text::plain(read);
                SeriesInfo s = whole;
                s.files.clear();
                std::vector<std::optional<detail::ScannedSlice>> part_slices;
                std::vector<std::array<double, 3>> part_positions;
                for (std::size_t f : part) {
                    s.files.push_back(files[f]);
                    part_slices.push_back(slices[f]);
                    if (k[f].position) part_positions.push_back(*k[f].position);
                }
                if (p > 0) s.series_instance_uid = part_uid(whole.series_instance_uid, sep.part, text::plain(read));
                if (sep.temporal) {
                    s.temporal_position = t == 0 ? static_cast<std::int64_t>(*k[part.front()].separators[t])
                                                 : static_cast<std::int64_t>(p + 1);
                } else {
                    s.description = fmt::format("{}{}({} {})", whole.description, whole.description.empty() ? "" : " ",
                                                sep.part, value);
                }
                listed.push_back(fmt::format("{} {}: {} image(s)", sep.part, value, part.size()));
                if (p == 0) {
                    series[i] = std::move(s);
                    placed[i] = std::move(part_slices);
                    positions[i] = std::move(part_positions);
                } else {
                    series.push_back(std::move(s));
                    placed.push_back(std::move(part_slices));
                    positions.push_back(std::move(part_positions));
                }
            }
            warnings.push_back(fmt::format(
                "Series {} holds up to {} images at one position, told apart by {}: it is split into {} series, one "
                "per {} ({})",
                whole.description.empty() ? whole.modality : whole.description, most, sep.name, parts->size(), sep.part,
                fmt::join(listed, ", ")));
        }
        if (!split) named_separators(series[i], k, most, warnings);
    }
}

// The image series of a load as their files' headers come: each file goes to the series of its
// Series Instance UID (the first file's header describes it), with what placing its slice and
// splitting the series take.
struct SeriesGroups {
    std::vector<SeriesInfo> series;
    std::unordered_map<std::string, std::size_t> index;
    std::vector<std::vector<std::array<double, 3>>> positions;  // by series index
    // Each series' slices as the scan placed them, beside its files.
    std::vector<std::vector<std::optional<detail::ScannedSlice>>> placed;
    std::vector<std::vector<SplitKey>> keys;  // by series index, beside its files

    // Takes the record's path (and its series record, for the first file of a series).
    void add(Scanned& r) {
        auto [it, fresh] = index.try_emplace(r.info.series_instance_uid, series.size());
        if (fresh) {
            series.push_back(std::move(r.info));
            positions.emplace_back();
            placed.emplace_back();
            keys.emplace_back();
        } else {
            series[it->second].files.push_back(std::move(r.info.files.front()));
        }
        if (r.position) positions[it->second].push_back(*r.position);
        std::optional<detail::ScannedSlice> slice;
        if (r.position && r.placement) slice = detail::ScannedSlice{*r.placement, *r.position};
        placed[it->second].push_back(slice);
        keys[it->second].push_back({r.position, r.separators});
    }

    // Splits the series that hold several images at one position, counts each one's positions
    // and gives the order they are shown in (indices of `series` and `placed`): the most files
    // first, then the lowest Series Number, then the UID.
    std::vector<std::size_t> finish(std::vector<std::string>& warnings) {
        split_at_separators(series, placed, keys, positions, warnings);
        keys.clear();
        for (std::size_t i = 0; i < series.size(); ++i) series[i].slice_positions = distinct_positions(positions[i]);
        positions.clear();
        std::vector<std::size_t> order(series.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
            const SeriesInfo& a = series[i];
            const SeriesInfo& b = series[j];
            if (a.files.size() != b.files.size()) return a.files.size() > b.files.size();
            const int64_t na = a.series_number.value_or(std::numeric_limits<int64_t>::max());
            const int64_t nb = b.series_number.value_or(std::numeric_limits<int64_t>::max());
            if (na != nb) return na < nb;
            return a.series_instance_uid < b.series_instance_uid;
        });
        return order;
    }
};

// Where a positioned file's slice goes, from the header it was scanned from.
template <class Item>
std::optional<detail::HeaderRecord::Placement> placement_in(const Item& ds, bool has_position) {
    if (!has_position) return std::nullopt;
    const auto rows = ds.i32(DCM_Rows);
    const auto cols = ds.i32(DCM_Columns);
    if (!rows || !cols || *rows <= 0 || *cols <= 0) return std::nullopt;
    if (std::uint64_t{static_cast<std::uint32_t>(*rows)} * static_cast<std::uint32_t>(*cols) > pixels::kMaxFramePixels)
        return std::nullopt;
    detail::HeaderRecord::Placement p{static_cast<std::size_t>(*rows), static_cast<std::size_t>(*cols), {}};
    if (auto iop = ds.f64s(DCM_ImageOrientationPatient); iop && iop->size() >= 6)
        p.orientation = std::array<double, 6>{(*iop)[0], (*iop)[1], (*iop)[2], (*iop)[3], (*iop)[4], (*iop)[5]};
    return p;
}

// The values of kSeparators in one header.
template <class Item>
std::array<std::optional<double>, detail::kSeparatorCount> separators_in(const Item& ds) {
    std::array<std::optional<double>, detail::kSeparatorCount> out{};
    for (std::size_t k = 0; k < out.size(); ++k) {
        const auto v = ds.f64(detail::kSeparators[k].tag);
        if (v && std::isfinite(*v)) out[k] = v;
    }
    return out;
}

// The record of a header the fast reader parsed, naming the file by `path`.
std::optional<Scanned> header_in(const std::optional<dicomfile::Parsed>& file, const fs::path& path) {
    if (!file || !usable(*file)) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    Scanned s;
    s.info = series_info_of(ds, path);
    s.sop_class_uid = text_in(ds, DCM_SOPClassUID);
    s.positioned = ds.exists(DCM_ImagePositionPatient) && ds.exists(DCM_Rows);
    s.position = position_of(ds.f64s(DCM_ImagePositionPatient));
    s.placement = placement_in(ds, s.position.has_value());
    s.separators = separators_in(ds);
    return s;
}

}  // namespace

namespace detail {

std::optional<HeaderRecord> scan_header_toolkit(const fs::path& path) {
    auto file = dicomfile::open(path, DCM_PixelData);
    if (!file) return std::nullopt;
    DcmDataset& ds = *(*file)->getDataset();
    HeaderRecord s;
    s.info = series_info_of(ds, path);
    s.sop_class_uid = text_of(ds, DCM_SOPClassUID);
    s.positioned = ds.tagExists(DCM_ImagePositionPatient, OFFalse) && ds.tagExists(DCM_Rows, OFFalse);
    s.position = position_of(elements::f64s_of(ds, DCM_ImagePositionPatient));
    s.placement = placement_in(elements::ToolkitItem{&ds}, s.position.has_value());
    s.separators = separators_in(elements::ToolkitItem{&ds});
    return s;
}

std::optional<HeaderRecord> scan_header_fast(const fs::path& path) {
    return header_in(
        dicomfile::read_fast(path, dicomfile::Extent::Header, tag_number(DCM_RadiopharmaceuticalInformationSequence)),
        path);
}

void set_toolkit_only(bool on) { toolkit_only.store(on); }

}  // namespace detail

Reach::Reach(const OpenFile* open, const fs::path& path) : real_(path) {
    if (!open || !*open) return;
    by_fd_ = true;
    auto fd = (*open)(path);
    if (!fd) {
        refusal_ = std::move(fd.error());
        return;
    }
    fd_ = std::move(*fd);
    proc_ = fd_.proc_path();
}

Error Reach::own(const Error& e, const fs::path& read_as) const {
    if (read_as == real_) return e;
    const std::string from = text::lossy_utf8(read_as), to = text::lossy_utf8(real_);
    Error out(renamed(e.root(), from, to), e.kind());
    for (const auto& c : e.contexts()) out.context(renamed(c, from, to));
    return out;
}

std::string shown_name(const fs::path& path, const fs::path& base) {
    if (!base.empty()) {
        const fs::path rel = path.lexically_relative(base);
        if (!rel.empty() && rel.begin()->native() != ".." && rel.native() != ".") return text::lossy_utf8(rel);
    }
    return path.has_filename() && path.filename() != ".." ? text::file_name(path) : std::string();
}

namespace {

// Less than this holds no DICOM element (a tag, and a VR or length).
constexpr std::uintmax_t kShortestDicom = 8;

// The toolkit's words for a file that ends inside its data set, said plainly.
std::string plain_early_end(std::string why) {
    constexpr std::string_view kEarlyEnd = "I/O suspension or premature end of stream";
    if (const auto at = why.find(kEarlyEnd); at != std::string::npos)
        why.replace(at, kEarlyEnd.size(), "the file ends before its data set does");
    return why;
}

// What the regular file open as `fd` (read as `reach`) is, when its header was not taken as
// DICOM: empty or too short from its size, damaged (with the reader's account) when it begins as
// a DICOM file does, else not DICOM.
Skipped unread_open(const fs::path& path, int fd, const detail::Reach& reach) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) < kShortestDicom)
        return {
            path, SkipKind::TooShort,
            st.st_size == 0 ? std::string("empty") : fmt::format("{} byte{}", st.st_size, st.st_size == 1 ? "" : "s")};
    char head[132];
    if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        std::memcmp(head + 128, "DICM", 4) == 0) {
        if (auto opened = dicomfile::open(reach.path(), DCM_PixelData); !opened) {
            // The reader's account without the context that names the file (the skip does).
            const Error e = reach.own(opened.error(), reach.path());
            Error bare(e.root(), e.kind());
            for (const auto& c : e.contexts())
                if (c.find(text::lossy_utf8(path)) == std::string::npos) bare.context(c);
            return {path, SkipKind::Damaged, plain_early_end(bare.chain())};
        }
    }
    return {path, SkipKind::NotDicom, "not readable as DICOM"};
}

// Why a file of the load that was not taken as DICOM was not, through the descriptor its opener
// gave (`reach`).
Skipped unread_through(const fs::path& path, const detail::Reach& reach) {
    if (!reach.ok()) return {path, SkipKind::Unopened, lower_first(reach.refusal().root())};
    return unread_open(path, reach.fd(), reach);
}

}  // namespace

std::string_view skip_kind_name(SkipKind kind) {
    switch (kind) {
        case SkipKind::Folder: return "folder";
        case SkipKind::NotDicom: return "not_dicom";
        case SkipKind::Damaged: return "damaged";
        case SkipKind::TooShort: return "too_short";
        case SkipKind::Unopened: return "unopened";
        case SkipKind::Special: return "special";
        case SkipKind::Link: return "link";
        case SkipKind::Repeat: return "repeat";
    }
    return "unknown";
}

std::vector<Skipped> walk_skips(const std::vector<dirwalk::Entry>& entries, const fs::path& root) {
    std::vector<Skipped> out;
    for (const auto& e : entries) {
        auto why = dirwalk::not_read(e, root);
        if (!why) continue;
        SkipKind kind = SkipKind::Special;
        switch (e.type) {
            case dirwalk::FileType::Regular: continue;
            case dirwalk::FileType::Directory:
                if (e.error != 0) {
                    out.push_back({e.path, SkipKind::Folder, lower_first(std::strerror(e.error))});
                    continue;
                }
                kind = SkipKind::Repeat;
                break;
            case dirwalk::FileType::Symlink: kind = SkipKind::Link; break;
            case dirwalk::FileType::Other: kind = SkipKind::Special; break;
        }
        out.push_back({e.path, kind, std::move(*why)});
    }
    return out;
}

Skipped unread_file(const fs::path& path) {
    const dirwalk::Entry e = dirwalk::entry_of(path);
    if (e.type == dirwalk::FileType::Other && e.special == dirwalk::Special::None)
        return {path, SkipKind::Unopened, lower_first(std::strerror(e.error != 0 ? e.error : ENOENT))};
    if (e.type != dirwalk::FileType::Regular) {
        auto skips = walk_skips({e}, path.parent_path());
        if (!skips.empty()) return std::move(skips.front());
    }
    const dirwalk::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return {path, SkipKind::Unopened, lower_first(std::strerror(errno))};
    return unread_open(path, fd.get(), detail::Reach(nullptr, path));
}

std::optional<std::string> pixels_cut_short(const fs::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto file = dicomfile::read_fast(path, dicomfile::Extent::Header, 0);
    if (!file || file->encapsulated || file->elements.empty()) return std::nullopt;
    const FastItem ds{&*file, &file->elements};
    const auto rows = ds.i32(DCM_Rows), cols = ds.i32(DCM_Columns), bits = ds.i32(DCM_BitsAllocated);
    if (!rows || !cols || !bits || *rows <= 0 || *cols <= 0 || *bits <= 0 || *bits % 8 != 0) return std::nullopt;
    std::int64_t samples = std::max<std::int64_t>(1, ds.i32(DCM_SamplesPerPixel).value_or(1));
    // 4:2:2 colour holds two samples a pixel (two lumas share one pair of chromas).
    if (const std::string pi = ds.str(DCM_PhotometricInterpretation).value_or("");
        samples == 3 && (pi.starts_with("YBR_FULL_422") || pi.starts_with("YBR_PARTIAL_422")))
        samples = 2;
    const std::int64_t frames = std::max<std::int64_t>(1, ds.i32(DCM_NumberOfFrames).value_or(1));
    const std::uint64_t need = static_cast<std::uint64_t>(*rows) * static_cast<std::uint64_t>(*cols) *
                               static_cast<std::uint64_t>(samples) * static_cast<std::uint64_t>(frames) *
                               static_cast<std::uint64_t>(*bits / 8);
    // Pixel Data begins after the last element before it: at the first of its tags after that in
    // what the header read holds (an icon's, within a sequence, would come earlier, never later),
    // and its own header takes 8 bytes, or 12 under explicit VR.
    std::uint64_t header_end = 0;
    for (const auto& e : file->elements) header_end = std::max<std::uint64_t>(header_end, e.at + e.length);
    std::uint64_t starts = header_end;
    const std::array<std::uint8_t, 4> tag = file->big_endian ? std::array<std::uint8_t, 4>{0x7F, 0xE0, 0x00, 0x10}
                                                             : std::array<std::uint8_t, 4>{0xE0, 0x7F, 0x10, 0x00};
    const std::uint8_t* held = file->bytes.data();
    if (header_end < file->size) {
        const auto at = std::search(held + header_end, held + file->size, tag.begin(), tag.end());
        if (at != held + file->size) starts = static_cast<std::uint64_t>(at - held);
    }
    const std::uint64_t own_header = file->implicit_vr ? 8 : 12;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= starts + own_header + need) return std::nullopt;
    return fmt::format("its pixel data needs {} bytes, and the file ends {} bytes after its header", need,
                       size > starts + own_header ? size - starts - own_header : 0);
}

std::vector<std::string> skip_warnings(const std::vector<Skipped>& skipped, const fs::path& base) {
    std::vector<std::string> out;
    const auto shown = [&](const Skipped& s) { return s.shown.empty() ? shown_name(s.path, base) : s.shown; };
    // Each group names its entries (the first few) beside its count, so a skipped entry can be
    // found.
    struct Group {
        std::size_t count = 0;
        std::vector<std::string> names;
        void add(std::string name) {
            if (++count <= kNamedSkips) names.push_back(std::move(name));
        }
        std::string list() const {
            std::string t = fmt::format("{}", fmt::join(names, ", "));
            if (count > names.size()) t += fmt::format(" and {} more", count - names.size());
            return t;
        }
    };
    // The entries of `kinds`, each with its own reason unless it is of `plain`.
    const auto group = [&](std::initializer_list<SkipKind> kinds, std::optional<SkipKind> plain = std::nullopt) {
        Group g;
        for (const auto& s : skipped)
            if (std::find(kinds.begin(), kinds.end(), s.kind) != kinds.end())
                g.add(s.kind == plain ? shown(s) : fmt::format("{}: {}", shown(s), s.reason));
        return g;
    };
    for (const auto& s : skipped)
        if (s.kind == SkipKind::Folder)
            out.push_back(fmt::format("folder {} could not be read ({}) - its files were skipped", shown(s), s.reason));
    // Files read and not taken: plain non-DICOM files by name, damaged and short ones with why.
    if (const Group g = group({SkipKind::NotDicom, SkipKind::Damaged, SkipKind::TooShort}, SkipKind::NotDicom);
        g.count > 0)
        out.push_back(fmt::format("{} file(s) were not readable as DICOM and were skipped ({})", g.count, g.list()));
    // Files that could not be opened, by reason.
    std::vector<std::pair<std::string, Group>> unopened;
    for (const auto& s : skipped) {
        if (s.kind != SkipKind::Unopened) continue;
        auto it = std::find_if(unopened.begin(), unopened.end(), [&](const auto& u) { return u.first == s.reason; });
        if (it == unopened.end()) it = unopened.insert(unopened.end(), {s.reason, Group{}});
        it->second.add(shown(s));
    }
    for (const auto& [reason, g] : unopened)
        out.push_back(fmt::format("{} file(s) could not be opened: {} ({})", g.count, reason, g.list()));
    if (const Group g = group({SkipKind::Special}); g.count > 0)
        out.push_back(
            fmt::format("{} special file(s) were not read, as reading one may block ({})", g.count, g.list()));
    if (const Group g = group({SkipKind::Link}); g.count > 0)
        out.push_back(fmt::format("{} link(s) could not be followed and were skipped ({})", g.count, g.list()));
    if (const Group g = group({SkipKind::Repeat}); g.count > 0)
        out.push_back(fmt::format("{} folder(s) met again through links were not read again ({})", g.count, g.list()));
    return out;
}

namespace {

// The deepest folder holding every path (empty when they share none).
fs::path common_folder(const std::vector<fs::path>& paths) {
    fs::path common = paths.front().parent_path();
    for (const auto& p : paths) {
        const fs::path parent = p.parent_path();
        fs::path shared;
        for (auto a = common.begin(), b = parent.begin(); a != common.end() && b != parent.end() && *a == *b; ++a, ++b)
            shared /= *a;
        common = std::move(shared);
    }
    return common;
}

Result<LoadedStudy> load_files_in(const std::vector<fs::path>& given, std::string_view label, const fs::path& base,
                                  std::vector<std::string> early_warnings, std::vector<Skipped> early_skips,
                                  progress::Progress& progress, const OpenFile* open, const LoadOptions& options);

}  // namespace

Result<LoadedStudy> load_directory(const fs::path& dir, progress::Progress& progress) {
    return load_directory(dir, progress, {});
}

Result<LoadedStudy> load_directory(const fs::path& dir, progress::Progress& progress, const PruneWalk& prune,
                                   const OpenFile& open, const LoadOptions& options) {
    progress.set("Scanning directory");
    const std::string shown = text::lossy_utf8(dir);
    std::error_code ec;
    const fs::file_type type = fs::status(dir, ec).type();
    if (type == fs::file_type::not_found) return fail(ErrorKind::NotFound, "{} does not exist", shown);
    if (type != fs::file_type::none && type != fs::file_type::directory)
        return fail(ErrorKind::InvalidArgument, "{} is a file, not a folder", shown);
    QRV_TRY(auto entries, dirwalk::walk(dir));
    if (progress.cancelled()) return fail(detail::cancelled_error());
    std::vector<fs::path> files;
    std::vector<std::string> warnings;
    if (prune) warnings = prune(entries);
    // What the walk met and no read will take (folders it could not list, special files, links
    // that lead nowhere or back) is named, not lost unseen.
    std::vector<Skipped> skips = walk_skips(entries, dir);
    for (auto& e : entries)
        if (e.type == dirwalk::FileType::Regular) files.push_back(std::move(e.path));
    if (files.empty()) {
        for (auto& w : skip_warnings(skips, dir)) warnings.push_back(std::move(w));
        if (!warnings.empty()) return fail("No files found in {}: {}", shown, fmt::join(warnings, "; "));
        return fail("No files found in {}", shown);
    }
    return load_files_in(files, shown, dir, std::move(warnings), std::move(skips), progress, open ? &open : nullptr,
                         options);
}

Result<LoadedStudy> load_files(const std::vector<fs::path>& given, std::string_view label, progress::Progress& progress,
                               const OpenFile& open) {
    if (given.empty()) return fail("No files to open");
    return load_files_in(given, label, common_folder(given), {}, {}, progress, open ? &open : nullptr, {});
}

namespace {

// Every file's header read, in parallel; a file not taken as DICOM leaves its entry empty and
// says why in `unread_why` (a confined load's from the descriptor its opener gave, or the
// opener's refusal).
std::vector<std::optional<Scanned>> scan_headers(const std::vector<fs::path>& paths, progress::Progress& progress,
                                                 detail::Stage& headers, const OpenFile* open,
                                                 std::vector<std::optional<Skipped>>& unread_why) {
    return par::map_index(paths.size(), [&](std::size_t i) {
        if (progress.cancelled()) return std::optional<Scanned>();  // asked to stop: no further file is read
        std::optional<Scanned> record;
        if (open) {
            const detail::Reach reach(open, paths[i]);
            if (reach.ok()) record = scan_header(paths[i], &reach);
            if (!record) unread_why[i] = unread_through(paths[i], reach);
        } else {
            record = scan_header(paths[i]);
            if (!record) unread_why[i] = unread_file(paths[i]);
        }
        headers.done();
        return record;
    });
}

// The error of a load that found no DICOM file: why the first file was not read, so that a
// refusal of one file says what is wrong with it.
std::unexpected<Error> no_dicom_error(const std::vector<fs::path>& paths, std::string_view label,
                                      const std::vector<std::size_t>& unread,
                                      const std::vector<std::optional<Skipped>>& unread_why, const LoadedStudy& study,
                                      const OpenFile* open) {
    std::string why;
    if (!unread.empty()) {
        const std::optional<Skipped>& first = unread_why[unread.front()];
        if (first && first->kind != SkipKind::NotDicom) {
            why = fmt::format("{}: {}", text::lossy_utf8(paths[unread.front()]), first->reason);
        } else if (const detail::Reach reach(open, paths[unread.front()]); !reach.ok()) {
            why = fmt::format("{}: {}", text::lossy_utf8(paths[unread.front()]), lower_first(reach.refusal().root()));
        } else if (auto opened = dicomfile::open(reach.path(), DCM_PixelData); !opened) {
            why = plain_early_end(reach.own(opened.error()).chain());
        }
    }
    // An error carries no warnings: when more than one entry was left out, it names them all.
    const std::string others =
        study.skipped.size() > 1 ? fmt::format(": {}", fmt::join(study.warnings, "; ")) : std::string();
    if (why.empty()) return fail("No DICOM files found in {}{}", label, others);
    return fail("No DICOM files found in {} ({}){}", label, why, others);
}

// The patient shown: the first record's that names one; several patients are loaded together as
// the selection asks, but not silently.
void patient_of(const std::vector<Scanned*>& records, LoadedStudy& study) {
    for (const Scanned* r : records) {
        if (!r->info.patient_id.empty()) {
            study.meta = PatientMeta{r->info.patient_name, r->info.patient_id, r->info.study_date,
                                     r->info.study_description, r->info.study_id};
            study.meta_character_set = r->info.character_set;
            break;
        }
    }
    std::vector<std::string> patient_ids;
    for (const Scanned* r : records)
        if (!r->info.patient_id.empty() &&
            std::find(patient_ids.begin(), patient_ids.end(), r->info.patient_id) == patient_ids.end())
            patient_ids.push_back(r->info.patient_id);
    if (patient_ids.size() > 1)
        study.warnings.push_back(fmt::format("the folder holds files of {} patients ({}); showing {} ({})",
                                             patient_ids.size(), fmt::join(patient_ids, ", "), study.meta.patient_name,
                                             study.meta.patient_id));
}

// Enhanced multi-frame images met: how many files, and the names of their kinds.
struct Enhanced {
    std::vector<std::string> names;
    std::size_t count = 0;
};

// Each record's path moves to its list: a path copied copies its parts too.
Enhanced sort_by_kind(const std::vector<Scanned*>& records, PathLists& lists, SeriesGroups& groups) {
    std::unordered_set<std::string> positioned_series;
    for (const Scanned* r : records)
        if (r->positioned) positioned_series.insert(r->info.series_instance_uid);
    const bool any_positioned = !positioned_series.empty();

    const std::vector<FileKind> kinds =
        par::map(records, [&](const Scanned* r) { return classify(*r, any_positioned, positioned_series); });
    // Enhanced multi-frame images are not read as volumes; they go where their kind sends them,
    // and the load says why no volume came of them.
    Enhanced enhanced;
    for (const Scanned* r : records)
        if (const auto name = enhanced_class(r->sop_class_uid)) {
            ++enhanced.count;
            if (std::find(enhanced.names.begin(), enhanced.names.end(), *name) == enhanced.names.end())
                enhanced.names.emplace_back(*name);
        }
    for (std::size_t k = 0; k < records.size(); ++k) {
        Scanned* r = records[k];
        fs::path& path = r->info.files.front();
        switch (kinds[k]) {
            case FileKind::Struct: lists.structs.push_back(std::move(path)); break;
            case FileKind::Seg: lists.segs.push_back(std::move(path)); break;
            case FileKind::Dose: lists.doses.push_back(std::move(path)); break;
            case FileKind::Plan: lists.plans.push_back(std::move(path)); break;
            case FileKind::Reg: lists.regs.push_back(std::move(path)); break;
            case FileKind::Record: lists.records.push_back(std::move(path)); break;
            case FileKind::Planar: lists.planar.push_back(std::move(path)); break;
            case FileKind::Image: groups.add(*r); break;
            case FileKind::Ignored: break;
        }
    }
    return enhanced;
}

// The volume of the study's first series, its window and warnings (its voxels only when `voxels`
// holds); an error only when its reconstruction fails (running out of memory leaves the study
// without a volume).
std::optional<Error> load_volume(LoadedStudy& study, const SeriesGroups& groups, std::size_t first,
                                 progress::Progress& progress, const detail::Stage& whole, const OpenFile* open,
                                 bool voxels) {
    if (study.series.empty()) {
        study.warnings.push_back(
            "No image series with slice positions - nothing to reconstruct a volume from. Everything else in the "
            "selection was loaded; single images are under Planar images.");
        return std::nullopt;
    }
    std::optional<Result<SeriesVolume>> sv;
    try {
        const detail::Stage volume = whole.part(0.4f, 0.5f, 0);
        sv = detail::reconstruct(study.series.front(), progress, volume, groups.placed[first], open);
    } catch (const std::bad_alloc&) {
        // The study loads without a volume, as when a single object runs out of memory.
        study.warnings.push_back(detail::out_of_memory_text(study.series.front()));
    }
    if (sv) {
        if (!*sv) return std::move(sv->error());
        study.window = (*sv)->window;
        for (auto& w : (*sv)->warnings) study.warnings.push_back(std::move(w));
        if (!voxels) {
            // Given back to the system, not kept for a later volume: no other is coming.
            volume::Voxels().swap((*sv)->volume.voxels);
            base::UninitVector<float>().swap((*sv)->volume.real_voxels);
            large_blocks::release();
        }
        study.volume = std::make_shared<const volume::Volume>(std::move((*sv)->volume));
    }
    return std::nullopt;
}

Result<LoadedStudy> load_files_in(const std::vector<fs::path>& given, std::string_view label, const fs::path& base,
                                  std::vector<std::string> early_warnings, std::vector<Skipped> early_skips,
                                  progress::Progress& progress, const OpenFile* open, const LoadOptions& options) {
    if (given.empty()) return fail("No files to open");
    progress.set(fmt::format("Reading headers of {} files", given.size()));
    dcmtk_setup::ensure();

    // In path order: a folder's walk gives them so already, and the copy and the sort, slow for
    // paths compared part by part, are then skipped.
    std::vector<fs::path> sorted;
    if (!std::is_sorted(given.begin(), given.end())) {
        sorted = given;
        std::stable_sort(sorted.begin(), sorted.end());
    }
    const std::vector<fs::path>& paths = sorted.empty() ? given : sorted;

    // The fraction: headers read of the files given, then the volume's slices decoded, then the
    // objects read.
    const detail::Stage whole(&progress, 0.0f, 1.0f, 0);
    detail::Stage headers = whole.part(0.0f, 0.4f, paths.size());
    // Why each file that is not taken as DICOM was not.
    std::vector<std::optional<Skipped>> unread_why(paths.size());
    std::vector<std::optional<Scanned>> scanned = scan_headers(paths, progress, headers, open, unread_why);
    if (progress.cancelled()) return fail(detail::cancelled_error());
    // The records read, in path order, left where the scan put them.
    std::vector<Scanned*> records;
    records.reserve(scanned.size());
    std::vector<std::size_t> unread;
    for (std::size_t i = 0; i < scanned.size(); ++i) {
        if (scanned[i])
            records.push_back(&*scanned[i]);
        else
            unread.push_back(i);
    }

    LoadedStudy study;
    study.warnings = std::move(early_warnings);
    // Every entry left out is named with why, the walk's and the unread files' together in path
    // order; the warnings group them by kind.
    study.skipped = std::move(early_skips);
    for (std::size_t i : unread)
        if (unread_why[i]) study.skipped.push_back(*unread_why[i]);
    std::stable_sort(study.skipped.begin(), study.skipped.end(),
                     [](const Skipped& a, const Skipped& b) { return a.path < b.path; });
    for (auto& s : study.skipped) s.shown = shown_name(s.path, base);
    for (auto& w : skip_warnings(study.skipped, base)) study.warnings.push_back(std::move(w));
    if (records.empty()) return no_dicom_error(paths, label, unread, unread_why, study, open);

    patient_of(records, study);
    PathLists lists;
    SeriesGroups groups;
    const Enhanced enhanced = sort_by_kind(records, lists, groups);
    records.clear();
    scanned.clear();

    const std::vector<std::size_t> order = groups.finish(study.warnings);
    study.series.reserve(order.size());
    for (std::size_t i : order) study.series.push_back(std::move(groups.series[i]));

    if (progress.cancelled()) return fail(detail::cancelled_error());
    if (auto error = load_volume(study, groups, study.series.empty() ? 0 : order.front(), progress, whole, open,
                                 options.image_voxels))
        return std::unexpected(std::move(*error));

    if (enhanced.count > 0)
        study.warnings.push_back(
            fmt::format("{} file(s) hold {} images, which are not read as a volume: enhanced "
                        "multi-frame images are not supported",
                        enhanced.count, fmt::join(enhanced.names, ", ")));

    if (progress.cancelled()) return fail(detail::cancelled_error());
    detail::Stage objects = whole.part(0.9f, 0.1f, 0);
    objects.show(0.0f);
    parse_objects(lists, study.volume->frame_of_reference_uid, base, study, progress, objects, open);
    if (progress.cancelled()) return fail(detail::cancelled_error());
    study.fourd_groups = fourd::detect(study.series);
    study.active_series = 0;
    return study;
}

}  // namespace

std::vector<SeriesInfo> image_series(std::vector<detail::HeaderRecord> heads, std::vector<std::string>& warnings) {
    std::unordered_set<std::string> positioned_series;
    for (const auto& h : heads)
        if (h.positioned) positioned_series.insert(h.info.series_instance_uid);
    SeriesGroups groups;
    for (auto& h : heads)
        if (classify(h, !positioned_series.empty(), positioned_series) == FileKind::Image) groups.add(h);
    const std::vector<std::size_t> order = groups.finish(warnings);
    std::vector<SeriesInfo> out;
    out.reserve(order.size());
    for (std::size_t i : order) out.push_back(std::move(groups.series[i]));
    return out;
}

}  // namespace qrv::loader
