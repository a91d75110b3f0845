// Uses the installed krolib the way another program of the installation would.
#include <krolib/logging.h>
#include <krolib/root.h>
#include <krolib/value.h>

#include <iostream>

int main() {
  krolib::logging_setup("INFO", std::nullopt, true);
  krolib::log::info("consumer: krolib found at root " + std::string(krolib::kro_root));
  krolib::log::info("consumer: its log would be " + krolib::kro_path("log/consumer.log"));
  const krolib::Value v = krolib::Map{{"t", 1.5}, {"ok", true}};
  std::cout << "consumer: " << krolib::to_debug_string(v) << '\n';
  return v.as_map().at("ok").as_bool() ? 0 : 1;
}
