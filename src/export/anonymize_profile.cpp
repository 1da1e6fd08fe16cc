// The anonymiser's changes to a data set: private elements, UIDs, the rows and the basic profile.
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
#include <dcmtk/dcmdata/dcistrmb.h>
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

// ---- writing ------------------------------------------------------------------------------------

namespace {

bool numeric_vr(DcmEVR vr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
    switch (vr) {
        case EVR_DS:
        case EVR_IS:
        case EVR_FD:
        case EVR_FL:
        case EVR_SL:
        case EVR_SS:
        case EVR_UL:
        case EVR_US: return true;
        default: return false;
    }
#pragma GCC diagnostic pop
}

// The private creator of each block of the item: (group << 8 | block) -> creator, trimmed.
std::map<std::uint32_t, std::string> private_creators(DcmItem& ds) {
    std::map<std::uint32_t, std::string> out;
    for (DcmElement* el : elements_in(ds)) {
        const DcmTag& t = el->getTag();
        if (t.getGroup() % 2 == 1 && t.getElement() >= 0x10 && t.getElement() <= 0xFF)
            out[(std::uint32_t{t.getGroup()} << 8) | t.getElement()] = std::string(text::trim(raw_text(*el)));
    }
    return out;
}

bool safe_private_element(const std::map<std::uint32_t, std::string>& creators, DcmElement& el) {
    const DcmTag& t = el.getTag();
    if (t.getElement() < 0x1000 || !numeric_vr(el.ident())) return false;
    const auto c = creators.find((std::uint32_t{t.getGroup()} << 8) | (t.getElement() >> 8));
    if (c == creators.end()) return false;
    return std::any_of(safe_private().begin(), safe_private().end(), [&](const SafePrivate& p) {
        return p.group == t.getGroup() && p.element == (t.getElement() & 0xFF) && c->second == p.creator;
    });
}

// Removes the private elements of one item (not of its sequences' items) but those on the safe
// list, and the creators of blocks left empty; how many were kept.
std::size_t strip_private(DcmItem& ds) {
    const auto creators = private_creators(ds);
    std::set<std::uint32_t> used;
    std::size_t kept = 0;
    for (DcmElement* el : elements_in(ds)) {
        const DcmTag& t = el->getTag();
        if (t.getGroup() % 2 == 0 || (t.getElement() >= 0x10 && t.getElement() <= 0xFF)) continue;
        if (safe_private_element(creators, *el)) {
            used.insert((std::uint32_t{t.getGroup()} << 8) | (t.getElement() >> 8));
            ++kept;
        } else {
            delete ds.remove(el);
        }
    }
    for (DcmElement* el : elements_in(ds)) {
        const DcmTag& t = el->getTag();
        if (t.getGroup() % 2 == 0 || t.getElement() < 0x10 || t.getElement() > 0xFF) continue;
        if (!used.contains((std::uint32_t{t.getGroup()} << 8) | t.getElement())) delete ds.remove(el);
    }
    return kept;
}

}  // namespace

void transform(DcmItem& ds, bool remove_private, bool remap_uids, const UidMap& map) {
    Poll poll;
    transform_in(ds, remove_private, remap_uids, map, poll);
}

const std::vector<SafePrivate>& safe_private() {
    static const std::vector<SafePrivate> list{
        {"SIEMENS MR HEADER", 0x0019, 0x0C, "diffusion b-value"},
        {"SIEMENS MR HEADER", 0x0019, 0x0E, "diffusion gradient direction"},
        {"GEMS_PARM_01", 0x0043, 0x39, "diffusion b-value"},
        {"Philips MR Imaging DD 001", 0x2005, 0x0D, "scale intercept"},
        {"Philips MR Imaging DD 001", 0x2005, 0x0E, "scale slope"},
    };
    return list;
}

bool uid_embeds(std::string_view uid, const std::vector<std::string>& identifiers) {
    return renewable(uid) && holds_run(uid, digit_runs(identifiers));
}

