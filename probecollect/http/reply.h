// What a route of the HTTP server answers, and the JSON form every refusal takes.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct pc_http_reply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // more header lines
};

// A refusal as the API words each: {"error": why, "status": status}.
pc_http_reply pc_http_error(int status, const std::string &why);
