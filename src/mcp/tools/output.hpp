// The output tools: writing a dataset as DICOM into the session's output folder.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/progress.hpp"
#include "mcp/session.hpp"
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools::output {

// A folder as the client wrote it, resolved inside a root or the output folder; "'{}' is not a
// folder" (the client's text) when it is anything else.
Result<std::filesystem::path> readable_folder(const mcp::session::Session& s, std::string_view client_path);

// default_format and default_uid_mode are declared beside ExportArgs, whose defaults they are.

// Builds the export plan of one dataset as the arguments choose (format of the structure
// objects, UID mode, what is selected) and runs it into a fresh subfolder of the output folder.
// `export` is a keyword, hence the trailing underscore.
Result<nlohmann::json> export_(mcp::session::Session& s, const ExportArgs& args, progress::Progress& progress);

// Files a folder into the viewer's local archive and registers the archive with the redactor.
Result<nlohmann::json> import_to_archive(mcp::session::Session& s, const ImportArgs& args,
                                         progress::Progress& progress);

// Starts the viewer on one or two folders: an argument vector (no shell), the three standard
// streams on the null device and no other descriptor inherited; the child is reaped by a detached
// waiter and otherwise left to run on its own.
Result<nlohmann::json> open_in_viewer(const mcp::session::Session& s, const OpenViewerArgs& args);

// Writes a de-identified copy of a folder into a fresh subfolder of the output folder, with the
// replacements the anonymiser's rules propose; the values replaced are learned by the redactor
// before anything is written.
Result<nlohmann::json> anonymize(mcp::session::Session& s, const AnonymizeArgs& args, progress::Progress& progress);

}  // namespace qrv::mcp::tools::output
