/*
 * Runs one request through a fixed pipeline: handle wraps dispatch, and dispatch reads GET query
 * parameters, refuses unauthenticated requests, then calls the first route whose method and path
 * match. Admin rights are checked only for admin routes. The session lookup and the auth-enabled
 * setting are each cached in members, so the auth check, the admin check and the handler all share
 * one result. Exceptions from anywhere below become JSON answers: AuthError gives 401, ValueError
 * gives 400 and anything else gives 500.
 */
#include "app/request_handler.h"

#include "auth/auth_settings.h"
#include "auth/sessions.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/json_io.h"
#include "core/locale.h"
#include "core/log.h"
#include "core/netaddr.h"
#include "core/text.h"

#include <nlohmann/json.hpp>

namespace velmaro {

RequestHandler::RequestHandler(const HttpRequest& request) : request_(request) {}

std::string RequestHandler::request_locale(const QueryParams* params) const {
    std::string value;
    // A lang parameter hides locale even when lang is empty. An empty result then falls back to
    // the headers.
    if (params) value = params->first("lang").value_or(params->get("locale"));
    // The application's own language header wins whenever present; Accept-Language is used only
    // without it.
    if (value.empty()) value = request_.header("X-QUAYLON-Language").value_or(request_.header_or_empty("Accept-Language"));
    return normalize_locale(value);
}

Json RequestHandler::read_json_body() const {
    std::string length_text = trim(request_.header_or_empty("Content-Length"));
    std::int64_t length = 0;
    if (!length_text.empty()) {
        auto parsed = json_to_int(Json(length_text));
        // A Content-Length that is not an integer or is negative is refused with a ValueError
        // instead of being guessed at.
        if (!parsed || *parsed < 0) throw ValueError("invalid Content-Length: " + length_text);
        length = *parsed;
    }
    // The code reads min(Content-Length, bytes received). For example, a length of 100 with a
    // 60-byte body reads 60 bytes, and an absent length reads none.
    std::string text = to_valid_utf8(std::string_view(request_.body).substr(
        0, static_cast<std::size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(request_.body.size())))));
    // An empty or whitespace-only body gives {} instead of a parse error.
    if (trim(text).empty()) return Json::object();
    Json body = parse_json(text);
    // Arrays and scalars also become {}, so handlers can look up members without checking the
    // type.
    return body.is_object() ? body : Json::object();
}

Json RequestHandler::body_with_locale() {
    Json body = read_json_body();
    // A locale already in the body is kept.
    if (!body.contains("locale")) body["locale"] = request_locale(nullptr);
    return body;
}

const std::optional<Json>& RequestHandler::current_user() {
    // The null pointer means "not looked up yet", while an empty optional means "looked up, no
    // user". This way the session lookup runs at most once per request.
    if (!user_) user_ = std::make_shared<std::optional<Json>>(current_request_user(request_));
    return *user_;
}

bool RequestHandler::auth_public_path(std::string_view path, std::string_view method) const {
    // auth_enabled() loads the config, and the mutable cache limits that to once per request.
    if (!auth_enabled_) auth_enabled_ = auth_enabled();
    // With authentication off, every path is public and require_authenticated never refuses.
    if (!*auth_enabled_) return true;
    if (path == "/login" || path == "/api/auth/me" || path == "/private-deployment") return true;
    return method == "POST" && (path == "/api/auth/login" || path == "/api/auth/logout");
}

std::optional<HttpResponse> RequestHandler::require_authenticated(std::string_view path, std::string_view method) {
    if (auth_public_path(path, method) || current_user()) return std::nullopt;
    // API and mail paths get a 401 JSON body that a script can act on. Other paths get a redirect
    // to the login page.
    if (path.starts_with("/api/") || path.starts_with("/mail/")) {
        return json_response(
            Json{{"ok", false}, {"error", "unauthorized"}, {"login_url", "/login?next=" + percent_encode(request_.target)}},
            401);
    }
    // A target that does not start with "/" becomes "/", so the next parameter always holds a path
    // of this site.
    std::string target = request_.target.starts_with("/") ? request_.target : "/";
    return redirect_response("/login?next=" + percent_encode(target));
}

std::optional<HttpResponse> RequestHandler::require_admin() {
    const auto& user = current_user();
    if (user && user->is_object() && user->value("role", "") == "admin") return std::nullopt;
    return json_response(Json{{"ok", false}, {"error", "admin required"}}, 403);
}

HeaderList RequestHandler::client_forward_headers() const {
    std::string forwarded = request_.header_or_empty("X-Forwarded-For");
    // Candidates in order: the first X-Forwarded-For entry, then X-Real-IP, then the socket peer.
    // The first that passes is_public_forward_address wins. For example, "a, b" in X-Forwarded-For
    // tries only a, then X-Real-IP.
    const std::string candidates[] = {forwarded.substr(0, forwarded.find(',')), request_.header_or_empty("X-Real-IP"),
                                      request_.peer_address};
    for (const std::string& candidate : candidates) {
        IpClasses ip = classify_ip(normalize_space(candidate));
        if (!is_public_forward_address(ip)) continue;
        return {{"X-Forwarded-For", ip.canonical}, {"X-Real-IP", ip.canonical}, {"X-Corvanel-Client-IP", ip.canonical}};
    }
    return {};
}

HttpResponse RequestHandler::dispatch() {
    const std::string& path = request_.path;
    const std::string& method = request_.method;
    // Only GET reads the query, so for POST params_ stays empty.
    if (method == "GET") params_ = QueryParams::parse(request_.query);
    // Authentication runs before the route lookup, so anonymous requests to unknown paths get 401
    // or a redirect, not 404.
    if (auto refused = require_authenticated(path, method)) return std::move(*refused);
    for (const Route& route : route_table()) {
        if (route.method != method) continue;
        // Prefix routes match any path that begins with route.path, and table order decides: the
        // first match wins.
        if (route.prefix ? !path.starts_with(route.path) : path != route.path) continue;
        if (route.access == Access::admin)
            if (auto refused = require_admin()) return std::move(*refused);
        return route.handler(*this);
    }
    return json_response(Json{{"error", "not found"}}, 404);
}

HttpResponse RequestHandler::handle() {
    try {
        return dispatch();
    } catch (const AuthError& e) {
        return json_response(Json{{"ok", false}, {"error", e.what()}}, 401);
    } catch (const ValueError& e) {
        return json_response(Json{{"ok", false}, {"error", e.what()}}, 400);
    } catch (const std::exception& e) {
        return json_response(Json{{"error", error_text(e)}}, 500);
    } catch (...) {
        return json_response(Json{{"error", "Error: unknown failure"}}, 500);
    }
}

// A new handler per request keeps the user and auth caches from leaking into other requests.
HttpResponse handle_request(const HttpRequest& request) { return RequestHandler(request).handle(); }

void log_http_message(const std::string& client, const std::string& message) {
    safe_log(client + " - " + message);
}

} // namespace velmaro
