#include "davirezar/signal_files.h"

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "krolib/codec.h"
#include "krolib/error.h"
#include "krolib/files.h"
#include "krolib/fs.h"
#include "krolib/logging.h"
#include "krolib/utils.h"

namespace davirezar {

namespace fs = std::filesystem;

bool signal_file_exists(const std::string& fn) {
  std::error_code ec;
  return fs::is_regular_file(krolib::path_from_utf8(fn), ec);
}

std::string read_signal_key(const std::string& fn) {
  const auto head = krolib::read_regular_file(fn, max_signal_key_read);
  if (!head) throw krolib::OsError(fmt::format("cannot open signal file {}", fn), ENOENT);
  std::string_view bytes = head->bytes;
  krolib::drop_utf8_bom(bytes);  // the key after it is UTF-8, which the decoding takes first
  const std::string_view key = krolib::strip(bytes.substr(0, bytes.find('\n')));
  return krolib::utf8_from_narrow(key).value_or(std::string(key));
}

void remove_signal_file(const std::string& fn) {
  std::error_code ec;
  if (!fs::remove(krolib::path_from_utf8(fn), ec) || ec)
    throw krolib::OsError(fmt::format("cannot remove signal file {}", fn), ec.value());
}

bool key_leads_out_of_datadir(std::string_view key) {
  if (key == "." || key == "..") return true;
  return key.find_first_of("/\\:") != std::string_view::npos;
}

void remove_stale_signal_files(const std::vector<std::string>& fns) {
  for (const auto& fn : fns) {
    if (!signal_file_exists(fn)) continue;
    std::error_code ec;
    if (!fs::remove(krolib::path_from_utf8(fn), ec) || ec)
      throw krolib::OsError("cannot remove stale " + fn, ec.value());
    krolib::log::info(fmt::format("stale {} file found, removed", fn));
  }
}

ExitMessage read_exit_message() {
  const auto head = krolib::read_regular_file(exit_message_fn, max_exit_message_size);
  if (!head) throw krolib::OsError(std::string("cannot open ") + exit_message_fn, ENOENT);
  ExitMessage message;
  message.size = head->size;
  message.cut = !head->complete;
  std::string_view part = message.cut ? krolib::utf8_without_cut_end(head->bytes) : head->bytes;
  message.shown = part.size();
  krolib::drop_utf8_bom(part);
  message.text = krolib::decode(part, "utf-8");
  if (message.cut) message.text += "…";
  return message;
}

void remove_exit_message() {
  std::error_code ec;
  if (!fs::remove(exit_message_fn, ec) || ec)
    throw krolib::OsError(std::string("cannot remove ") + exit_message_fn, ec.value());
}

}  // namespace davirezar
