#include "rt/rtstruct.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <fmt/format.h>

#include "base/progress.hpp"
#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "rt/object_kind.hpp"

namespace qrv::rtstruct {

namespace {

using elements::f64s_of;
using elements::i32_of;
using elements::items_of;
using elements::str_of;

// Colours for ROIs that bring none, by the position of their ROI Contour item.
constexpr std::array<std::array<uint8_t, 3>, 12> PALETTE{{
    {0xe6, 0x19, 0x4b},
    {0x3c, 0xb4, 0x4b},
    {0xff, 0xe1, 0x19},
    {0x00, 0x82, 0xc8},
    {0xf5, 0x82, 0x30},
    {0x91, 0x1e, 0xb4},
    {0x46, 0xf0, 0xf0},
    {0xf0, 0x32, 0xe6},
    {0xd2, 0xf5, 0x3c},
    {0xfa, 0xbe, 0xbe},
    {0x00, 0x80, 0x80},
    {0xaa, 0x6e, 0x28},
}};

// A colour component: clamped into 0…255 and truncated; NaN gives 0.
uint8_t colour_byte(double v) {
    if (std::isnan(v)) return 0;
    return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
}

// The first item of a sequence, or null when it is absent, not a sequence or empty.
DcmItem* first_item(DcmItem* item, const DcmTagKey& tag) {
    if (item == nullptr) return nullptr;
    auto items = items_of(*item, tag);
    return items && !items->empty() ? items->front() : nullptr;
}

int precedence(const std::string& type) {
    if (type == "EXTERNAL") return 0;
    if (type == "PTV") return 1;
    if (type == "CTV") return 2;
    if (type == "GTV") return 3;
    return 4;
}

template <class V>
const V* lookup(const std::vector<std::pair<int32_t, V>>& table, int32_t number) {
    for (const auto& [n, v] : table)
        if (n == number) return &v;
    return nullptr;
}

// The share of a structure set's load that reading its file takes; its contours take the rest.
constexpr float kReadShare = 0.3f;

// What the file read reports through: its share of the file, as the first part of the load.
class ReadPart final : public progress::ProgressSink {
public:
    explicit ReadPart(progress::ProgressSink& sink) : sink_(sink) {}
    void report(std::string_view message, float fraction) override {
        sink_.report(message, kReadShare * std::clamp(fraction, 0.0f, 1.0f));
    }
    bool cancelled() const override { return sink_.cancelled(); }

private:
    progress::ProgressSink& sink_;
};

// Counts the contours read over all ROIs: reports the rising share of them about every 200th of
// them, and tells whether the load has been cancelled, seen every few contours.
class ContourCount {
public:
    ContourCount(progress::ProgressSink& sink, std::size_t total)
        : sink_(sink), total_(std::max<std::size_t>(total, 1)), every_(total / 200 + 1) {}
    // One more contour read; false once the load is cancelled.
    bool next() {
        ++done_;
        if (done_ % kCancelEvery == 0 && sink_.cancelled()) return false;
        if (done_ % every_ == 0)
            sink_.report({}, kReadShare + (1.0f - kReadShare) * static_cast<float>(static_cast<double>(done_) /
                                                                                   static_cast<double>(total_)));
        return true;
    }

private:
    static constexpr std::size_t kCancelEvery = 64;
    progress::ProgressSink& sink_;
    std::size_t total_;
    std::size_t every_;
    std::size_t done_ = 0;
};

// The contours of one ROI Contour item; nothing once `count` says the load was cancelled.
std::optional<std::vector<Contour>> read_contours(const std::vector<DcmItem*>* items, ContourCount& count) {
    std::vector<Contour> out;
    if (items == nullptr) return out;
    for (DcmItem* c : *items) {
        if (!count.next()) return std::nullopt;
        auto data = f64s_of(*c, DCM_ContourData);
        // The toolkit reads a long value from the file when it is first asked for and keeps it:
        // each contour's text goes once its points are taken, so the file's contours are never
        // held as text and as points at once.
        delete c->remove(DCM_ContourData);
        if (!data || data->size() < 3) continue;
        Contour contour;
        contour.geometric_type = str_of(*c, DCM_ContourGeometricType).value_or("CLOSED_PLANAR");
        contour.points.reserve(data->size() / 3);
        for (std::size_t i = 0; i + 3 <= data->size(); i += 3)
            contour.points.push_back({(*data)[i], (*data)[i + 1], (*data)[i + 2]});
        out.push_back(std::move(contour));
    }
    return out;
}

// A ROI counts as a point ROI when every contour is a "POINT" or holds exactly one point.
bool all_point_like(const Roi& roi) {
    for (const auto& c : roi.contours)
        if (c.geometric_type != "POINT" && c.points.size() != 1) return false;
    return true;
}

}  // namespace

std::string copy_description(std::string_view from) {
    std::string out = from.empty() ? std::string(kCopyMark) : fmt::format("{} from {}", kCopyMark, from);
    // A Long String holds 64 characters; cut at a character's start.
    if (out.size() > 64) {
        std::size_t n = 64;
        while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xC0) == 0x80) --n;
        out.resize(n);
    }
    return out;
}

