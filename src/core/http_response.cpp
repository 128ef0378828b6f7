/*
 * Builds HttpResponse values: JSON and text bodies go through bytes_response, which puts
 * Content-Type first, while redirects carry only Location.
 */
#include "core/http_response.h"

#include "core/json_io.h"

#include <nlohmann/json.hpp>

namespace velmaro {

HttpResponse bytes_response(std::string bytes, std::string content_type, int status, HeaderList headers) {
    // Content-Type always comes first, ahead of the caller's headers, which keep their order.
    HttpResponse response{status, {}, std::move(bytes), false};
    response.headers.emplace_back("Content-Type", std::move(content_type));
    for (auto& header : headers) response.headers.push_back(std::move(header));
    return response;
}

HttpResponse json_response(const Json& data, int status, HeaderList headers) {
    return bytes_response(json_line(data), "application/json; charset=utf-8", status, std::move(headers));
}

HttpResponse text_response(std::string text, std::string content_type, int status, HeaderList headers) {
    return bytes_response(std::move(text), std::move(content_type), status, std::move(headers));
}

// A redirect sets no Content-Type, since its body is empty.
HttpResponse redirect_response(std::string location, int status, HeaderList headers) {
    HttpResponse response{status, {}, "", false};
    response.headers.emplace_back("Location", std::move(location));
    for (auto& header : headers) response.headers.push_back(std::move(header));
    return response;
}

} // namespace velmaro
