#include "export/file_copy_internal.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcxfer.h>
#include <fmt/format.h>

#include "base/text.hpp"
#include "dicom/dcmtk_setup.hpp"
#include "dicom/dicom_export.hpp"
#include "dicom/elements.hpp"

namespace qrv::file_copy {

namespace fs = std::filesystem;

std::string transfer_syntax_of(DcmFileFormat& file) {
    OFString ts;
    if (file.getMetaInfo() && file.getMetaInfo()->findAndGetOFStringArray(DCM_TransferSyntaxUID, ts).good()) {
        std::string s = ts.c_str();
        while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
        if (!s.empty()) return s;
    }
    return DcmXfer(file.getDataset()->getOriginalXfer()).getXferID();
}

Status rebuild_meta(DcmFileFormat& file, std::string_view transfer_syntax) {
    DcmDataset& ds = *file.getDataset();
    std::string cls = elements::str_of(ds, DCM_SOPClassUID).value_or("");
    std::string inst = elements::str_of(ds, DCM_SOPInstanceUID).value_or("");
    DcmMetaInfo* meta = file.getMetaInfo();
    if (meta == nullptr) return fail("the file has no meta group");
    meta->clear();
    const std::string ts(transfer_syntax);
    const std::pair<DcmTagKey, const std::string*> values[] = {
        {DCM_MediaStorageSOPClassUID, &cls}, {DCM_MediaStorageSOPInstanceUID, &inst}, {DCM_TransferSyntaxUID, &ts}};
    for (const auto& [key, v] : values) {
        OFCondition c = meta->putAndInsertString(key, v->c_str());
        if (c.bad()) return fail("{}", c.text());
    }
    const E_TransferSyntax xfer = DcmXfer(ts.c_str()).getXfer();
    if (xfer == EXS_Unknown) return fail("unknown transfer syntax {}", ts);
    OFCondition c = file.validateMetaInfo(xfer, EWM_updateMeta);
    if (c.bad()) return fail("{}", c.text());
    return {};
}

Status save_temp(DcmFileFormat& file, std::string_view transfer_syntax, const fs::path& temp) {
    dcmtk_setup::ensure();
    const E_TransferSyntax xfer = DcmXfer(std::string(transfer_syntax).c_str()).getXfer();
    Status st = dicom_export::save_file(file, xfer, EET_ExplicitLength, temp);
    if (!st) {
        std::error_code ec;
        fs::remove(temp, ec);
        return std::unexpected(
            std::move(st.error()).set_kind(ErrorKind::Io).context("write {}", text::lossy_utf8(temp)));
    }
    return {};
}

Status save_via(DcmFileFormat& file, std::string_view transfer_syntax, const fs::path& temp, const fs::path& dest) {
    if (auto st = save_temp(file, transfer_syntax, temp); !st) return st;
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
        const int e = errno;
        return std::unexpected(
            Error(std::strerror(e)).set_kind(ErrorKind::Io).context("replace {}", text::lossy_utf8(dest)));
    }
    return {};
}

fs::path temp_beside(const fs::path& dest, std::string_view extension) {
    static std::atomic<unsigned long> counter{0};
    return dest.parent_path() /
           fmt::format(".{}.{}-{}.{}", dest.filename().native(), ::getpid(), counter.fetch_add(1), extension);
}

bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace qrv::file_copy
