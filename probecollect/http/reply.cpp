// What a route of the HTTP server answers, and the JSON form every refusal takes.
#include "http/reply.h"

#include <nlohmann/json.hpp>

pc_http_reply pc_http_error(int status, const std::string &why)
{
    pc_http_reply r;
    r.status = status;
    r.content_type = "application/json; charset=utf-8";
    // Bytes that are not UTF-8 (a target's, quoted back) are replaced, not thrown at.
    r.body = nlohmann::json{{"error", why}, {"status", status}}.dump(-1, ' ', false,
                                                                      nlohmann::json::error_handler_t::replace);
    r.body += '\n';
    return r;
}
