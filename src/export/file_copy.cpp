/*
 * Serialises a DICOM file held in memory to a descriptor, either a new temporary that can then be
 * renamed over a destination or a file the caller already has open. The routes meet in
 * write_buffered: save_via goes through save_temp, save_temp_in and save_buffered, while save_to
 * calls it directly. The meta group is written as it stands, so rebuild_meta has to run first when
 * the data set's UIDs or the transfer syntax have changed. Failures come from two sources, the
 * system's errno and the toolkit's condition, and the errno is tested first.
 */
#include "export/file_copy_internal.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcostrmb.h>
#include <dcmtk/dcmdata/dcwcache.h>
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
        // Blanks used as padding are cut because a padded UID does not compare equal to the same
        // UID without them.
        std::string s = ts.c_str();
        while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
        // A value of nothing but padding counts as absent and falls through to the encoding of the
        // data set.
        if (!s.empty()) return s;
    }
    return DcmXfer(file.getDataset()->getOriginalXfer()).getXferID();
}

// The UIDs come from the data set, not from the old group, so clearing the group loses nothing
// needed below. The group is already emptied when a later step fails, so after an error the file
// object has no complete meta group.
Status rebuild_meta(DcmFileFormat& file, std::string_view transfer_syntax) {
    DcmDataset& ds = *file.getDataset();
    std::string cls = elements::str_of(ds, DCM_SOPClassUID).value_or("");
    std::string inst = elements::str_of(ds, DCM_SOPInstanceUID).value_or("");
    DcmMetaInfo* meta = file.getMetaInfo();
    if (meta == nullptr) return fail("the file has no meta group");
    meta->clear();
    // The toolkit takes C strings and a string_view need not end in a NUL, hence the copy.
    const std::string ts(transfer_syntax);
    const std::pair<DcmTagKey, const std::string*> values[] = {
        {DCM_MediaStorageSOPClassUID, &cls}, {DCM_MediaStorageSOPInstanceUID, &inst}, {DCM_TransferSyntaxUID, &ts}};
    for (const auto& [key, v] : values) {
        OFCondition c = meta->putAndInsertString(key, v->c_str());
        if (c.bad()) return fail("{}", c.text());
    }
    const E_TransferSyntax xfer = DcmXfer(ts.c_str()).getXfer();
    if (xfer == EXS_Unknown) return fail("unknown transfer syntax {}", ts);
    // Completes the group with what is not set above, such as its length, version and
    // implementation UID. This has to happen here because write_buffered tells the toolkit to
    // leave the meta group alone.
    OFCondition c = file.validateMetaInfo(xfer, EWM_updateMeta);
    if (c.bad()) return fail("{}", c.text());
    return {};
}

namespace {

// Writes all of `data` to `fd`; the system's errno on failure, else 0.
int write_all(int fd, const char* data, std::size_t size) {
    // write may take less than it was offered: if 1,000,000 of 1,048,576 bytes go out, the next
    // round offers the remaining 48,576.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // An interrupted call wrote nothing, so the same bytes are offered again.
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// The whole file written at the position of `fd` through a buffer of 1 MiB that the toolkit fills
// and this empties into the file (a file of many small elements is written in large blocks, not
// one call per element); a failed write leaves the system's reason in `error`.
OFCondition write_buffered(DcmFileFormat& file, E_TransferSyntax xfer, int fd, int& error) {
    // The stream works directly in this memory, so the vector is declared before it and outlives
    // it.
    std::vector<char> buffer(std::size_t{1} << 20);
    DcmOutputBufferStream out(buffer.data(), static_cast<offile_off_t>(buffer.size()));
    // Lives across all the write calls below, since a large value may be resumed from one call to
    // the next.
    DcmWriteCache cache;
    // Empties the stream's buffer into the file. Once `error` is set the bytes are dropped, so the
    // first reason is kept and nothing follows a gap.
    const auto drain = [&] {
        void* p = nullptr;
        offile_off_t n = 0;
        out.flushBuffer(p, n);
        if (error == 0 && n > 0) error = write_all(fd, static_cast<const char*>(p), static_cast<std::size_t>(n));
    };
    file.transferInit();
    OFCondition c;
    // The toolkit reports EC_StreamNotifyClient when the buffer is full and resumes where it
    // stopped on the next call. A file of 2.5 MiB takes about two drains here, and the last half
    // MiB is left for the drain after the loop.
    while ((c = file.write(out, xfer, EET_ExplicitLength, &cache, EGL_recalcGL, EPD_noChange, 0, 0, 0,
                           EWM_dontUpdateMeta)) == EC_StreamNotifyClient &&
           error == 0)
        drain();
    file.transferEnd();
    // The condition can be good although a drain failed, when the write after that drain completes
    // the file. Callers therefore have to look at `error` before the condition.
    if (c.good()) {
        out.flush();
        drain();
    }
    return c;
}

// The whole file written to a new `temp` (relative to the open folder `dir`, or AT_FDCWD), keeping
// the system's reason when a write fails.
Status save_buffered(DcmFileFormat& file, E_TransferSyntax xfer, int dir, const fs::path& temp,
                     std::optional<unsigned> mode) {
    const int fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error(std::strerror(errno), ErrorKind::Io));
    // The mode given to open is cut by the umask, so exact bits need fchmod: under umask 022, a
    // wanted 0666 would otherwise become 0644. The mask drops setuid, setgid and sticky bits, so
    // 04755 becomes 0755. If this fails, `error` is set on entry to write_buffered, which then
    // writes nothing.
    int error = mode && ::fchmod(fd, static_cast<mode_t>(*mode & 0777U)) != 0 ? errno : 0;
    const OFCondition c = write_buffered(file, xfer, fd, error);
    // Some file systems report a failed write only on close, so its result counts too, unless an
    // earlier reason is already held.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return fail(Error(std::strerror(error), ErrorKind::Io));
    if (c.bad()) return fail(Error(c.text(), ErrorKind::Io));
    return {};
}

}  // namespace

