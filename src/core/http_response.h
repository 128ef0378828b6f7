// Responses of the HTTP front end and the writers that build them. Every
// response is HTTP/1.0 and closes its connection; the server adds the
// Server and Date headers.
#pragma once

#include "core/json.h"

#include <string>
#include <utility>
#include <vector>

namespace velmaro {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
    int status = 200;
    HeaderList headers; // sent in this order, before Content-Length
    std::string body;
    // Set when the client went away: nothing is to be written.
    bool abandoned = false;
};

// JSON body (UTF-8, non-ASCII unescaped) with "application/json; charset=utf-8".
HttpResponse json_response(const Json& data, int status = 200, HeaderList headers = {});

// A UTF-8 text body with the given content type.
HttpResponse text_response(std::string text, std::string content_type = "text/html; charset=utf-8",
                           int status = 200, HeaderList headers = {});

// A redirect with Location and an empty body.
HttpResponse redirect_response(std::string location, int status = 302, HeaderList headers = {});

// A response whose body is raw bytes of the given content type.
HttpResponse bytes_response(std::string bytes, std::string content_type, int status = 200,
                            HeaderList headers = {});

} // namespace velmaro
