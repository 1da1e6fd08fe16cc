/*
 * Decides whether a DICOM file is of the kind a reader accepts, from its SOP Class UID and
 * Modality. The test runs either on a data set already loaded by DCMTK or on at most the first 64
 * KiB of a file, and both routes share one judgement, so verdicts and messages agree. The early
 * route refuses only on what it has read; where the block does not settle the matter it returns
 * success and leaves the decision to the later test. The planar check turns this round and holds a
 * list of refused kinds instead of accepted ones.
 */
#include "rt/object_kind.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcuid.h>

#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"

namespace qrv::object_kind {

namespace {

// A present SOP class decides alone, so a CT class with Modality RTDOSE is refused by a dose
// reader; the message then names the class, as "it is RTDOSE" would contradict the refusal.
Status judge(const std::string& sop_class, const std::string& modality, const std::filesystem::path& path,
             std::string_view what, std::initializer_list<std::string_view> classes,
             std::initializer_list<std::string_view> modalities) {
    auto in = [](const std::string& v, std::initializer_list<std::string_view> set) {
        return std::find(set.begin(), set.end(), v) != set.end();
    };
    if (!sop_class.empty() ? in(sop_class, classes) : (modality.empty() || in(modality, modalities))) return {};
    // The Modality names the file for a reader, unless it claims the kind the SOP class denies.
    const bool by_modality = !modality.empty() && (sop_class.empty() || !in(modality, modalities));
    const std::string is = by_modality ? text::lossy_utf8(std::string_view(modality))
                                       : fmt::format("SOP class {}", text::lossy_utf8(std::string_view(sop_class)));
    return fail(ErrorKind::InvalidArgument, "{} is not {} (it is {})", text::lossy_utf8(path), what, is);
}

// The text of a top-level value as the getters give it: trailing spaces and NULs dropped.
std::string value_text(const dicomfile::Parsed& p, const dicomfile::Element& e) {
    // DICOM pads values to even length, so a 25-character UID is stored as 26 bytes with a NUL at
    // the end; left in place, that byte would defeat the exact comparisons in `judge`.
    const auto v = p.value(e);
    std::string s(reinterpret_cast<const char*>(v.data()), v.size());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return std::string(text::trim(s));
}

}  // namespace

Status check(DcmItem& ds, const std::filesystem::path& path, std::string_view what,
             std::initializer_list<std::string_view> classes, std::initializer_list<std::string_view> modalities) {
    // An absent element and an empty one both become "", which `judge` takes as not stated.
    const std::string sop_class = elements::str_of(ds, DCM_SOPClassUID).value_or("");
    const std::string modality = elements::str_of(ds, DCM_Modality).value_or("");
    return judge(sop_class, modality, path, what, classes, modalities);
}

namespace {

// The file's first block parsed by the fast reader, with whether the walk went past `tag` (elements
// come in ascending order); nothing for a file the fast reader does not read.
std::optional<std::pair<dicomfile::Parsed, bool>> first_block(const std::filesystem::path& path, std::uint32_t tag) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the S_ISREG test below
    // then turns such a path away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // A file that cannot be opened gives nothing rather than an error, so both callers let it
    // pass.
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // The first block holds the class and the modality of any ordinary file.
    constexpr std::size_t kFirst = std::size_t{64} << 10;
    dicomfile::Parsed p;
    // The buffer is sized first and `p.size` counts the bytes really read, so the two differ if
    // the read ends early.
    p.bytes.resize(std::min(kFirst, static_cast<std::size_t>(st.st_size)));
    while (p.size < p.bytes.size()) {
        const ssize_t n = ::pread(fd, p.bytes.data() + p.size, p.bytes.size() - p.size, static_cast<off_t>(p.size));
        // A read interrupted by a signal is retried, and a short read continues from `p.size`; end
        // of file or another error ends the loop with what has arrived.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p.size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // True only when the block is the entire file: a 10 KB file qualifies, a 200 KB file stops at
    // 65536 bytes and does not.
    const bool whole = p.size == static_cast<std::size_t>(st.st_size);
    const auto outcome = dicomfile::parse_fast(p, dicomfile::Extent::Header, 0, whole);
    if (outcome == dicomfile::FastOutcome::Refused) return std::nullopt;
    // Because tags ascend, meeting a later one such as (0008,0070) proves that a missing Modality
    // (0008,0060) is absent and not merely unread. Sequences are kept apart from the elements, so
    // their tags are searched too.
    const bool past = outcome == dicomfile::FastOutcome::Parsed ||
                      (!p.elements.empty() && p.elements.back().tag > tag) ||
                      std::any_of(p.sequences.begin(), p.sequences.end(), [&](std::uint32_t t) { return t > tag; });
    return std::pair{std::move(p), past};
}

constexpr std::uint32_t kSopClass = 0x00080016u, kModality = 0x00080060u, kNumberOfFrames = 0x00280008u;

std::string text_of(const dicomfile::Parsed& p, std::uint32_t tag) {
    const dicomfile::Element* e = p.find(tag);
    return e ? value_text(p, *e) : std::string();
}

}  // namespace

Status check_file(const std::filesystem::path& path, std::string_view what,
                  std::initializer_list<std::string_view> classes, std::initializer_list<std::string_view> modalities) {
    // Only a walk that went past the Modality tells both.
    auto block = first_block(path, kModality);
    // Without this, a Modality beyond the block would look absent and could be judged wrongly.
    if (!block || !block->second) return {};
    const dicomfile::Parsed& p = block->first;
    return judge(text_of(p, kSopClass), text_of(p, kModality), path, what, classes, modalities);
}

Status check_planar_file(const std::filesystem::path& path) {
    // The walk is measured against Number of Frames, which comes after both identity elements, so
    // one block serves both tests.
    auto block = first_block(path, kNumberOfFrames);
    if (!block) return {};
    const dicomfile::Parsed& p = block->first;
    const std::string sop_class = text_of(p, kSopClass), modality = text_of(p, kModality);
    static constexpr std::array<std::string_view, 9> kObjectClasses = {UID_RTDoseStorage,
                                                                       UID_RTStructureSetStorage,
                                                                       UID_RTPlanStorage,
                                                                       UID_RTIonPlanStorage,
                                                                       UID_SegmentationStorage,
                                                                       UID_SpatialRegistrationStorage,
                                                                       UID_DeformableSpatialRegistrationStorage,
                                                                       UID_RTBeamsTreatmentRecordStorage,
                                                                       UID_RTIonBeamsTreatmentRecordStorage};
    static constexpr std::array<std::string_view, 6> kObjectModalities = {"RTDOSE", "RTSTRUCT", "RTPLAN",
                                                                          "SEG",    "REG",      "RTRECORD"};
    const bool object_class =
        std::find(kObjectClasses.begin(), kObjectClasses.end(), sop_class) != kObjectClasses.end();
    const bool object_modality =
        std::find(kObjectModalities.begin(), kObjectModalities.end(), modality) != kObjectModalities.end();
    // Either match is enough, and it counts even if the walk stopped early, since a value found is
    // certain. A dose class with Modality OT is reported by its SOP class, as only a listed
    // Modality is named.
    if (object_class || object_modality)
        return fail(ErrorKind::InvalidArgument, "{} is not a planar image (it is {})", text::lossy_utf8(path),
                    object_modality ? text::lossy_utf8(std::string_view(modality))
                                    : fmt::format("SOP class {}", text::lossy_utf8(std::string_view(sop_class))));
    // The frame count is known only once the walk went past it.
    if (block->second)
        if (const dicomfile::Element* f = p.find(kNumberOfFrames)) {
            const std::string frames = value_text(p, *f);
            int n = 0;
            const auto [end, ec] = std::from_chars(frames.data(), frames.data() + frames.size(), n);
            // The whole text must be one integer above 1: "30" is refused, while "1", an empty
            // value, "2x" or a number too large for int passes.
            if (ec == std::errc() && end == frames.data() + frames.size() && n > 1)
                return fail("multi-frame planar image not supported: {}", text::lossy_utf8(path));
        }
    return {};
}

}  // namespace qrv::object_kind
