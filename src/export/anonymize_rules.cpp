// The anonymiser's rule table, the patient alias and the derivation of renewed UIDs.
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

// ---- rule table -------------------------------------------------------------------------------

std::vector<Rule> rules() {
    using A = RuleAction;
    // The order matters: scan() takes the patient names from row 0 and the patient IDs from row 1
    // by index, and its findings come out in this order. The flag at the end of a row becomes a
    // finding's `apply`, so the Keep rows are listed but not replaced unless someone turns them
    // on.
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
    // Matched against the keywords of the rule table, so a keyword renamed there must be renamed
    // here too, or its tag joins the result.
    static const std::set<std::string_view> left_out{"StudyID",     "PatientSex",    "PatientAge",        "PatientSize",
                                                     "StationName", "PatientWeight", "DeviceSerialNumber"};
    std::vector<std::pair<DcmTagKey, std::string>> out;
    for (const Rule& r : rules()) {
        // Date, time and Keep rules drop out here. StudyID passes as the one FixedText rule, and
        // is then dropped by `left_out`.
        const bool kind =
            r.action == RuleAction::Alias || r.action == RuleAction::Blank || r.action == RuleAction::FixedText;
        if (kind && !left_out.contains(r.keyword)) out.emplace_back(r.tag, r.keyword);
    }
    return out;
}

// ---- alias ------------------------------------------------------------------------------------

namespace {

// `b` must lie in 1 to 63: a shift by 64 is undefined. The callers pass constants from 13 to 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Incremental SipHash-1-3: input may arrive in pieces of any size and hashes as if it were joined.
// finish() changes the state without resetting it, so each hash needs a Sip of its own.
struct Sip {
    std::uint64_t v0, v1, v2, v3;
    // Bytes waiting for a full 8-byte word, the first in the lowest bits; zero again after each
    // full word, since byte() ORs into it.
    std::uint64_t tail = 0;
    std::size_t fed = 0;

    // The constants are SipHash's own starting values. Changing one changes each alias and renewed
    // UID that a given key yields.
    explicit Sip(const AliasKey& k)
        : v0(k.k0 ^ 0x736f6d6570736575ULL),
          v1(k.k1 ^ 0x646f72616e646f6dULL),
          v2(k.k0 ^ 0x6c7967656e657261ULL),
          v3(k.k1 ^ 0x7465646279746573ULL) {}
    // The order of the steps is part of the algorithm, as each reads what an earlier one wrote.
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
        // Widened before the shift, which reaches 56 bits. With 9 bytes already fed, the next one
        // lands at bit 8.
        tail |= std::uint64_t{b} << (8 * (fed % 8));
        ++fed;
        if (fed % 8 == 0) {
            // The word goes into v3 before the round and into v0 after it; the single round per
            // word is the 1 in 1-3.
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
        // Lowest byte first, so the hash does not depend on the byte order of the machine.
        for (int i = 0; i < 8; ++i) byte(static_cast<std::uint8_t>(x >> (8 * i)));
    }
    std::uint64_t finish() {
        // The tail holds at most 7 bytes, which leaves the top byte free for the length modulo
        // 256. After 11 bytes, three sit in bits 0 to 23 and the top byte is 0x0b.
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
    // Cannot throw: the check above leaves 16 hex digits, which fit 64 bits.
    auto half = [](std::string_view h) { return std::stoull(std::string(h), nullptr, 16); };
    return AliasKey{half(text.substr(0, 16)), half(text.substr(16))};
}

// Zero padding keeps both halves at 16 digits, so alias_key_from_hex() reads the same key back.
std::string alias_key_hex(const AliasKey& key) { return fmt::format("{:016x}{:016x}", key.k0, key.k1); }

// The order of `ids` counts. scan() passes distinct, sorted values, so the order in which files
// are read does not change the alias. An empty list still gives one, fixed by the key.
std::string patient_alias(const std::vector<std::string>& ids, const AliasKey& key) {
    Sip h(key);
    for (const auto& id : ids) {
        h.bytes(id);
        // Ends each ID, so that {"ab", "c"} and {"a", "bc"} hash differently.
        h.byte(0xff);
    }
    // The low 24 bits as six padded digits: 0x1f gives anon_00001f, always the 11 characters
    // looks_anonymized() asks for.
    return fmt::format("anon_{:06x}", h.finish() & 0xffffff);
}

bool looks_anonymized(std::string_view value) {
    value = text::trim(value);
    while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
    // Trimmed again, because removing the NULs may expose spaces that stood before them.
    value = text::trim(value);
    // A blanked value counts as anonymised.
    if (value.empty()) return true;
    return value.size() == 11 && value.starts_with("anon_") && std::all_of(value.begin() + 5, value.end(), is_hex);
}

// ---- shared with the other steps ------------------------------------------------------------

std::uint64_t seed_now() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 counts below zero; a constant seed is used then.
    if (d.count() < 0) return 0x5DEECE66DULL;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// A new UID for `old`: SipHash-1-3 under `key` of the seed, the old UID and the counter. Under a
// site's own key with a fixed seed the same old UID is renewed alike by every run that holds the key.
std::string derive_uid(const AliasKey& key, std::uint64_t seed, const std::string& old, std::uint64_t n) {
    // The seed and counter always take 8 bytes each, so only the old UID, whose length varies,
    // needs an end mark.
    auto h = [&](std::uint64_t k) {
        Sip s(key);
        s.u64(k);
        s.bytes(old);
        s.byte(0xff);
        s.u64(n);
        return s.finish();
    };
    const std::uint64_t a = h(seed);
    // The changed seed gives a second hash of the same input; the modulo holds it to 19 digits.
    const std::uint64_t b = h(seed ^ 0x9E3779B97F4A7C15ULL) % 10000000000000000000ULL;
    // Padding keeps the border between the numbers fixed: without it, 1 and 23 would read like 12
    // and 3. The longest result is 5 + 20 + 19 = 44 characters, within the 64 a UID may have, and
    // the joined number stays below 2^128, as the 2.25 root requires.
    return fmt::format("2.25.{}{:019}", a, b);
}

}  // namespace qrv::anonymize
