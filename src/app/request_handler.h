// The HTTP front end of the application: one RequestHandler per request checks
// the session, dispatches by exact path through the route table and maps
// every error to its status and JSON form.
#pragma once

#include "core/form.h"
#include "core/http_request.h"
#include "core/http_response.h"
#include "core/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmaro {

class RequestHandler;

enum class Access { open, login, admin };

struct Route {
    std::string_view method; // "GET" or "POST"
    std::string_view path;   // exact path, or a prefix when `prefix` is set
    bool prefix;
    Access access;
    std::function<HttpResponse(RequestHandler&)> handler;
};

// The whole route table, in matching order.
const std::vector<Route>& route_table();

class RequestHandler {
  public:
    explicit RequestHandler(const HttpRequest& request);

    // Dispatches the request and turns every error into its answer.
    HttpResponse handle();

    const HttpRequest& request() const { return request_; }
    // The query parameters (GET).
    const QueryParams& params() const { return params_; }
    // The JSON body of a POST with `locale` added when it has none.
    Json body_with_locale();

    // lang, else locale from the query (GET only), else the X-QUAYLON-Language
    // or Accept-Language header, normalised.
    std::string request_locale(const QueryParams* params) const;
    // Exactly Content-Length bytes as UTF-8 JSON; not an object gives {}; bad
    // JSON or a bad Content-Length is a ValueError.
    Json read_json_body() const;
    // The logged-in user, computed once per request.
    const std::optional<Json>& current_user();
    bool auth_public_path(std::string_view path, std::string_view method) const;
    // The 401 or 302 answer when the request may not go on.
    std::optional<HttpResponse> require_authenticated(std::string_view path, std::string_view method);
    // The 403 answer when the current user is not an administrator.
    std::optional<HttpResponse> require_admin();
    // X-Forwarded-For, X-Real-IP and X-Corvanel-Client-IP with the browser's
    // public address, or nothing when no candidate is public.
    HeaderList client_forward_headers() const;

  private:
    HttpResponse dispatch();

    const HttpRequest& request_;
    QueryParams params_;
    std::shared_ptr<std::optional<Json>> user_; // set at the first current_user()
    mutable std::optional<bool> auth_enabled_;
};

// Entry point for the HTTP server: one request, one answer.
HttpResponse handle_request(const HttpRequest& request);

// Writes one access or error log line: "{client} - {message}".
void log_http_message(const std::string& client, const std::string& message);

} // namespace velmaro
