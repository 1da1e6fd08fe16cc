// Whether a data set handed to an RT reader is the kind of object the reader reads.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "base/error.hpp"

class DcmItem;

namespace qrv::object_kind {

// The SOP Class UID must be one of `classes`; without one, the Modality must be one of
// `modalities`; with neither, the file is taken as it is. Fails with "{path} is not {what} (it is
// {modality})", the SOP class named instead when the Modality is absent or is one of
// `modalities`.
Status check(DcmItem& ds, const std::filesystem::path& path, std::string_view what,
             std::initializer_list<std::string_view> classes, std::initializer_list<std::string_view> modalities);

// The same judgement from the file's first bytes only, before a reader loads it: a file of
// another kind is refused in milliseconds whatever its size. A file whose first bytes do not show
// both elements (or any file the fast reader does not read) passes, for `check` after the load.
Status check_file(const std::filesystem::path& path, std::string_view what,
                  std::initializer_list<std::string_view> classes, std::initializer_list<std::string_view> modalities);

// The planar-image reader's judgement from the file's first bytes: an RT object, a segmentation or
// a registration is refused ("{path} is not a planar image (it is {modality})"), and so is an
// image of more than one frame ("multi-frame planar image not supported: {path}"), before any
// pixel data is read.
Status check_planar_file(const std::filesystem::path& path);

}  // namespace qrv::object_kind
