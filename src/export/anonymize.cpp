#include "export/anonymize.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrui.h>
#include <fmt/format.h>

#include "base/dirwalk.hpp"
#include "base/fsio.hpp"
#include "base/par.hpp"
#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"
#include "export/file_copy_internal.hpp"

namespace qrv::anonymize {

namespace fs = std::filesystem;

// ---- rule table -------------------------------------------------------------------------------

std::vector<Rule> rules() {
    using A = RuleAction;
    return {
        {DCM_PatientName, "PatientName", Vr::PN, A::Alias, true},
        {DCM_PatientID, "PatientID", Vr::LO, A::Alias, true},
        {DCM_PatientBirthDate, "PatientBirthDate", Vr::DA, A::Blank, true},
        {DCM_PatientBirthTime, "PatientBirthTime", Vr::TM, A::Blank, true},
        {DCM_PatientSex, "PatientSex", Vr::CS, A::Blank, true},
        {DCM_PatientAge, "PatientAge", Vr::AS, A::Blank, true},
        {DCM_PatientWeight, "PatientWeight", Vr::DS, A::Blank, true},
        {DCM_PatientSize, "PatientSize", Vr::DS, A::Blank, true},
        {DCM_RETIRED_OtherPatientIDs, "OtherPatientIDs", Vr::LO, A::Blank, true},
        {DCM_PatientAddress, "PatientAddress", Vr::LO, A::Blank, true},
        {DCM_PatientTelephoneNumbers, "PatientTelephoneNumbers", Vr::SH, A::Blank, true},
        {DCM_PatientComments, "PatientComments", Vr::LT, A::Blank, true},
        {DCM_EthnicGroup, "EthnicGroup", Vr::SH, A::Blank, true},
        {DCM_StudyDate, "StudyDate", Vr::DA, A::FixedDate, true},
        {DCM_SeriesDate, "SeriesDate", Vr::DA, A::FixedDate, true},
        {DCM_AcquisitionDate, "AcquisitionDate", Vr::DA, A::FixedDate, true},
        {DCM_ContentDate, "ContentDate", Vr::DA, A::FixedDate, true},
        {DCM_StudyTime, "StudyTime", Vr::TM, A::FixedTime, true},
        {DCM_SeriesTime, "SeriesTime", Vr::TM, A::FixedTime, true},
        {DCM_AcquisitionTime, "AcquisitionTime", Vr::TM, A::FixedTime, true},
        {DCM_ContentTime, "ContentTime", Vr::TM, A::FixedTime, true},
        {DCM_AccessionNumber, "AccessionNumber", Vr::SH, A::Blank, true},
        {DCM_ReferringPhysicianName, "ReferringPhysicianName", Vr::PN, A::Blank, true},
        {DCM_PerformingPhysicianName, "PerformingPhysicianName", Vr::PN, A::Blank, true},
        {DCM_PhysiciansOfRecord, "PhysiciansOfRecord", Vr::PN, A::Blank, true},
        {DCM_OperatorsName, "OperatorsName", Vr::PN, A::Blank, true},
        {DCM_InstitutionName, "InstitutionName", Vr::LO, A::Blank, true},
        {DCM_InstitutionAddress, "InstitutionAddress", Vr::ST, A::Blank, true},
        {DCM_InstitutionalDepartmentName, "InstitutionalDepartmentName", Vr::LO, A::Blank, true},
        {DCM_StationName, "StationName", Vr::SH, A::Blank, true},
        {DCM_DeviceSerialNumber, "DeviceSerialNumber", Vr::LO, A::Blank, true},
        {DCM_StudyID, "StudyID", Vr::SH, A::FixedText, true, "1"},
        {DCM_StudyDescription, "StudyDescription", Vr::LO, A::Keep, false},
        {DCM_SeriesDescription, "SeriesDescription", Vr::LO, A::Keep, false},
        {DCM_Manufacturer, "Manufacturer", Vr::LO, A::Keep, false},
        {DCM_ManufacturerModelName, "ManufacturerModelName", Vr::LO, A::Keep, false},
    };
}

std::vector<std::pair<DcmTagKey, std::string>> identity_tags() {
    static const std::set<std::string_view> left_out{"StudyID",     "PatientSex",    "PatientAge",        "PatientSize",
                                                     "StationName", "PatientWeight", "DeviceSerialNumber"};
    std::vector<std::pair<DcmTagKey, std::string>> out;
    for (const Rule& r : rules()) {
        const bool kind =
            r.action == RuleAction::Alias || r.action == RuleAction::Blank || r.action == RuleAction::FixedText;
        if (kind && !left_out.contains(r.keyword)) out.emplace_back(r.tag, r.keyword);
    }
    return out;
}

// ---- alias ------------------------------------------------------------------------------------

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct Sip {
    std::uint64_t v0, v1, v2, v3;
    std::uint64_t tail = 0;
    std::size_t fed = 0;

    explicit Sip(const AliasKey& k)
        : v0(k.k0 ^ 0x736f6d6570736575ULL),
          v1(k.k1 ^ 0x646f72616e646f6dULL),
          v2(k.k0 ^ 0x6c7967656e657261ULL),
          v3(k.k1 ^ 0x7465646279746573ULL) {}
    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void byte(std::uint8_t b) {
        tail |= std::uint64_t{b} << (8 * (fed % 8));
        ++fed;
        if (fed % 8 == 0) {
            v3 ^= tail;
            round();
            v0 ^= tail;
            tail = 0;
        }
    }
    void bytes(std::string_view s) {
        for (char c : s) byte(static_cast<std::uint8_t>(c));
    }
    void u64(std::uint64_t x) {
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    std::uint64_t finish() {
        const std::uint64_t b = tail | (std::uint64_t{fed & 0xff} << 56);
        v3 ^= b;
        round();
        v0 ^= b;
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::uint64_t siphash13(const AliasKey& key, std::string_view bytes) {
    Sip h(key);
    h.bytes(bytes);
    return h.finish();
}

std::optional<AliasKey> alias_key_from_hex(std::string_view text) {
    text = text::trim(text);
    if (text.size() != 32 || !std::all_of(text.begin(), text.end(), is_hex)) return std::nullopt;
    auto half = [](std::string_view h) { return std::stoull(std::string(h), nullptr, 16); };
    return AliasKey{half(text.substr(0, 16)), half(text.substr(16))};
}

std::string alias_key_hex(const AliasKey& key) { return fmt::format("{:016x}{:016x}", key.k0, key.k1); }

std::string patient_alias(const std::vector<std::string>& ids, const AliasKey& key) {
    Sip h(key);
    for (const auto& id : ids) {
        h.bytes(id);
        h.byte(0xff);
    }
    return fmt::format("anon_{:06x}", h.finish() & 0xffffff);
}

bool looks_anonymized(std::string_view value) {
    value = text::trim(value);
    while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
    value = text::trim(value);
    if (value.empty()) return true;
    return value.size() == 11 && value.starts_with("anon_") && std::all_of(value.begin() + 5, value.end(), is_hex);
}

// ---- walking data sets --------------------------------------------------------------------------

namespace {

std::string clean_uid(std::string_view v) {
    while (!v.empty() && v.back() == '\0') v.remove_suffix(1);
    return std::string(text::trim(v));
}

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

}  // namespace

void walk_stats(DcmItem& ds, std::unordered_set<std::string>& uids, std::size_t& private_count) {
    const unsigned long n = ds.card();
    for (unsigned long i = 0; i < n; ++i) {
        DcmElement* el = ds.getElement(i);
        if (el == nullptr) continue;
        if (el->getTag().getGroup() % 2 == 1) ++private_count;
        if (el->ident() == EVR_SQ) {
            auto* sq = static_cast<DcmSequenceOfItems*>(el);
            for (unsigned long k = 0; k < sq->card(); ++k)
                if (DcmItem* it = sq->getItem(k)) walk_stats(*it, uids, private_count);
        } else if (el->getTag().getEVR() == EVR_UI || el->ident() == EVR_UI) {
            for (const auto& v : split_values(raw_text(*el))) {
                std::string c = clean_uid(v);
                if (c.empty() || c.starts_with("1.2.840.10008")) continue;
                uids.insert(std::move(c));
            }
        }
    }
}

// ---- scan -----------------------------------------------------------------------------------------

namespace {

struct FileScan {
    std::string modality;
    std::vector<std::pair<std::size_t, std::string>> values;  // rule index, value text
    std::unordered_set<std::string> uids;
    std::size_t private_count = 0;
};

std::string value_text(DcmItem& ds, const DcmTagKey& tag, bool& present) {
    DcmElement* el = nullptr;
    present = ds.findAndGetElement(tag, el, OFFalse).good() && el != nullptr;
    if (!present || !el->isLeaf() || el->ident() == EVR_SQ || el->ident() == EVR_pixelSQ) return {};
    return std::string(text::trim(raw_text(*el)));
}

// The regular files below the root whose real location is inside it.
struct Listing {
    std::vector<fs::path> files;
    std::size_t outside = 0;
};

Listing list_inside(const fs::path& root, const fs::path& canon_root) {
    Listing out;
    auto entries = dirwalk::walk(root);
    if (!entries) return out;
    for (auto& e : *entries) {
        if (e.type != dirwalk::FileType::Regular) continue;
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

Result<ScanResult> scan(const fs::path& root, progress::Progress& progress, const AliasKey& key) {
    dcmtk_setup::ensure();
    progress.set("Scanning folder");
    const std::string shown = text::lossy_utf8(root);
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return fail("No files found in {}", shown);
    Listing listing = list_inside(root, canon_root);
    if (listing.files.empty()) return fail("No files found in {}", shown);

    const auto table = rules();
    progress::ItemCount read(progress, "Reading headers", listing.files.size(), 64);
    auto scans = par::map(listing.files, [&](const fs::path& p) -> std::optional<FileScan> {
        read.done();
        if (!dicomfile::require_regular(p)) return std::nullopt;
        auto file = dicomfile::open(p, DCM_PixelData);
        if (!file) return std::nullopt;
        DcmDataset& ds = *(*file)->getDataset();
        FileScan fsn;
        walk_stats(ds, fsn.uids, fsn.private_count);
        fsn.modality = elements::str_of(ds, DCM_Modality).value_or("?");
        for (std::size_t r = 0; r < table.size(); ++r) {
            bool present = false;
            std::string v = value_text(ds, table[r].tag, present);
            if (present) fsn.values.emplace_back(r, std::move(v));
        }
        return fsn;
    });

    ScanResult out;
    out.root = root;
    std::size_t non_dicom = 0;
    std::vector<std::set<std::string>> values(table.size());
    std::vector<std::size_t> file_counts(table.size(), 0);
    std::unordered_set<std::string> uids;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        auto& s = scans[i];
        if (!s) {
            ++non_dicom;
            continue;
        }
        out.files.push_back(listing.files[i]);
        ++out.modalities[s->modality];
        for (auto& [r, v] : s->values) {
            values[r].insert(std::move(v));
            ++file_counts[r];
        }
        uids.merge(s->uids);
        out.private_count += s->private_count;
    }
    if (out.files.empty()) return fail("No DICOM files found in {}", shown);

    // Patient identifiers: the distinct IDs, else the distinct names (sets are already sorted).
    std::vector<std::string> ids;
    if (file_counts[1] > 0)
        ids.assign(values[1].begin(), values[1].end());
    else if (file_counts[0] > 0)
        ids.assign(values[0].begin(), values[0].end());
    const std::string alias = patient_alias(ids, key);

    if (non_dicom > 0) out.notes.push_back(fmt::format("{} non-DICOM file(s) will be left untouched", non_dicom));
    if (ids.size() > 1)
        out.notes.push_back(
            fmt::format("{} distinct patients in this folder - they would all receive the same alias; "
                        "edit the PatientName/PatientID replacements if that is not intended",
                        ids.size()));
    if (listing.outside > 0)
        out.notes.push_back(fmt::format("{} file(s) reached through links that lead outside the folder were left out",
                                        listing.outside));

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
        out.findings.push_back(std::move(f));
    }
    out.uid_count = uids.size();
    progress.report("done", 1.0f);
    return out;
}

std::vector<Replacement> rows_of(const ScanResult& scan) {
    std::vector<Replacement> rows;
    for (const auto& f : scan.findings)
        if (f.apply) rows.push_back({f.tag, f.vr, std::string(text::trim(f.replacement))});
    return rows;
}

// ---- writing ------------------------------------------------------------------------------------

void transform(DcmItem& ds, bool remove_private, bool remap_uids, const UidMap& map) {
    std::vector<DcmTagKey> tags;
    for (unsigned long i = 0; i < ds.card(); ++i)
        if (DcmElement* el = ds.getElement(i)) tags.push_back(el->getTag());
    std::sort(tags.begin(), tags.end());
    for (const DcmTagKey& t : tags) {
        if (remove_private && t.getGroup() % 2 == 1) {
            ds.findAndDeleteElement(t, OFFalse, OFFalse);
            continue;
        }
        DcmElement* el = nullptr;
        if (ds.findAndGetElement(t, el, OFFalse).bad() || el == nullptr) continue;
        if (el->ident() == EVR_SQ) {
            auto* sq = static_cast<DcmSequenceOfItems*>(el);
            for (unsigned long k = 0; k < sq->card(); ++k)
                if (DcmItem* it = sq->getItem(k)) transform(*it, remove_private, remap_uids, map);
        } else if (remap_uids && el->ident() == EVR_UI) {
            auto parts = split_values(raw_text(*el));
            bool hit = false;
            for (auto& p : parts) {
                p = clean_uid(p);
                if (auto f = map.find(p); f != map.end()) {
                    p = f->second;
                    hit = true;
                }
            }
            if (!hit) continue;
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\\" : "") + parts[i];
            el->putString(joined.c_str());
        }
    }
}

namespace {

std::uint64_t seed_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return 0x5DEECE66DULL;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::string derive_uid(std::uint64_t seed, const std::string& old, std::uint64_t n) {
    auto h = [&](std::uint64_t k) {
        Sip s(AliasKey{});
        s.u64(k);
        s.bytes(old);
        s.byte(0xff);
        s.u64(n);
        return s.finish();
    };
    const std::uint64_t a = h(seed);
    const std::uint64_t b = h(seed ^ 0x9E3779B97F4A7C15ULL) % 10000000000000000000ULL;
    return fmt::format("2.25.{}{:019}", a, b);
}

// Replaces the element wherever it already occurs inside sequence items, at any depth, so that no
// identifying value survives in a nested item (a referenced patient, a request attribute).
void put_nested(DcmItem& ds, const DcmTagKey& tag, Vr vr, const std::string& text) {
    for (unsigned long i = 0; i < ds.card(); ++i) {
        DcmElement* el = ds.getElement(i);
        if (el == nullptr || el->ident() != EVR_SQ) continue;
        auto* sq = static_cast<DcmSequenceOfItems*>(el);
        for (unsigned long k = 0; k < sq->card(); ++k) {
            DcmItem* it = sq->getItem(k);
            if (it == nullptr) continue;
            if (it->tagExists(tag, OFFalse)) dicom_export::put_str(*it, tag, vr, text);
            put_nested(*it, tag, vr, text);
        }
    }
}

// A row: the top-level element is replaced or added (put_str stores exactly this text; "" keeps
// it present with an empty value), and copies of it inside sequence items are replaced too.
void put_row(DcmDataset& ds, const DcmTagKey& tag, Vr vr, const std::string& text) {
    dicom_export::put_str(ds, tag, vr, text);
    put_nested(ds, tag, vr, text);
}

}  // namespace

// ---- the basic confidentiality profile ----------------------------------------------------------

namespace {

const Rule* rule_of(const DcmTagKey& t) {
    static const std::vector<Rule> table = rules();
    for (const Rule& r : table)
        if (r.tag == t) return &r;
    return nullptr;
}

}  // namespace

const std::map<DcmTagKey, ProfileAction>& profile_table() {
    using P = ProfileAction;
    // Identifiers, free text and labels the basic profile removes or replaces, for the kinds of
    // object the program reads (images, RT objects, segmentations, registrations). Names, dates
    // and times are caught by their value representation wherever they stand; UIDs are renewed
    // through the UID map.
    static const std::map<DcmTagKey, P> table{
        {DCM_InstitutionCodeSequence, P::Remove},
        {DCM_ReferringPhysicianAddress, P::Remove},
        {DCM_ReferringPhysicianTelephoneNumbers, P::Remove},
        {DCM_ReferringPhysicianIdentificationSequence, P::Remove},
        {DCM_TimezoneOffsetFromUTC, P::Remove},
        {DCM_PhysiciansOfRecordIdentificationSequence, P::Remove},
        {DCM_PerformingPhysicianIdentificationSequence, P::Remove},
        {DCM_PhysiciansReadingStudyIdentificationSequence, P::Remove},
        {DCM_OperatorIdentificationSequence, P::Remove},
        {DCM_AdmittingDiagnosesDescription, P::Remove},
        {DCM_AdmittingDiagnosesCodeSequence, P::Remove},
        {DCM_ReferencedStudySequence, P::Remove},
        {DCM_ReferencedPatientSequence, P::Remove},
        {DCM_DerivationDescription, P::Remove},
        {DCM_RETIRED_IdentifyingComments, P::Remove},
        {DCM_IssuerOfPatientID, P::Remove},
        {DCM_IssuerOfPatientIDQualifiersSequence, P::Remove},
        {DCM_PatientInsurancePlanCodeSequence, P::Remove},
        {DCM_PatientPrimaryLanguageCodeSequence, P::Remove},
        {DCM_OtherPatientIDsSequence, P::Remove},
        {DCM_OtherPatientNames, P::Remove},
        {DCM_PatientBirthName, P::Remove},
        {DCM_RETIRED_MedicalRecordLocator, P::Remove},
        {DCM_PatientMotherBirthName, P::Remove},
        {DCM_MilitaryRank, P::Remove},
        {DCM_BranchOfService, P::Remove},
        {DCM_RETIRED_InsurancePlanIdentification, P::Remove},
        {DCM_CountryOfResidence, P::Remove},
        {DCM_RegionOfResidence, P::Remove},
        {DCM_MedicalAlerts, P::Remove},
        {DCM_Allergies, P::Remove},
        {DCM_Occupation, P::Remove},
        {DCM_AdditionalPatientHistory, P::Remove},
        {DCM_PregnancyStatus, P::Remove},
        {DCM_PatientReligiousPreference, P::Remove},
        {DCM_PatientSexNeutered, P::Remove},
        {DCM_ResponsibleOrganization, P::Remove},
        {DCM_ProtocolName, P::Remove},
        {DCM_RETIRED_AcquisitionComments, P::Remove},
        {DCM_AcquisitionDeviceProcessingDescription, P::Remove},
        {DCM_AcquisitionProtocolDescription, P::Remove},
        {DCM_DetectorID, P::Dummy},
        {DCM_PlateID, P::Remove},
        {DCM_GantryID, P::Remove},
        {DCM_GeneratorID, P::Remove},
        {DCM_ImageComments, P::Remove},
        {DCM_FrameComments, P::Remove},
        {DCM_AdmissionID, P::Remove},
        {DCM_CurrentPatientLocation, P::Remove},
        {DCM_PatientState, P::Remove},
        {DCM_RequestedProcedureDescription, P::Remove},
        {DCM_RequestedProcedureID, P::Remove},
        {DCM_ScheduledProcedureStepDescription, P::Remove},
        {DCM_ScheduledProcedureStepID, P::Remove},
        {DCM_PerformedProcedureStepID, P::Remove},
        {DCM_PerformedProcedureStepDescription, P::Remove},
        {DCM_PerformedStationName, P::Remove},
        {DCM_PerformedLocation, P::Remove},
        {DCM_CommentsOnThePerformedProcedureStep, P::Remove},
        {DCM_RequestAttributesSequence, P::Remove},
        {DCM_ContentSequence, P::Remove},
        {DCM_VerifyingOrganization, P::Remove},
        {DCM_OriginalAttributesSequence, P::Remove},
        {DCM_StructureSetLabel, P::Dummy},
        {DCM_StructureSetName, P::Remove},
        {DCM_StructureSetDescription, P::Remove},
        {DCM_ROIDescription, P::Remove},
        {DCM_ROIGenerationDescription, P::Remove},
        {DCM_ROIObservationLabel, P::Remove},
        {DCM_ROIObservationDescription, P::Remove},
        {DCM_RTPlanLabel, P::Dummy},
        {DCM_RTPlanName, P::Remove},
        {DCM_RTPlanDescription, P::Remove},
        {DCM_PrescriptionDescription, P::Remove},
        {DCM_DoseReferenceDescription, P::Remove},
        {DCM_FractionGroupDescription, P::Remove},
        {DCM_BeamDescription, P::Remove},
        {DCM_ContentLabel, P::Dummy},
        {DCM_ContentDescription, P::Empty},
    };
    return table;
}

std::string scrub_words(std::string_view text, const std::vector<std::string>& words) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    std::string out(text);
    for (const auto& w : words) {
        if (w.size() < 2) continue;
        for (std::size_t i = 0; i + w.size() <= out.size();) {
            bool hit = (i == 0 || !alnum(out[i - 1])) && (i + w.size() == out.size() || !alnum(out[i + w.size()]));
            for (std::size_t k = 0; hit && k < w.size(); ++k) hit = lower(out[i + k]) == lower(w[k]);
            if (hit)
                out.erase(i, w.size());
            else
                ++i;
        }
    }
    // Runs of blanks and separators left behind become one blank.
    std::string kept;
    for (char c : out) {
        if (c == ' ' && (kept.empty() || kept.back() == ' ')) continue;
        kept += c;
    }
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    return kept;
}

namespace {

// The dummy a Dummy action writes, by value representation.
const char* dummy_of(DcmEVR vr) {
    // DCMTK's value representations: the ones not named here share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (vr) {
        case EVR_DA: return "20000101";
        case EVR_TM: return "000000";
        case EVR_DT: return "20000101000000";
        case EVR_IS:
        case EVR_DS: return "0";
        default: return "ANONYMIZED";
    }
#pragma GCC diagnostic pop
}

struct ProfileRun {
    const std::vector<std::string>& words;
    std::set<DcmTagKey> row_tags;
    bool scrub_descriptions = true;
};

void profile_item(DcmItem& ds, const ProfileRun& run, int depth) {
    const auto& table = profile_table();
    std::vector<DcmTagKey> tags;
    for (unsigned long i = 0; i < ds.card(); ++i)
        if (DcmElement* el = ds.getElement(i)) tags.push_back(el->getTag());
    for (const DcmTagKey& t : tags) {
        DcmElement* el = nullptr;
        if (ds.findAndGetElement(t, el, OFFalse).bad() || el == nullptr) continue;
        if (const Rule* rule = rule_of(t)) {
            // The rows decide these; a description the caller keeps loses the patient's names.
            if (run.scrub_descriptions && (t == DCM_StudyDescription || t == DCM_SeriesDescription)) {
                const std::string v = raw_text(*el);
                const std::string c = scrub_words(v, run.words);
                if (c != v) el->putString(c.c_str());
            }
            // Inside sequence items, where the scan (which reads the top level) did not show
            // them, attributes without a row get the rule's own replacement.
            if (depth > 0 && !run.row_tags.contains(t)) {
                switch (rule->action) {
                    case RuleAction::Alias:
                    case RuleAction::Blank: el->putString(""); break;
                    case RuleAction::FixedDate: el->putString("20000101"); break;
                    case RuleAction::FixedTime: el->putString("000000"); break;
                    case RuleAction::FixedText: el->putString(rule->text); break;
                    case RuleAction::Keep: break;
                }
            }
            continue;
        }
        if (auto f = table.find(t); f != table.end()) {
            switch (f->second) {
                case ProfileAction::Remove: delete ds.remove(el); continue;
                case ProfileAction::Empty: el->putString(""); continue;
                case ProfileAction::Dummy: el->putString(dummy_of(el->ident())); continue;
            }
        }
        // DCMTK's value representations: the ones not named here share the default.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
        switch (el->ident()) {
            case EVR_SQ: {
                auto* sq = static_cast<DcmSequenceOfItems*>(el);
                for (unsigned long k = 0; k < sq->card(); ++k)
                    if (DcmItem* it = sq->getItem(k)) profile_item(*it, run, depth + 1);
                break;
            }
            case EVR_PN: el->putString(""); break;
            case EVR_DA:
            case EVR_TM:
            case EVR_DT:
                if (el->getLength() > 0) el->putString(dummy_of(el->ident()));
                break;
            default: break;
        }
#pragma GCC diagnostic pop
    }
}

}  // namespace

void apply_profile(DcmItem& ds, const std::vector<Replacement>& rows) {
    // The patient's name components and identifier, as they stand before the rows replace them.
    std::vector<std::string> words;
    for (const DcmTagKey& t : {DCM_PatientName, DCM_PatientID, DCM_RETIRED_OtherPatientIDs}) {
        DcmElement* el = nullptr;
        if (ds.findAndGetElement(t, el, OFFalse).bad() || el == nullptr) continue;
        std::string v = raw_text(*el), part;
        for (char c : v + "^") {
            if (c == '^' || c == '=' || c == '\\' || c == ' ' || c == ',') {
                if (!part.empty()) words.push_back(std::move(part));
                part.clear();
            } else {
                part += c;
            }
        }
        if (t != DCM_PatientName && !text::trim(v).empty()) words.emplace_back(text::trim(v));
    }
    std::sort(words.begin(), words.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    const bool cleared = std::any_of(rows.begin(), rows.end(), [](const Replacement& r) {
        return (r.tag == DCM_StudyDescription || r.tag == DCM_SeriesDescription) && r.text.empty();
    });
    ProfileRun run{words, {}, !cleared};
    for (const auto& r : rows) run.row_tags.insert(r.tag);
    profile_item(ds, run, 0);
}

Result<std::size_t> apply(const std::vector<fs::path>& files, const fs::path& root, const ApplyParams& params,
                          progress::Progress& progress) {
    dcmtk_setup::ensure();
    std::error_code ec;
    const fs::path canon_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(root)));

    // Every source must really lie inside the scanned folder; in place, one file is rewritten once
    // however many links lead to it.
    struct Job {
        fs::path source;    // as listed
        fs::path relative;  // below root
        fs::path real;      // canonical
    };
    std::vector<Job> jobs;
    std::set<fs::path> seen;
    for (const auto& f : files) {
        const fs::path real = fs::canonical(f, ec);
        if (ec) return std::unexpected(Error(ec.message()).context("open {}", text::lossy_utf8(f)));
        if (!file_copy::inside(real, canon_root))
            return fail("{} lies outside {}", text::lossy_utf8(f), text::lossy_utf8(root));
        fs::path rel = f.lexically_relative(root);
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") rel = real.lexically_relative(canon_root);
        if (!params.out_folder && !seen.insert(real).second) continue;
        jobs.push_back({f, std::move(rel), real});
    }

    // One header pass: the UIDs to renew and what names a copy.
    struct Head {
        std::unordered_set<std::string> uids;
        std::string modality, series;
        std::optional<std::int32_t> series_number, instance_number;
    };
    if (params.remap_uids) progress.set("Collecting UIDs");
    auto heads = par::map(jobs, [&](const Job& j) -> Result<Head> {
        auto file = dicomfile::open(j.source, DCM_PixelData);
        if (!file) return std::unexpected(std::move(file.error()).context("re-open {}", text::lossy_utf8(j.source)));
        DcmDataset& ds = *(*file)->getDataset();
        Head h;
        std::size_t ignored = 0;
        if (params.remap_uids) walk_stats(ds, h.uids, ignored);
        h.modality = elements::str_of(ds, DCM_Modality).value_or("");
        h.series = elements::str_of(ds, DCM_SeriesInstanceUID).value_or("");
        h.series_number = elements::i32_of(ds, DCM_SeriesNumber);
        h.instance_number = elements::i32_of(ds, DCM_InstanceNumber);
        return h;
    });
    for (auto& h : heads)
        if (!h) return std::unexpected(std::move(h.error()));

    UidMap map;
    if (params.remap_uids) {
        std::set<std::string> all;
        for (auto& h : heads) all.insert(h->uids.begin(), h->uids.end());
        const std::uint64_t seed = seed_now();
        std::unordered_set<std::string> handed;
        for (const auto& u : all) {
            for (std::uint64_t n = 0;; ++n) {
                std::string c = derive_uid(seed, u, n);
                if (handed.insert(c).second) {
                    map.emplace(u, std::move(c));
                    break;
                }
            }
        }
    }

    fs::path canon_out;
    std::vector<fs::path> names;  // below the output folder, one per job
    if (params.out_folder) {
        fs::create_directories(*params.out_folder, ec);
        if (ec)
            return std::unexpected(
                Error(ec.message()).context("create output folder {}", text::lossy_utf8(*params.out_folder)));
        canon_out = fs::canonical(*params.out_folder, ec);
        if (ec)
            return std::unexpected(
                Error(ec.message()).context("create output folder {}", text::lossy_utf8(*params.out_folder)));
        // A copy is named from its new identity (modality, series and instance numbers), never
        // from the source's folder and file names, which may carry names, IDs and old UIDs.
        std::map<std::string, std::string> folder_of;  // source series → folder
        std::set<std::string> folders;
        std::set<fs::path> taken;
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const Head& h = *heads[i];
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
            const std::string stem =
                h.instance_number ? fmt::format("{}_{:04}", mod, *h.instance_number) : fmt::format("{}", mod);
            fs::path name = fs::path(f->second) / (stem + ".dcm");
            for (std::size_t k = 2; !taken.insert(name).second; ++k)
                name = fs::path(f->second) / fmt::format("{}_{}.dcm", stem, k);
            names.push_back(std::move(name));
        }
    }

    // In place, every file is first written to a temporary sibling; the originals are replaced
    // only when all of them were written, so a full disk leaves every file as it was.
    const bool in_place = !params.out_folder;
    std::vector<fs::path> temps(jobs.size());
    progress::ItemCount started(progress, "Anonymizing", jobs.size());
    std::vector<std::size_t> order(jobs.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto results = par::map(order, [&](std::size_t i) -> Status {
        const Job& j = jobs[i];
        started.done();
        auto file = dicomfile::open(j.source);
        if (!file) return std::unexpected(std::move(file.error()));
        DcmFileFormat& ff = **file;
        const std::string ts = file_copy::transfer_syntax_of(ff);
        DcmDataset& ds = *ff.getDataset();
        transform(ds, params.remove_private, params.remap_uids, map);
        apply_profile(ds, params.replacements);
        for (const auto& r : params.replacements) put_row(ds, r.tag, r.vr, r.text);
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

        if (in_place) {
            temps[i] = file_copy::temp_beside(j.real, "tmp_anon");
            auto st = file_copy::save_temp(ff, ts, temps[i]);
            if (!st) temps[i].clear();
            return st;
        }
        fs::path dest = canon_out / names[i];
        std::error_code e2;
        fs::create_directories(dest.parent_path(), e2);
        if (e2) return std::unexpected(Error(e2.message()).context("create {}", text::lossy_utf8(dest.parent_path())));
        // A link inside the output folder must not carry the copy elsewhere.
        const fs::path parent = fs::canonical(dest.parent_path(), e2);
        if (e2 || !file_copy::inside(parent, canon_out))
            return fail("{} lies outside {}", text::lossy_utf8(dest), text::lossy_utf8(*params.out_folder));
        dest = parent / dest.filename();
        if (fs::is_symlink(dest, e2)) return fail("{} is a link; it is not written through", text::lossy_utf8(dest));
        return file_copy::save_via(ff, ts, file_copy::temp_beside(dest, "tmp_anon"), dest);
    });
    const auto failed = std::find_if(results.begin(), results.end(), [](const Status& r) { return !r.has_value(); });
    if (in_place) {
        if (failed != results.end()) {
            for (const auto& t : temps) {
                std::error_code e2;
                if (!t.empty()) fs::remove(t, e2);
            }
            return std::unexpected(std::move(failed->error()).context("no file was changed"));
        }
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (auto st = fsio::commit(temps[i], jobs[i].real); !st) {
                // Renames within one folder need no space; should one fail all the same, say
                // exactly which files were replaced and leave no temporary behind.
                for (std::size_t k = i + 1; k < jobs.size(); ++k) {
                    std::error_code e2;
                    fs::remove(temps[k], e2);
                }
                std::string changed;
                for (std::size_t k = 0; k < i; ++k)
                    changed += fmt::format("{}{}", k ? ", " : "", text::lossy_utf8(jobs[k].source));
                return std::unexpected(std::move(st.error())
                                           .context("{} of {} files were de-identified ({}); the others are unchanged",
                                                    i, jobs.size(), i ? changed : std::string("none")));
            }
        }
    } else if (failed != results.end()) {
        return std::unexpected(std::move(failed->error()));
    }
    progress.report("done", 1.0f);
    return jobs.size();
}

}  // namespace qrv::anonymize
