// The margin record, written by the client as one number or as an object by direction.
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools {

Result<MarginArg> MarginArg::read_json(const args::json& j) {
    // Only the object form: a bare number is not a margin.
    if (!j.is_object()) return std::unexpected(args::invalid_type(j, args::record_name<MarginArg>()));
    return args::read_record<MarginArg>(j);
}

args::json MarginArg::definition(args::json& defs) { return args::record_body<MarginArg>(defs); }

}  // namespace qrv::mcp::tools
