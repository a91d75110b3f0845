// A program of the graphical subsystem, as loader.exe is, that shows what loader.exe cannot show
// from outside: reports whether it has a standard error stream, sets up the log as the supervisor
// does (DEBUG, a log file, console output wanted), writes two records, and has its own HTTP server
// answer a request whose application fails, so that the failure's trace goes to the request's
// error output.
//   gui_logger.exe LOGFILE REPORTFILE
// The report holds "stderr=0" or "stderr=1", a line break and the status line the client got.
#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "krolib/http_server.h"
#include "krolib/logging.h"
#include "support.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (__argc != 3) return 2;
  const std::string log_fn = kro_wintest::narrow(__wargv[1]);
  const std::filesystem::path report(__wargv[2]);

  const bool has_stderr = krolib::has_stderr();
  krolib::logging_setup("DEBUG", log_fn, true);
  krolib::log::info("gui program started");
  // Nothing may fail or block for want of a console.
  std::fputs("to a standard error stream that is not there\n", stderr);
  krolib::log::warning("still logging after writing to stderr");

  std::string status_line;
  {
    krolib::KroHttpServer server("::1", 0, [](const krolib::KroRequest&) -> krolib::KroResponse {
      throw std::runtime_error("application failed on purpose");
    });
    server.timeout = std::chrono::milliseconds(20);
    std::thread serving([&] { server.serve_forever(); });
    {
      kro_wintest::WinsockClient client("::1", server.server_port());
      client.send("GET /fail HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      const std::string reply = client.read_to_end();
      status_line = reply.substr(0, reply.find("\r\n"));
    }
    server.stop();
    serving.join();
  }

  kro_wintest::write_file(report, std::string(has_stderr ? "stderr=1" : "stderr=0") + "\n" + status_line);
  return 0;
}
