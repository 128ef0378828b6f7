// The route table: every path the server answers, its method, who may use it
// and the handler that answers it. Later features add their rows here.
#include "app/request_handler.h"

#include "auth/login_log.h"
#include "auth/sessions.h"
#include "auth/users.h"
#include "core/config.h"
#include "core/errors.h"
#include "core/paths.h"
#include "mail/archive.h"
#include "mail/preview.h"
#include "mail/smtp_reply.h"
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

// A mail is hostile content served by this site. Besides the sanitiser,
// the browser is told to run no script at all, load no plugin or
// frame, submit no form and keep the base URL; inline styles and images (also
// remote ones and cid: parts) stay, since mails are laid out with them. The
// sandbox takes the page out of the site's origin; its links open new,
// unsandboxed tabs so that webmail links and downloads still work.
constexpr const char* MAIL_PREVIEW_POLICY =
    "default-src 'none'; img-src * data: cid:; style-src 'unsafe-inline'; font-src * data:; "
    "script-src 'none'; object-src 'none'; frame-src 'none'; child-src 'none'; form-action 'none'; "
    "base-uri 'none'; frame-ancestors 'self'; "
    "sandbox allow-popups allow-popups-to-escape-sandbox allow-downloads";

// The type of an attachment comes from the mail: the browser must neither
// sniff another one nor render the bytes as a page of this site.
constexpr const char* ATTACHMENT_POLICY = "default-src 'none'; sandbox";

HttpResponse mail_preview(RequestHandler& h) {
    const std::string& path = h.request().path;
    const std::string token = path.substr(path.rfind('/') + 1);
    return text_response(mail_preview_page(token), "text/html; charset=utf-8", 200,
                         {{"Content-Security-Policy", MAIL_PREVIEW_POLICY},
                          {"X-Content-Type-Options", "nosniff"},
                          {"Referrer-Policy", "no-referrer"}});
}

HttpResponse mail_attachment(RequestHandler& h) {
    std::string_view path = h.request().path;
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> segments;
    for (std::size_t start = 0;;) {
        const std::size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (segments.size() != 4 || segments[0] != "mail" || segments[1] != "attachment")
        return json_response(Json{{"error", "not found"}}, 404);
    const auto index = json_to_int(Json(std::string(segments[3])));
    if (!index) throw ValueError("index must be an integer");
    AttachmentDownload download = archived_attachment_bytes(segments[2], *index);
    std::string disposition = attachment_content_disposition(download.filename);
    return bytes_response(std::move(download.bytes), std::move(download.content_type), 200,
                          {{"Content-Disposition", std::move(disposition)},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Content-Security-Policy", ATTACHMENT_POLICY}});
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
        {"POST", "/api/mail/reply", false, Access::login,
         [](RequestHandler& h) {
             const Json body = h.body_with_locale();
             return json_response(smtp_reply_mail(row_value(body, "message_id"), row_value(body, "body"),
                                                  row_value(body, "subject")));
         }},
        {"GET", "/mail/preview/", true, Access::login, mail_preview},
        {"GET", "/mail/attachment/", true, Access::login, mail_attachment},
        {"POST", "/api/users/delete", false, Access::admin,
         [](RequestHandler& h) {
             return json_response(delete_app_user(h.body_with_locale(), current_user_or_null(h)));
         }},
    };
    return routes;
}

} // namespace velmaro