namespace {

// Attributes of the rule table that the profile removes outright: a row that blanks one removes
// it instead of leaving it present and empty.
bool removed_when_blank(const DcmTagKey& t) {
    static const std::set<DcmTagKey> removed{
        DCM_RETIRED_OtherPatientIDs, DCM_PatientAddress, DCM_PatientTelephoneNumbers,
        DCM_PatientComments,         DCM_EthnicGroup,    DCM_InstitutionAddress};
    return removed.contains(t);
}

void put_row(DcmItem& item, const Replacement& r) {
    if (r.text.empty() && removed_when_blank(r.tag))
        (void)item.findAndDeleteElement(r.tag, OFFalse, OFFalse);
    else
        dicom_export::put_str(item, r.tag, r.vr, r.text);
}

// Replaces each row's element wherever it already occurs inside sequence items, at any depth, so
// that no identifying value survives in a nested item (a referenced patient, a request
// attribute); one walk for all the rows.
void put_nested(DcmItem& ds, const std::map<DcmTagKey, const Replacement*>& rows, Poll& poll) {
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        if (el->ident() != EVR_SQ) continue;
        for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
            if (poll.tick()) return;
            std::vector<const Replacement*> hits;
            for (DcmElement* inner : elements_in(*it))
                if (auto f = rows.find(inner->getTag()); f != rows.end()) hits.push_back(f->second);
            for (const Replacement* r : hits) put_row(*it, *r);
            put_nested(*it, rows, poll);
        }
    }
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

namespace {

// The text in normalisation form KC (see text::nfkc), with ASCII as it stands.
std::string nfkc(std::string_view utf8) { return is_ascii(utf8) ? std::string(utf8) : text::nfkc(utf8); }

}  // namespace

std::string text_in(DcmItem& ds, std::string_view raw) { return TextCodec::of(ds).decode(raw, true).first; }

std::string scrub_words(std::string_view text, const std::vector<std::string>& words) {
    return scrub_keys(text, keys_of(words));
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
    std::vector<std::string> keys;  // the folded spellings of the patient's name parts and IDs
    std::set<DcmTagKey> row_tags;
    bool scrub_descriptions = true;
};

void profile_item(DcmItem& ds, const ProfileRun& run, int depth, Poll& poll, const TextCodec& outer) {
    const auto& table = profile_table();
    // An item inside a sequence may declare a set of its own.
    std::optional<TextCodec> own = depth == 0 ? std::nullopt : TextCodec::declared_in(ds);
    const TextCodec& codec = own ? *own : outer;
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        const DcmTagKey t = el->getTag();
        if (const Rule* rule = rule_of(t)) {
            // One the profile removes goes unless a row gives it a value.
            if (removed_when_blank(t) && !run.row_tags.contains(t)) {
                delete ds.remove(el);
                continue;
            }
            // The rows decide these; a description the caller keeps loses the patient's names.
            if (run.scrub_descriptions && (t == DCM_StudyDescription || t == DCM_SeriesDescription)) {
                const std::string v = raw_text(*el);
                const std::string c = scrub_keys(v, run.keys, codec);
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
                for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
                    if (poll.tick()) return;
                    profile_item(*it, run, depth + 1, poll, codec);
                }
                break;
            }
            case EVR_PN: el->putString(""); break;
            // A private text read without its dictionary (implicit VR) is bytes of an unknown
            // kind: where they are text, it loses the patient's names as a text does.
            case EVR_UNKNOWN:
            case EVR_UN: {
                Uint8* bytes = nullptr;
                if (t.getGroup() % 2 == 0 || el->getUint8Array(bytes).bad() || bytes == nullptr) break;
                const std::string v(reinterpret_cast<const char*>(bytes), el->getLength());
                if (!std::all_of(v.begin(), v.end(), [](char ch) {
                        return static_cast<unsigned char>(ch) >= 0x20 || ch == '\0' || ch == '\t' || ch == '\n' ||
                               ch == '\r';
                    }))
                    break;
                std::string c = scrub_keys(v, run.keys, codec);
                if (c == v) break;
                if (c.size() % 2 == 1) c += ' ';
                el->putUint8Array(reinterpret_cast<const Uint8*>(c.data()), static_cast<unsigned long>(c.size()));
                break;
            }
            // Free text, labels and names (a ROI called after the patient) lose the patient's names.
            case EVR_LO:
            case EVR_SH:
            case EVR_ST:
            case EVR_LT:
            case EVR_UT:
            case EVR_UC: {
                const std::string v = raw_text(*el);
                const bool multi = el->ident() == EVR_LO || el->ident() == EVR_SH || el->ident() == EVR_UC;
                const std::string c = scrub_keys(v, run.keys, codec, multi);
                if (c != v) el->putString(c.c_str());
                break;
            }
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

// The values of the patient's name and identifiers as the data set holds them.
std::vector<std::string> own_identity(DcmItem& ds) {
    std::vector<std::string> values;
    for (const DcmTagKey& t : {DCM_PatientName, DCM_PatientID, DCM_RETIRED_OtherPatientIDs}) {
        DcmElement* el = nullptr;
        if (ds.findAndGetElement(t, el, OFFalse).bad() || el == nullptr) continue;
        values.push_back(raw_text(*el));
    }
    return values;
}

}  // namespace

