/*
 * Reads files whole and replaces them so that the final name shows either the old content or the
 * new. A write fills a temporary sibling, syncs it, renames it over the target and syncs the
 * folder last; write_atomic does all of this, while commit takes over a temporary the caller has
 * filled. Reads, writes and syncs interrupted by a signal are retried, and errno is saved before
 * cleanup calls that could overwrite it. The counter behind the temporary names and the step
 * observer are shared by the whole process.
 */
#include "base/fsio.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qrv::fsio {

namespace fs = std::filesystem;

namespace {

// A file to read that is not there is NotFound; every other refusal of the system is Io.
ErrorKind read_kind(int err) { return err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Io; }

// The system's reason for a failed read or write of `path`, as "{action} {path}: {reason}".
Error io_failure(std::string_view action, const fs::path& path, int err, ErrorKind kind = ErrorKind::Io) {
    return Error(std::strerror(err), kind).context("{} {}", action, text::lossy_utf8(path));
}

}  // namespace

Result<std::string> read_all(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(io_failure("read", path, errno, read_kind(errno)));
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return fail(io_failure("read", path, e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The size is checked twice: fstat refuses a large file before anything is read, and the loop
// counts the bytes that really arrive, since the file may grow meanwhile. With a limit of 100000,
// a first read of 65536 leaves room for 34464 more; one byte beyond that fails. A file of exactly
// the limit passes.
Result<std::string> read_regular(const fs::path& path, std::uint64_t limit) {
    auto failed = [&](std::string why, ErrorKind kind = ErrorKind::Io) {
        return std::unexpected(Error(std::move(why), kind).context("read {}", text::lossy_utf8(path)));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return failed(std::strerror(errno), read_kind(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // even if the name is replaced meanwhile.
    if (::fstat(fd, &st) != 0) return failed(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) return failed("file is too large");
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(std::strerror(errno));
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > limit) return failed("file is too large");
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The process id separates running processes and the atomic counter separates calls within one, so
// threads writing the same path get different names. For /a/b.txt in process 41 the first name is
// /a/.b.txt.tmp-41-0.
fs::path temp_sibling(const fs::path& path) {
    static std::atomic<unsigned long> counter{0};
    auto name = fmt::format(".{}.tmp-{}-{}", path.filename().native(), ::getpid(), counter.fetch_add(1));
    return path.parent_path() / name;
}

namespace {

// Flushes an open file's data to the disk, so that a rename after it cannot put an empty or
// partial file under the final name after a power loss.
int sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

// Flushes the folder holding `path`, which makes a rename into it durable. Folders whose file
// system cannot sync them (EINVAL) count as done.
int sync_folder_of(const fs::path& path) {
    // A bare name such as "out.txt" has an empty parent path, which open would refuse, so the
    // current folder stands in.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int e = sync_fd(fd);
    ::close(fd);
    return e == EINVAL ? 0 : e;
}

// Renames a synced temporary over `path` and syncs the folder; removes the temporary on failure.
Status rename_into_place(const fs::path& temp, const fs::path& path) {
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(temp.c_str());
        return fail(io_failure("write", path, e));
    }
    // The new file already stands under its final name here, so an error means the rename may not
    // survive a power loss, not that the old content is still there.
    if (int e = sync_folder_of(path)) return fail(io_failure("write", path, e));
    return {};
}

}  // namespace

// The caller must have written everything to the temporary before this call. It is reopened only
// to be synced, and the error names the final path, not the temporary.
Status commit(const fs::path& temp, const fs::path& path) {
    int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    int e = fd < 0 ? errno : sync_fd(fd);
    if (fd >= 0) ::close(fd);
    if (e != 0) {
        ::unlink(temp.c_str());
        return fail(io_failure("write", path, e));
    }
    return rename_into_place(temp, path);
}

Status write_atomic(const fs::path& path, std::string_view data) {
    const fs::path tmp = temp_sibling(path);
    // O_EXCL refuses a name that already exists, so another file is never overwritten. On that
    // failure nothing was created here, hence no unlink.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(io_failure("write", path, errno));
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so each round continues from what is done. Empty
    // data skips the loop and still puts an empty file in place.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return fail(io_failure("write", path, e));
        }
        done += static_cast<std::size_t>(n);
    }
    int e = sync_fd(fd);
    // The descriptor is closed whatever the sync returned, but a close error counts only when the
    // sync succeeded, so the first cause is the one reported.
    if (::close(fd) != 0 && e == 0) e = errno;
    if (e != 0) {
        ::unlink(tmp.c_str());
        return fail(io_failure("write", path, e));
    }
    return rename_into_place(tmp, path);
}

int copy_range(int from, std::uint64_t offset, std::uint64_t length, int to) {
    auto in = static_cast<off_t>(offset);
    off_t out = 0;
    std::uint64_t left = length;
    while (left > 0) {
        // The kernel advances in and out through these pointers and leaves the descriptors' own
        // positions alone. After a partial copy the offsets and the remaining length therefore
        // agree, and the buffer fallback can take over in the middle.
        const ssize_t n = ::copy_file_range(from, &in, to, &out, left, 0);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            continue;
        }
        if (n == 0) return EIO;
        if (errno == EINTR) continue;
        // These four errors mean the kernel cannot copy between this pair of files, so the
        // fallback is tried; any other error ends the copy.
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
        // Across file systems the kernel may not copy: through a buffer of our own.
        std::vector<char> buf(std::min<std::uint64_t>(left, std::uint64_t{1} << 20));
        // Runs until nothing is left, which also ends the outer loop, so the kernel copy is not
        // tried again.
        while (left > 0) {
            const ssize_t r = ::pread(from, buf.data(), std::min<std::uint64_t>(left, buf.size()), in);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return errno;
            if (r == 0) return EIO;
            // pwrite may take only part of the buffer; w counts what is written, and out moves on
            // only once the whole block is.
            for (ssize_t w = 0; w < r;) {
                const ssize_t m = ::pwrite(to, buf.data() + w, static_cast<std::size_t>(r - w), out + w);
                if (m < 0 && errno == EINTR) continue;
                if (m < 0) return errno;
                w += m;
            }
            in += r;
            out += r;
            left -= static_cast<std::uint64_t>(r);
        }
    }
    return 0;
}

Status copy_new(int from, const fs::path& dest) {
    struct stat st{};
    if (::fstat(from, &st) != 0) return fail(io_failure("copy to", dest, errno));
    // When this open fails, dest may be someone else's file, so it is left untouched; the unlink
    // below runs only after this call created it.
    const int to = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (to < 0) return fail(io_failure("copy to", dest, errno));
    // The length is the size seen by fstat above: bytes appended later are not copied, and a
    // source that shrinks meanwhile gives EIO.
    int err = copy_range(from, 0, static_cast<std::uint64_t>(st.st_size), to);
    if (::close(to) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(dest.c_str());
        return fail(io_failure("copy to", dest, err));
    }
    return {};
}

bool machine_limit(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

// Searches the chain's text, not an error number, so it finds a limit only where the reason is
// spelled as strerror gives it, first letter in either case. "Too many open files" comes back as
// "too many open files".
std::string machine_limit_in(const Error& error) {
    const std::string chain = error.chain();
    for (const int err : {EMFILE, ENFILE, ENOMEM}) {
        std::string reason = std::strerror(err);
        if (chain.find(reason) == std::string::npos) {
            // Some texts start the reason in lower case ("… (too many open files)").
            if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
            if (chain.find(reason) == std::string::npos) continue;
        }
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        return reason;
    }
    return {};
}

namespace {
std::atomic<StepObserver> step_observer{nullptr};
}  // namespace

void set_step_observer(StepObserver observer) { step_observer.store(observer); }

void step(std::string_view name, const fs::path& where) {
    // Loaded once into a local, so an observer cleared by another thread between the test and the
    // call cannot leave a null pointer to call.
    if (const StepObserver o = step_observer.load()) o(name, where);
}

}  // namespace qrv::fsio
