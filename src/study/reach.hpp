// How one read of a file reaches it: by its own path, or through the descriptor an opener gave
// for it (the loader's and the export's confined reads). Defined with the loader.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "base/dirwalk.hpp"
#include "base/error.hpp"

namespace qrv::loader {

// What opens a file for a read (see loader.hpp, where it is described).
using OpenFile = std::function<Result<dirwalk::Fd>(const std::filesystem::path&)>;

// A file as one read reaches it (a load's, an export's): without an opener, by its own path; with
// one, through the descriptor the opener gave, held as long as this lives, and read as
// "/proc/self/fd/N", which reaches the very file opened whatever its path leads to by now.
class Reach {
public:
    Reach(const OpenFile* open, const std::filesystem::path& path);
    bool ok() const { return !refusal_; }
    // Why the opener refused the file.
    const Error& refusal() const { return *refusal_; }
    // The descriptor (-1 without an opener or when it refused the file).
    int fd() const { return fd_.get(); }
    // The path a reader opens (empty when the opener refused the file).
    const std::filesystem::path& path() const { return by_fd_ ? proc_ : real_; }
    // A reader's error as if it had read the file by its own path: the path it was given named
    // as the file's.
    Error own(const Error& e, const std::filesystem::path& read_as) const;
    Error own(const Error& e) const { return own(e, path()); }

private:
    const std::filesystem::path& real_;
    dirwalk::Fd fd_;
    std::filesystem::path proc_;
    bool by_fd_ = false;
    std::optional<Error> refusal_;
};

}  // namespace qrv::loader
