#include "krolib/http_routing.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace krolib {

namespace {

constexpr std::string_view not_found_text =
    "The requested URL was not found on the server. If you entered the URL manually please check your spelling and "
    "try again.";
constexpr std::string_view not_allowed_text = "The method is not allowed for the requested URL.";

}  // namespace

KroResponse error_page(int code, std::string_view description) {
  const std::string_view reason = reason_phrase(code);
  KroResponse r;
  r.status = fmt::format("{} {}", code, reason);
  r.headers.add("Content-Type", "text/html; charset=utf-8");
  std::string page = fmt::format(
      "<!doctype html>\n<html lang=en>\n<title>{0} {1}</title>\n<h1>{1}</h1>\n<p>{2}</p>\n", code, reason,
      description);
  r.headers.add("Content-Length", std::to_string(page.size()));
  r.body = KroBody(std::move(page));
  return r;
}

KroRouter& KroRouter::route(std::string path, Handler handler, std::vector<std::string> methods) {
  for (std::string& method : methods) {
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    _routes.push_back(Route{path, std::move(method), handler});
  }
  return *this;
}

const KroRouter::Route* KroRouter::find(std::string_view path, std::string_view method) const {
  for (const Route& r : _routes)
    if (r.path == path && r.method == method) return &r;
  return nullptr;
}

std::string KroRouter::allowed_methods(std::string_view path) const {
  std::set<std::string> methods;
  for (const Route& r : _routes) {
    if (r.path != path) continue;
    methods.insert(r.method);
    if (r.method == "GET") methods.insert("HEAD");
    methods.insert("OPTIONS");
  }
  std::string out;
  for (const std::string& m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

KroResponse KroRouter::operator()(const KroRequest& request) const {
  const std::string path = request.get("PATH_INFO");
  const std::string method = request.get("REQUEST_METHOD");
  if (const Route* r = find(path, method)) return r->handler(request);

  const std::string allow = allowed_methods(path);
  if (allow.empty()) return error_page(404, not_found_text);

  if (method == "HEAD") {
    if (const Route* get = find(path, "GET")) {
      KroResponse r = get->handler(request);
      const KroBody& body = r.body;
      if (!r.headers.contains("Content-Length") && body.is_fixed() && body.fixed_blocks().size() == 1)
        r.headers.set("Content-Length", std::to_string(body.fixed_blocks().front().size()));
      r.body.close();
      r.body = KroBody();
      return r;
    }
  }
  if (method == "OPTIONS") {
    KroResponse r;
    r.headers.add("Allow", allow);
    r.headers.add("Content-Length", "0");
    return r;
  }
  KroResponse r = error_page(405, not_allowed_text);
  r.headers.add("Allow", allow);
  return r;
}

KroApplication cors(KroApplication application, KroCorsOptions options) {
  return [application = std::move(application), options = std::move(options)](const KroRequest& request) {
    KroResponse r = application(request);
    if (request.get("HTTP_ORIGIN").empty()) return r;
    r.headers.set("Access-Control-Allow-Origin", options.allow_origin);
    const bool preflight =
        request.get("REQUEST_METHOD") == "OPTIONS" && !request.get("HTTP_ACCESS_CONTROL_REQUEST_METHOD").empty();
    if (!preflight || r.status.empty() || r.status[0] != '2') return r;
    r.headers.set("Access-Control-Allow-Methods", r.headers.get("Allow").value_or(options.default_methods));
    if (const std::string requested = request.get("HTTP_ACCESS_CONTROL_REQUEST_HEADERS"); !requested.empty())
      r.headers.set("Access-Control-Allow-Headers", requested);
    if (options.max_age) r.headers.set("Access-Control-Max-Age", std::to_string(*options.max_age));
    return r;
  };
}

}  // namespace krolib
