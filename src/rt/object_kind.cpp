#include "rt/object_kind.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>

#include "base/text.hpp"
#include "dicom/dicomfile.hpp"
#include "dicom/elements.hpp"

namespace qrv::object_kind {

namespace {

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
    const auto v = p.value(e);
    std::string s(reinterpret_cast<const char*>(v.data()), v.size());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
    return std::string(text::trim(s));
}

}  // namespace

Status check(DcmItem& ds, const std::filesystem::path& path, std::string_view what,
             std::initializer_list<std::string_view> classes, std::initializer_list<std::string_view> modalities) {
    const std::string sop_class = elements::str_of(ds, DCM_SOPClassUID).value_or("");
    const std::string modality = elements::str_of(ds, DCM_Modality).value_or("");
    return judge(sop_class, modality, path, what, classes, modalities);
}

Status check_file(const std::filesystem::path& path, std::string_view what,
                  std::initializer_list<std::string_view> classes, std::initializer_list<std::string_view> modalities) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    // The first block holds the class and the modality of any ordinary file.
    constexpr std::size_t kFirst = std::size_t{64} << 10;
    dicomfile::Parsed p;
    p.bytes.resize(std::min(kFirst, static_cast<std::size_t>(st.st_size)));
    while (p.size < p.bytes.size()) {
        const ssize_t n = ::pread(fd, p.bytes.data() + p.size, p.bytes.size() - p.size, static_cast<off_t>(p.size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p.size += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const bool whole = p.size == static_cast<std::size_t>(st.st_size);
    const auto outcome = dicomfile::parse_fast(p, dicomfile::Extent::Header, 0, whole);
    if (outcome == dicomfile::FastOutcome::Refused) return {};
    // Only a walk that went past the Modality tells both (elements come in ascending order).
    constexpr std::uint32_t kSopClass = 0x00080016u, kModality = 0x00080060u;
    const bool past =
        outcome == dicomfile::FastOutcome::Parsed || (!p.elements.empty() && p.elements.back().tag > kModality) ||
        std::any_of(p.sequences.begin(), p.sequences.end(), [](std::uint32_t t) { return t > kModality; });
    if (!past) return {};
    const dicomfile::Element* c = p.find(kSopClass);
    const dicomfile::Element* m = p.find(kModality);
    return judge(c ? value_text(p, *c) : std::string(), m ? value_text(p, *m) : std::string(), path, what, classes,
                 modalities);
}

}  // namespace qrv::object_kind
