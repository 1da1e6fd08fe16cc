// The margin record, written by the client as one number or as an object by direction.
#include "mcp/tools/records.hpp"

namespace qrv::mcp::tools {

Result<MarginArg> MarginArg::read_json(const args::json& j) {
    if (j.is_number()) {
        MarginArg m;
        m.uniform_mm = j.get<double>();
        return m;
    }
    if (!j.is_object())
        return std::unexpected(args::invalid_type(j, "a number or struct MarginArg"));
    return args::read_record<MarginArg>(j);
}

args::json MarginArg::definition(args::json& defs) {
    args::json object = args::record_body<MarginArg>(defs);
    object.erase("description");
    return args::json{{"description", std::string(DESCRIPTION)},
                      {"anyOf", args::json::array({args::json{{"type", "number"}}, std::move(object)})}};
}

}  // namespace qrv::mcp::tools