bool is_copy_description(std::string_view description) { return description.starts_with(kCopyMark); }

bool is_copy(const Roi& roi) { return is_copy_description(roi.generation_description); }

std::optional<geometry::Vec3> Roi::point() const {
    if (contours.empty() || !all_point_like(*this)) return std::nullopt;
    if (contours.front().points.empty()) return std::nullopt;
    return contours.front().points.front();
}

bool Roi::set_point(const geometry::Vec3& p) {
    if (!all_point_like(*this)) return false;
    contours.assign(1, Contour{{p}, "POINT"});
    return true;
}

Result<StructureSet> load(const std::filesystem::path& path) {
    progress::Quiet quiet;
    return load(path, quiet);
}

Result<StructureSet> load(const std::filesystem::path& path, progress::ProgressSink& sink) {
    QRV_CHECK(object_kind::check_file(path, "an RT Structure Set", {UID_RTStructureSetStorage}, {"RTSTRUCT"}));
    ReadPart read_part(sink);
    QRV_TRY(dicomfile::File file, dicomfile::open_object(path, "RTSTRUCT", read_part));
    DcmDataset& ds = *file->getDataset();
    QRV_CHECK(object_kind::check(ds, path, "an RT Structure Set", {UID_RTStructureSetStorage}, {"RTSTRUCT"}));
    // The names are kept in UTF-8, whatever set the file declares (a surname with an umlaut in a ROI
    // name); one that declares none and holds texts that are not UTF-8 is read as Latin-1, the set
    // such files hold most often. A file whose texts cannot be converted keeps them as they are.
    if (!ds.tagExists(DCM_SpecificCharacterSet)) {
        DcmStack stack;
        while (ds.nextObject(stack, OFTrue).good()) {
            char* raw = nullptr;
            Uint32 len = 0;
            if (!stack.top()->isLeaf() || !stack.top()->isAffectedBySpecificCharacterSet() ||
                static_cast<DcmElement*>(stack.top())->getString(raw, len).bad() || raw == nullptr)
                continue;
            if (const std::string_view v(raw, len); text::lossy_utf8(v) != v) {
                ds.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
                break;
            }
        }
    }
    (void)ds.convertToUTF8();

    StructureSet set;
    set.label = str_of(ds, DCM_StructureSetLabel)
                    .or_else([&] { return str_of(ds, DCM_StructureSetName); })
                    .value_or("Structure Set");

    if (DcmItem* frame = first_item(&ds, DCM_ReferencedFrameOfReferenceSequence)) {
        set.frame_of_reference_uid = str_of(*frame, DCM_FrameOfReferenceUID).value_or("");
        DcmItem* series = first_item(first_item(frame, DCM_RTReferencedStudySequence), DCM_RTReferencedSeriesSequence);
        if (series != nullptr) set.referenced_series_uid = str_of(*series, DCM_SeriesInstanceUID).value_or("");
    }

    std::vector<std::pair<int32_t, std::string>> names, descriptions, generations, types;
    if (auto items = items_of(ds, DCM_StructureSetROISequence)) {
        for (DcmItem* it : *items) {
            const int32_t number = i32_of(*it, DCM_ROINumber).value_or(-1);
            names.emplace_back(number, str_of(*it, DCM_ROIName).value_or(fmt::format("ROI {}", number)));
            if (auto d = str_of(*it, DCM_ROIDescription)) descriptions.emplace_back(number, std::move(*d));
            if (auto g = str_of(*it, DCM_ROIGenerationDescription)) generations.emplace_back(number, std::move(*g));
        }
    }
    if (auto items = items_of(ds, DCM_RTROIObservationsSequence)) {
        for (DcmItem* it : *items)
            types.emplace_back(i32_of(*it, DCM_ReferencedROINumber).value_or(-1),
                               str_of(*it, DCM_RTROIInterpretedType).value_or(""));
    }

    if (auto items = items_of(ds, DCM_ROIContourSequence)) {
        // Each ROI's contour items, and their count over all ROIs, for the progress of the read.
        std::vector<std::optional<std::vector<DcmItem*>>> contour_items;
        contour_items.reserve(items->size());
        std::size_t contours = 0;
        for (DcmItem* it : *items) {
            contour_items.push_back(items_of(*it, DCM_ContourSequence));
            if (contour_items.back()) contours += contour_items.back()->size();
        }
        ContourCount count(sink, contours);
        set.rois.reserve(items->size());
        for (std::size_t i = 0; i < items->size(); ++i) {
            DcmItem& it = *(*items)[i];
            Roi roi;
            roi.number = i32_of(it, DCM_ReferencedROINumber).value_or(-1);
            const std::string* name = lookup(names, roi.number);
            roi.name = name ? *name : fmt::format("ROI {}", roi.number);
            auto colour = f64s_of(it, DCM_ROIDisplayColor);
            if (colour && colour->size() >= 3)
                roi.color = {colour_byte((*colour)[0]), colour_byte((*colour)[1]), colour_byte((*colour)[2])};
            else
                roi.color = PALETTE[i % PALETTE.size()];
            auto contours_read = read_contours(contour_items[i] ? &*contour_items[i] : nullptr, count);
            if (!contours_read)
                return fail(Error("the read was cancelled", ErrorKind::Cancelled)
                                .context("read RTSTRUCT {}", text::lossy_utf8(path)));
            roi.contours = std::move(*contours_read);
            if (const std::string* t = lookup(types, roi.number)) roi.interpreted_type = *t;
            if (const std::string* d = lookup(descriptions, roi.number)) roi.description = *d;
            if (const std::string* g = lookup(generations, roi.number)) roi.generation_description = *g;
            set.rois.push_back(std::move(roi));
        }
    }

    if (set.rois.size() >= 2) {
        std::vector<std::pair<int, std::string>> keys;
        keys.reserve(set.rois.size());
        for (const Roi& r : set.rois) keys.emplace_back(precedence(r.interpreted_type), text::lower(r.name));
        std::vector<std::size_t> order(set.rois.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        std::vector<Roi> sorted;
        sorted.reserve(order.size());
        for (std::size_t k : order) sorted.push_back(std::move(set.rois[k]));
        set.rois = std::move(sorted);
    }

    set.sop_instance_uid = str_of(ds, DCM_SOPInstanceUID).value_or("");
    set.series_instance_uid = str_of(ds, DCM_SeriesInstanceUID).value_or("");
    set.study_instance_uid = str_of(ds, DCM_StudyInstanceUID).value_or("");
    set.patient_name = str_of(ds, DCM_PatientName).value_or("");
    set.patient_id = str_of(ds, DCM_PatientID).value_or("");
    set.study_description = str_of(ds, DCM_StudyDescription).value_or("");
    set.study_date = str_of(ds, DCM_StudyDate).value_or("");
    set.study_id = str_of(ds, DCM_StudyID).value_or("");
    set.file_name = text::file_stem(path) ? text::file_name(path) : std::string();
    set.path = path;
    set.approved = str_of(ds, DCM_ApprovalStatus) == std::optional<std::string>("APPROVED");
    return set;
}

bool same_rois(const std::vector<Roi>& a, const std::vector<Roi>& b) {
    const auto same_contours = [](const std::vector<Contour>& x, const std::vector<Contour>& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const Contour& c, const Contour& d) {
            return c.geometric_type == d.geometric_type &&
                   std::equal(c.points.begin(), c.points.end(), d.points.begin(), d.points.end(),
                              [](const auto& p, const auto& q) { return p.x == q.x && p.y == q.y && p.z == q.z; });
        });
    };
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [&](const Roi& x, const Roi& y) {
        return x.name == y.name && x.interpreted_type == y.interpreted_type && x.description == y.description &&
               x.generation_description == y.generation_description && x.number == y.number && x.color == y.color &&
               same_contours(x.contours, y.contours);
    });
}

}  // namespace qrv::rtstruct
