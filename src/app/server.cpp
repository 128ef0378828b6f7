#include "app/request_handler.h"
#include "app/startup.h"
#include "core/config.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/paths.h"
#include "mail/scheduler.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace velmaro {

void run_server() {
    init_db();
    // Background builds of the local tag indexes start here once that feature
    // exists; nothing runs in their place.
    start_scheduler();
    std::string host = env_text("VELMARO_HOST");
    if (host.empty()) host = "127.0.0.1";
    std::string port_text = env_text("VELMARO_PORT");
    if (port_text.empty()) port_text = "8765";
    auto port = json_to_int(Json(port_text));
    if (!port) throw std::runtime_error("invalid VELMARO_PORT: " + port_text);
    // The range is checked before the narrowing cast to unsigned short, so a value such as 70000
    // cannot wrap around.
    if (*port < 0 || *port > 65535) throw std::runtime_error("VELMARO_PORT out of range: " + port_text);

    HttpServerOptions options;
    options.host = host;
    options.port = static_cast<unsigned short>(*port);
    HttpServer server(options, handle_request, log_http_message);
    // The logged port comes from server.port(), not from the requested value.
    safe_log("Velmaro running at http://" + host + ":" + std::to_string(server.port()));
    safe_log("SQLite database: " + db_path().string());
    server.serve_forever();
    // run_server is [[noreturn]], so a return from serve_forever must end in an exception.
    throw std::runtime_error("the server stopped");
}

} // namespace velmaro