Status save_temp(DcmFileFormat& file, std::string_view transfer_syntax, const fs::path& temp,
                 std::optional<unsigned> mode) {
    return save_temp_in(file, transfer_syntax, AT_FDCWD, temp, temp, mode);
}

Status save_temp_in(DcmFileFormat& file, std::string_view transfer_syntax, int dir, const fs::path& name,
                    const fs::path& temp, std::optional<unsigned> mode) {
    dcmtk_setup::ensure();
    const E_TransferSyntax xfer = DcmXfer(std::string(transfer_syntax).c_str()).getXfer();
    Status st = save_buffered(file, xfer, dir, name, mode);
    if (!st) {
        ::unlinkat(dir, name.c_str(), 0);
        // save_buffered returns the bare reason, and `name` may be relative to `dir`, so the full
        // path for the message is added here.
        return std::unexpected(
            std::move(st.error()).set_kind(ErrorKind::Io).context("write {}", text::lossy_utf8(temp)));
    }
    return {};
}

Result<std::uint64_t> save_to(DcmFileFormat& file, std::string_view transfer_syntax, int fd) {
    dcmtk_setup::ensure();
    const E_TransferSyntax xfer = DcmXfer(std::string(transfer_syntax).c_str()).getXfer();
    // The descriptor has to be seekable: on a pipe this fails before a byte is written.
    const off_t start = ::lseek(fd, 0, SEEK_CUR);
    if (start < 0) return fail(Error(std::strerror(errno), ErrorKind::Io));
    int error = 0;
    const OFCondition c = write_buffered(file, xfer, fd, error);
    // The count is the distance moved: from 4096 to 14096 means 10000 bytes. After a failed write
    // the position is not asked for, which leaves the first reason in place.
    const off_t end = error == 0 ? ::lseek(fd, 0, SEEK_CUR) : -1;
    if (error == 0 && end < 0) error = errno;
    if (error != 0) return fail(Error(std::strerror(error), ErrorKind::Io));
    if (c.bad()) return fail(Error(c.text(), ErrorKind::Io));
    return static_cast<std::uint64_t>(end - start);
}

// Readers of `dest` see either the old file or the complete new one, because rename swaps the name
// in one step. Both paths must be on the same file system, which temp_beside provides for by using
// the same folder.
Status save_via(DcmFileFormat& file, std::string_view transfer_syntax, const fs::path& temp, const fs::path& dest) {
    if (auto st = save_temp(file, transfer_syntax, temp); !st) return st;
    if (::rename(temp.c_str(), dest.c_str()) != 0) {
        // Saved at once, since building the message may itself change errno.
        const int e = errno;
        return std::unexpected(
            Error(std::strerror(e)).set_kind(ErrorKind::Io).context("replace {}", text::lossy_utf8(dest)));
    }
    return {};
}

// For "/a/b.dcm", process 42, a counter at 0 and extension "tmp" this gives "/a/.b.dcm.42-0.tmp".
// The counter is atomic, so threads of one process get different names for the same destination.
fs::path temp_beside(const fs::path& dest, std::string_view extension) {
    static std::atomic<unsigned long> counter{0};
    return dest.parent_path() /
           fmt::format(".{}.{}-{}.{}", dest.filename().native(), ::getpid(), counter.fetch_add(1), extension);
}

// Comparing components keeps "/data/ab" out of "/data/a", which a plain string prefix would let
// in. Nothing is resolved here: "/data/a/../b" would pass as inside "/data/a", which is why both
// paths must be canonical.
bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace qrv::file_copy
