// A small routing layer and a cross-origin (CORS) layer for applications of the embedded HTTP
// server. Routes match the exact path, then the method: an unknown path gets 404, a known path
// asked with another method 405 with an Allow header. A GET route also answers HEAD (without its
// body), and every path answers OPTIONS with its Allow header. Neither layer throws on a request;
// a failing route handler is the server's to answer (500).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krolib/http_response.h"

namespace krolib {

class KroRouter {
 public:
  using Handler = std::function<KroResponse(const KroRequest&)>;

  // Methods default to GET. A second route for the same path adds methods to it.
  KroRouter& route(std::string path, Handler handler, std::vector<std::string> methods = {"GET"});

  KroResponse operator()(const KroRequest& request) const;

  // "GET, HEAD, OPTIONS" for a GET route; "" for an unknown path.
  std::string allowed_methods(std::string_view path) const;

  // Given to the router for applications that render pages or serve files; no route of the
  // router uses them by itself.
  std::string template_folder;
  std::string static_folder;

 private:
  struct Route {
    std::string path;
    std::string method;
    Handler handler;
  };
  const Route* find(std::string_view path, std::string_view method) const;
  std::vector<Route> _routes;
};

struct KroCorsOptions {
  // The value of Access-Control-Allow-Origin on every answer to a request with an Origin.
  std::string allow_origin = "*";
  // Allowed methods in a preflight answer when the application gives no Allow header.
  std::string default_methods = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";
  // Access-Control-Max-Age of a preflight answer, in seconds; none when absent.
  std::optional<int> max_age;
};

// Wraps `application`: every answer to a request that carries an Origin gets
// Access-Control-Allow-Origin; a successful answer to a preflight (OPTIONS with
// Access-Control-Request-Method) also gets the allowed methods (the application's Allow header)
// and the requested headers.
KroApplication cors(KroApplication application, KroCorsOptions options = {});

// The standard short HTML page of an error answer ("404 Not Found").
KroResponse error_page(int code, std::string_view description);

}  // namespace krolib
