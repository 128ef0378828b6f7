// The route table: every path the server answers, its method, who may use it
// and the handler that answers it. Later features add their rows here.
#include "app/request_handler.h"

#include "auth/login_log.h"
#include "auth/sessions.h"
#include "auth/users.h"
#include "core/paths.h"
#include "mail/sync.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace velmaro {

namespace {

// Pages are read afresh at every request and sent unchanged, so an operator
// can replace a template without a restart.
HttpResponse page(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read template " + path.string());
    std::stringstream text;
    text << in.rdbuf();
    return text_response(text.str());
}

// A path of this site: "/" not followed by another "/" or a backslash.
bool is_local_path(std::string_view next) {
    return next.starts_with("/") && !(next.size() > 1 && (next[1] == '/' || next[1] == '\\'));
}

HttpResponse login_page(RequestHandler& h) {
    if (h.current_user()) {
        std::string next = h.params().get("next", "/");
        return redirect_response(is_local_path(next) ? next : "/");
    }
    return page(login_template_path());
}

HttpResponse auth_me(RequestHandler& h) {
    const auto& user = h.current_user();
    return json_response(Json{{"authenticated", user.has_value()}, {"user", user ? *user : Json(nullptr)}});
}

HttpResponse login(RequestHandler& h) {
    LoginResult result = login_user(h.body_with_locale(), h.request());
    return json_response(Json{{"ok", true}, {"user", result.user}}, 200,
                         {{"Set-Cookie", session_cookie_header(result.token, result.max_age, h.request())}});
}

HttpResponse logout(RequestHandler& h) {
    logout_user(h.request());
    return json_response(Json{{"ok", true}}, 200, {{"Set-Cookie", clear_session_cookie_header(h.request())}});
}

Json current_user_or_null(RequestHandler& h) {
    const auto& user = h.current_user();
    return user ? *user : Json(nullptr);
}

} // namespace

const std::vector<Route>& route_table() {
    static const std::vector<Route> routes = {
        // Pages
        {"GET", "/", false, Access::login, [](RequestHandler&) { return page(template_path()); }},
        {"GET", "/login", false, Access::open, login_page},
        {"GET", "/private-deployment", false, Access::open,
         [](RequestHandler&) { return page(private_deploy_template_path()); }},
        // Login and users
        {"GET", "/api/auth/me", false, Access::open, auth_me},
        {"GET", "/api/users", false, Access::admin,
         [](RequestHandler&) { return json_response(Json{{"ok", true}, {"users", list_app_users()}}); }},
        {"GET", "/api/login-logs", false, Access::admin,
         [](RequestHandler& h) {
             return json_response(
                 list_app_login_logs(h.params().get_int("limit", 100), h.params().get_int("offset", 0)));
         }},
        {"POST", "/api/auth/login", false, Access::open, login},
        {"POST", "/api/auth/logout", false, Access::open, logout},
        {"POST", "/api/users", false, Access::admin,
         [](RequestHandler& h) { return json_response(create_app_user(h.body_with_locale())); }},
        {"POST", "/api/users/update", false, Access::admin,
         [](RequestHandler& h) {
             return json_response(update_app_user(h.body_with_locale(), current_user_or_null(h)));
         }},
        {"POST", "/api/users/reset-password", false, Access::admin,
         [](RequestHandler& h) { return json_response(reset_app_user_password(h.body_with_locale())); }},
        // Mail
        {"POST", "/api/sync", false, Access::login,
         [](RequestHandler&) {
             SyncResult result = syncer.sync_now();
             return json_response(result.to_json(), result.status == "busy" ? 202 : 200);
         }},
        {"POST", "/api/users/delete", false, Access::admin,
         [](RequestHandler& h) {
             return json_response(delete_app_user(h.body_with_locale(), current_user_or_null(h)));
         }},
    };
    return routes;
}

} // namespace velmaro
