// A small HTTP(S) GET of a text answer, for listings from web services.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace qrv::http {

struct Answer {
    long status = 0;
    std::string body;
};

// One GET with the given request headers ("Name: value"); any status is an answer. The body is
// cut off with an error beyond `limit` bytes. Transport errors carry the client's sentence.
Result<Answer> get_text(const std::string& url, const std::vector<std::string>& headers, std::size_t limit);

}  // namespace qrv::http