void apply_profile(DcmItem& ds, const std::vector<Replacement>& rows) {
    Poll poll;
    profile_with(ds, rows, {}, poll);
}

std::vector<std::string> identifier_digits(const std::vector<std::string>& values) {
    // A date or time holds no letter, and its digits are no one's.
    std::vector<std::string> lettered;
    for (const auto& v : values)
        if (std::any_of(v.begin(), v.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
            lettered.push_back(v);
    return digit_runs(lettered);
}

std::vector<std::string> identity_words(const std::vector<std::string>& values) {
    std::vector<std::string> words;
    for (const auto& v : values) {
        std::string part;
        for (char c : v + "^") {
            if (c == '^' || c == '=' || c == '\\' || c == ' ' || c == ',') {
                if (!part.empty()) words.push_back(std::move(part));
                part.clear();
            } else {
                part += c;
            }
        }
        // An identifier also whole (one with blanks inside); a whole name is its parts.
        const std::string_view t = text::trim(v);
        if (!t.empty() && t.find('^') == std::string_view::npos && t.find(' ') != std::string_view::npos)
            words.emplace_back(t);
    }
    // The name's parts glued together, as systems write them ("JuergenMueller", "MULLERJURGEN").
    const std::size_t parts = words.size();
    for (std::size_t a = 0; a < parts; ++a)
        for (std::size_t b = 0; b < parts; ++b)
            if (a != b && words.size() < 64) words.push_back(words[a] + words[b]);
    for (auto& run : identifier_digits(values))
        if (std::find(words.begin(), words.end(), run) == words.end()) words.push_back(std::move(run));
    std::sort(words.begin(), words.end(),
              [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
}

namespace {

// The comments, stations and devices that identify whatever they hold.
const std::set<DcmTagKey> kAlwaysIdentifying{DCM_ImageComments,
                                             DCM_FrameComments,
                                             DCM_RETIRED_AcquisitionComments,
                                             DCM_RETIRED_StudyComments,
                                             DCM_RETIRED_IdentifyingComments,
                                             DCM_CommentsOnThePerformedProcedureStep,
                                             DCM_RequestedProcedureComments,
                                             DCM_ImagingServiceRequestComments,
                                             DCM_PatientComments,
                                             DCM_StationName,
                                             DCM_PerformedStationName,
                                             DCM_DeviceSerialNumber};

// Bytes that read as text: printable, or white space and padding.
bool text_bytes(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char ch) {
        return static_cast<unsigned char>(ch) >= 0x20 || ch == '\0' || ch == '\t' || ch == '\n' || ch == '\r';
    });
}

// The bytes of an element of an unknown kind (a private element read without its dictionary, in
// implicit VR or written as UN): empty where it holds none.
std::string_view unknown_bytes(DcmElement& el) {
    if (el.ident() != EVR_UN && el.ident() != EVR_UNKNOWN) return {};
    Uint8* bytes = nullptr;
    if (el.getUint8Array(bytes).bad() || bytes == nullptr) return {};
    return {reinterpret_cast<const char*>(bytes), el.getLength()};
}

// A sequence read from the bytes of an element of an unknown kind, as implicit VR little endian
// (a private sequence whose writer's dictionary we lack); DCMTK keeps that reading to its friends.
class UnknownSequence : public DcmSequenceOfItems {
public:
    UnknownSequence(const DcmTag& tag, Uint32 length) : DcmSequenceOfItems(tag, length, OFTrue) {}
};

// How an element is named in a finding: its keyword, or a private element's tag and the creator
// of its block as far as it is plain printable text.
std::string finding_name(DcmTag tag, const std::map<std::uint32_t, std::string>& creators) {
    if (tag.getGroup() % 2 == 0) return std::string(tag.getTagName());
    std::string out = fmt::format("private element ({:04x},{:04x})", tag.getGroup(), tag.getElement());
    const auto c = creators.find((std::uint32_t{tag.getGroup()} << 8) | (tag.getElement() >> 8));
    if (c == creators.end() || c->second.empty()) return out;
    std::string creator;
    for (char ch : c->second.substr(0, 64))
        if (ch >= 0x20 && ch < 0x7F && ch != '"') creator += ch;
    if (!creator.empty()) out += fmt::format(" of \"{}\"", creator);
    return out;
}

constexpr int kMaxDepth = 32;

void identifying_item(DcmItem& ds, const std::vector<std::string>& keys, int depth, std::vector<Identifying>& out,
                      const TextCodec& outer) {
    // An item inside a sequence may declare a set of its own.
    std::optional<TextCodec> own = depth == 0 ? std::nullopt : TextCodec::declared_in(ds);
    const TextCodec& codec = own ? *own : outer;
    const auto creators = private_creators(ds);
    for (DcmElement* el : elements_in(ds)) {
        DcmTag tag = el->getTag();
        const DcmTagKey t = tag.getXTag();
        const auto name = [&] { return finding_name(tag, creators); };
        // Items below the nesting limit are not read: what they hold is not known, and the
        // sequence is reported as such.
        const auto too_deep = [&] {
            out.push_back({fmt::format("{} (nested deeper than {} levels)", name(), kMaxDepth), "", false, false});
        };
        if (el->ident() == EVR_SQ) {
            const auto items = items_in(*static_cast<DcmSequenceOfItems*>(el));
            if (depth >= kMaxDepth && !items.empty()) too_deep();
            if (depth >= kMaxDepth) continue;
            for (DcmItem* it : items) identifying_item(*it, keys, depth + 1, out, codec);
            continue;
        }
        const bool priv = tag.getGroup() % 2 == 1;
        if (priv && tag.getElement() <= 0xFF) continue;  // a creator names a maker, not a patient
        // Bytes of an unknown kind that hold items (FFFE,E000 first) are a sequence: its items are
        // checked as any sequence's, to the same depth. One that cannot be read whole is reported
        // for what it may hold beyond what was read.
        const std::string_view unknown = unknown_bytes(*el);
        if (unknown.size() >= 8 && unknown.size() < 0xFFFFFFFFu &&
            unknown.starts_with(std::string_view("\xFE\xFF\x00\xE0", 4))) {
            if (depth >= kMaxDepth) {
                too_deep();
                continue;
            }
            UnknownSequence sq(DcmTag(t, EVR_SQ), static_cast<Uint32>(unknown.size()));
            DcmInputBufferStream in;
            in.setBuffer(unknown.data(), static_cast<offile_off_t>(unknown.size()));
            in.setEos();
            sq.transferInit();
            const OFCondition read = sq.read(in, EXS_LittleEndianImplicit, EGL_noChange, DCM_MaxReadLength);
            sq.transferEnd();
            // Read whole: to the end, or to the padding that makes the value's length even.
            const auto at = static_cast<std::size_t>(std::max<offile_off_t>(in.tell(), 0));
            const std::string_view rest = unknown.substr(std::min(at, unknown.size()));
            const bool whole =
                read.good() || (read == EC_StreamNotifyClient && rest.size() < 8 &&
                                rest.find_first_not_of(std::string_view("\0 ", 2)) == std::string_view::npos);
            if (!whole)
                out.push_back({fmt::format("{} (a sequence that could not be read)", name()), "", false, false});
            for (DcmItem* it : items_in(sq)) identifying_item(*it, keys, depth + 1, out, codec);
            continue;
        }
        // What identifies whatever it holds: a real date (any but the profile's fixed one), a
        // free-text comment, a station or device name, and a private text, be it read without its
        // dictionary (bytes of an unknown kind that are text).
        if (el->ident() == EVR_DA || el->ident() == EVR_DT || kAlwaysIdentifying.contains(t) ||
            (priv &&
             (el->ident() == EVR_LO || el->ident() == EVR_SH || el->ident() == EVR_ST || el->ident() == EVR_LT ||
              el->ident() == EVR_UT || el->ident() == EVR_UC || (!unknown.empty() && text_bytes(unknown))))) {
            const std::string v(text::trim(unknown.empty() ? raw_text(*el) : std::string(unknown)));
            // The profile's own fixed date and dummies (a writer's "0" serial number) name nothing.
            const bool fixed = v == "20000101" || v == "20000101000000" || v == "0" || v == "ANONYMIZED";
            if (!v.empty() && !fixed && !looks_anonymized(v))
                out.push_back({name(), v, false, scrub_keys(v, keys, codec) != v});
            continue;
        }
        // The rule table's own attributes at the top level are the caller's.
        if (const Rule* r = depth == 0 ? rule_of(t) : nullptr; r != nullptr && r->action != RuleAction::Keep) continue;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wswitch-enum"
        switch (el->ident()) {
            case EVR_PN: {
                const std::string v(text::trim(raw_text(*el)));
                if (!v.empty() && !looks_anonymized(v))
                    out.push_back({name(), v, true, scrub_keys(v, keys, codec) != v});
                break;
            }
            case EVR_UNKNOWN:
            case EVR_UN: {
                // Bytes of an unknown kind (a private text read without its dictionary) as text.
                Uint8* bytes = nullptr;
                if (el->getUint8Array(bytes).bad() || bytes == nullptr) break;
                const std::string v(text::trim(std::string(reinterpret_cast<const char*>(bytes), el->getLength())));
                if (!v.empty() && scrub_keys(v, keys, codec) != v) out.push_back({name(), v, false, true});
                break;
            }
            case EVR_LO:
            case EVR_SH:
            case EVR_ST:
            case EVR_LT:
            case EVR_UT:
            case EVR_UC: {
                const std::string v(text::trim(raw_text(*el)));
                if (!v.empty() && !looks_anonymized(v) && scrub_keys(v, keys, codec) != v)
                    out.push_back({name(), v, false, true});
                break;
            }
            default: break;
        }
#pragma GCC diagnostic pop
    }
}

}  // namespace

std::vector<Identifying> identifying_in(DcmItem& ds, const std::vector<std::string>& words) {
    const TextCodec codec = TextCodec::of(ds);
    std::vector<std::string> own;
    for (const auto& v : own_identity(ds))
        if (!looks_anonymized(std::string(text::trim(v)))) own.push_back(codec.decode(v, true).first);
    own.insert(own.end(), words.begin(), words.end());
    // The check takes words of three characters or more: a two-letter part ("RT" of PHANTOM^RT,
    // "Li") is as often an ordinary word of a description, which the copy loses all the same.
    std::vector<std::string> long_words;
    for (auto& w : identity_words(own)) {
        std::size_t points = 0;
        for (std::size_t i = 0; i < w.size() && points < 3; ++points) (void)text::next_utf8(w, i);
        if (points >= 3) long_words.push_back(std::move(w));
    }
    std::vector<Identifying> out;
    identifying_item(ds, keys_of(long_words), 0, out, codec);
    return out;
}

// ---- shared with the other steps ------------------------------------------------------------

// Where `unmapped` is given, it is set when a renewable UID is not in the map (and stays as it is).
void transform_in(DcmItem& ds, bool remove_private, bool remap_uids, const UidMap& map, Poll& poll, bool* unmapped,
                  std::size_t* private_kept) {
    if (remove_private) {
        const std::size_t kept = strip_private(ds);
        if (private_kept != nullptr) *private_kept += kept;
    }
    for (DcmElement* el : elements_in(ds)) {
        if (poll.stop) return;
        if (el->ident() == EVR_SQ) {
            for (DcmItem* it : items_in(*static_cast<DcmSequenceOfItems*>(el))) {
                if (poll.tick()) return;
                transform_in(*it, remove_private, remap_uids, map, poll, unmapped, private_kept);
            }
        } else if (remap_uids && el->ident() == EVR_UI) {
            auto parts = split_values(raw_text(*el));
            bool hit = false;
            for (auto& p : parts) {
                p = clean_uid(p);
                if (auto f = map.find(p); f != map.end()) {
                    p = f->second;
                    hit = true;
                } else if (unmapped != nullptr && renewable(p)) {
                    *unmapped = true;
                }
            }
            if (!hit) continue;
            std::string joined;
            for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\\" : "") + parts[i];
            el->putString(joined.c_str());
        }
    }
}

// The runs of six or more digits of the identifiers.
std::vector<std::string> digit_runs(const std::vector<std::string>& identifiers) {
    std::vector<std::string> runs;
    for (const auto& id : identifiers) {
        std::string run;
        for (char c : id + " ") {
            if (c >= '0' && c <= '9') {
                run += c;
                continue;
            }
            if (run.size() >= 6 && std::find(runs.begin(), runs.end(), run) == runs.end()) runs.push_back(run);
            run.clear();
        }
    }
    return runs;
}

bool holds_run(std::string_view uid, const std::vector<std::string>& runs) {
    return std::any_of(runs.begin(), runs.end(),
                       [&](const std::string& r) { return uid.find(r) != std::string_view::npos; });
}

// The rows: each top-level element is replaced or added (put_str stores exactly this text; ""
// keeps it present with an empty value), and copies of it inside sequence items are replaced too.
void put_rows(DcmDataset& ds, const std::vector<Replacement>& rows, Poll& poll) {
    std::map<DcmTagKey, const Replacement*> by_tag;
    for (const auto& r : rows) {
        put_row(ds, r);
        by_tag[r.tag] = &r;  // of two rows of one tag, the later one stands, as at the top level
    }
    put_nested(ds, by_tag, poll);
}

// The folded spellings of name parts and identifiers (of two characters or more), each read by
// `codec` (the data set's own values) or as UTF-8, else Latin-1 (values from elsewhere).
bool one_sign_name(std::string_view part) {
    std::size_t i = 0;
    const char32_t c = text::next_utf8(part, i);
    if (i != part.size()) return false;
    // A Han ideograph or a Hangul syllable is a name part on its own (the surname 홍, 金).
    return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x20000 && c <= 0x3134F);
}

std::vector<std::string> keys_of(const std::vector<std::string>& words, const TextCodec& codec) {
    std::vector<std::string> keys;
    for (const auto& raw : words) {
        const std::string w = nfkc(codec.decode(raw, true).first);
        const std::string f = text::fold(w);
        std::size_t points = 0;
        for (std::size_t i = 0; i < f.size() && points < 2; ++points) (void)text::next_utf8(f, i);
        if (points < 2 && !(points == 1 && one_sign_name(f))) continue;
        for (auto& k : text::spellings(w))
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
    }
    return keys;
}

namespace {

// Where a key long enough to be a name of its own (five bytes or more) stands in `s` written with
// blanks inside it ("Mü ller", "Kowal ski"): found in the text with its blanks left out, a hit that
// spans a blank and has no letter or digit just outside it. Byte ranges of `s`, sorted.
std::vector<std::pair<std::size_t, std::size_t>> spaced_hits(const std::string& s,
                                                             const std::vector<std::string>& keys) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (s.find(' ') == std::string::npos) return out;
    std::vector<std::string> long_keys;
    for (const auto& k : keys)
        if (k.size() >= 5 && k.find(' ') == std::string::npos) long_keys.push_back(k);
    if (long_keys.empty()) return out;
    std::string bare;
    std::vector<std::size_t> at;  // where each byte of `bare` stands in `s`
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] != ' ') {
            bare += s[i];
            at.push_back(i);
        }
    const auto alnum_before = [&](std::size_t b) {
        if (b == 0) return false;
        std::size_t p = b - 1;
        while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
        std::size_t q = p;
        return text::is_alnum(text::next_utf8(s, q));
    };
    const auto alnum_at = [&](std::size_t e) {
        if (e >= s.size()) return false;
        std::size_t q = e;
        return text::is_alnum(text::next_utf8(s, q));
    };
    for (const auto& [b, e] : text::find_folded(bare, long_keys, std::vector<bool>(long_keys.size(), false))) {
        const std::size_t ob = at[b], oe = at[e - 1] + 1;
        if (oe - ob == e - b) continue;  // no blank inside: the whole-word pass decides it
        if (alnum_before(ob) || alnum_at(oe)) continue;
        out.emplace_back(ob, oe);
    }
    return out;
}

// The text without the byte ranges (sorted, apart).
std::string cut_out(const std::string& s, const std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
    if (ranges.empty()) return s;
    std::string out;
    std::size_t at = 0;
    for (const auto& [b, e] : ranges) {
        out.append(s, at, b - at);
        at = e;
    }
    out.append(s, at, std::string::npos);
    return out;
}

}  // namespace

// The text (as the element holds it) with the keys' whole words taken out, written back in its
// character set; a text that lost a word and cannot be written in it is given no value.
std::string scrub_keys(std::string_view raw, const std::vector<std::string>& keys, const TextCodec& codec,
                       bool multi_valued) {
    if (keys.empty() || raw.empty()) return std::string(raw);
    const auto [utf8, latin] = codec.decode(raw, multi_valued);
    // Compared in compatibility form: a name written in full-width letters is the name.
    const std::string nfc = nfkc(utf8);
    const auto hits = text::find_words(nfc, keys);
    // The words, then what of a name stands written with blanks inside it in what is left.
    const std::string cut = cut_out(nfc, hits);
    const std::string out = cut_out(cut, spaced_hits(cut, keys));
    if (out == nfc) return std::string(raw);
    // Runs of blanks left behind become one blank; a bracket or separator left alone at an end goes.
    std::string kept;
    for (char c : out) {
        if (c == ' ' && (kept.empty() || kept.back() == ' ')) continue;
        kept += c;
    }
    while (!kept.empty() && kept.back() == ' ') kept.pop_back();
    return codec.encode(kept, latin).value_or(std::string());
}

void profile_with(DcmItem& ds, const std::vector<Replacement>& rows, const std::vector<std::string>& extra,
                  Poll& poll) {
    // The patient's name components and identifier, as they stand before the rows replace them.
    const TextCodec codec = TextCodec::of(ds);
    std::vector<std::string> values;
    for (const auto& v : own_identity(ds)) values.push_back(codec.decode(v, true).first);
    values.insert(values.end(), extra.begin(), extra.end());
    const std::vector<std::string> words = identity_words(values);
    const bool cleared = std::any_of(rows.begin(), rows.end(), [](const Replacement& r) {
        return (r.tag == DCM_StudyDescription || r.tag == DCM_SeriesDescription) && r.text.empty();
    });
    ProfileRun run{keys_of(words), {}, !cleared};
    for (const auto& r : rows) run.row_tags.insert(r.tag);
    profile_item(ds, run, 0, poll, codec);
}

}  // namespace qrv::anonymize
