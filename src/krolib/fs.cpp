#include "krolib/fs.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "krolib/error.h"
#include "krolib/files.h"
#include "platform/file.h"
#include "platform/path.h"
#include "platform/system.h"
#include "platform/wildcard.h"

namespace krolib {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_os(const std::string& what, const std::error_code& ec) {
  throw OsError(fmt::format("{}: {}", what, ec.message()), ec.value());
}

}  // namespace

std::optional<std::string> try_file(const std::vector<std::string>& fns) {
  for (const std::string& fn : fns) {
    std::error_code ec;  // a malformed or unreadable candidate counts as missing
    if (!fn.empty() && fs::is_regular_file(path_from_utf8(fn), ec)) return fn;
  }
  return std::nullopt;
}

std::optional<std::string> try_dir(const std::vector<std::string>& fns) {
  for (const std::string& fn : fns) {
    std::error_code ec;
    if (!fn.empty() && fs::is_directory(path_from_utf8(fn), ec)) return fn;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> try_file_glob(const std::vector<std::string>& fns) {
  for (const std::string& pattern : fns) {
    if (pattern.empty()) continue;
    auto matches = platform::expand_wildcard(pattern);
    if (!matches.empty()) return matches;
  }
  return std::nullopt;
}

std::filesystem::path path_from_utf8(std::string_view utf8) { return platform::path_from_utf8(utf8); }

std::string path_to_utf8(const std::filesystem::path& path, bool generic) {
  return platform::path_to_utf8(path, generic);
}

bool is_writable(const std::string& path) { return platform::may_write(path); }

// POSIX knows no root names and its preferred separator is "/": nothing changes there.
std::string path_as_opened(const std::string& path) {
  if (path.empty()) return path;
  std::filesystem::path p = path_from_utf8(path);
  p.make_preferred();
  if (p.has_root_directory() && !p.has_root_name()) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (!ec) p = cwd.root_name() / p;
  }
  return path_to_utf8(p);
}

std::filesystem::path executable_path() { return platform::executable_path(); }

std::string copy_safe_temp_name(const std::string& src, const std::string& dst) {
  if (dst.empty()) throw OsError("copy_safe: empty target name");
  // The last letter, not its last byte: a UTF-8 name stays UTF-8.
  std::size_t last = dst.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(dst[last]) & 0xC0) == 0x80) --last;
  std::string tmp = dst.substr(0, last) + '_';
  // Written straight over the target, a reader could see half a file; written over the source,
  // the copy would read back its own truncated output.
  auto is_source = [&](const std::string& name) {
    std::error_code ec;
    return name == src || fs::equivalent(path_from_utf8(name), path_from_utf8(src), ec);
  };
  for (std::size_t extra = 1; tmp == dst || is_source(tmp); ++extra) tmp = dst + std::string(extra, '_');
  return tmp;
}

namespace {

constexpr std::size_t copy_block = 64 * 1024;

}  // namespace

void copy_safe(const std::string& src, const std::string& dst) {
  const std::string tmp = copy_safe_temp_name(src, dst);
  std::error_code ec;
  const fs::file_status src_status = fs::status(path_from_utf8(src), ec);
  if (ec) throw_os(fmt::format("cannot copy {}", src), ec);
  if (!fs::is_regular_file(src_status)) {
    throw OsError(fmt::format("cannot copy {}: not a regular file", src), static_cast<int>(std::errc::invalid_argument));
  }
  // Made afresh, not overwritten: the target's folder may be writable by others, and a link
  // placed at the temporary name would have the copy written wherever it points.
  try {
    File in(src, "rb");
    File out = File::create_new(tmp);
    std::vector<char> buf(copy_block);
    for (std::size_t n; (n = in.read(buf.data(), buf.size())) > 0;) out.write(buf.data(), n);
    out.close();
  } catch (const OsError&) {
    std::error_code ignored;
    fs::remove(path_from_utf8(tmp), ignored);
    throw;
  }
  fs::permissions(path_from_utf8(tmp), src_status.permissions(), fs::perm_options::replace, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(path_from_utf8(tmp), ignored);
    throw_os(fmt::format("cannot set the permissions of {}", tmp), ec);
  }
  // Not replace_by_rename: a temporary file left by a failed rename stays, as the contract says.
  rename_replacing(tmp, dst);
}

namespace {

Map list_files_with_age(const std::string& path, double t, const Map* earlier) {
  Map result;
  std::error_code ec;
  fs::directory_iterator it(path_from_utf8(path), ec);
  if (ec) throw_os(fmt::format("cannot list {}", path), ec);
  for (const fs::directory_iterator end{}; it != end; it.increment(ec)) {
    if (ec) throw_os(fmt::format("cannot list {}", path), ec);
    const std::string name = path_to_utf8(it->path().filename());
    std::error_code stat_ec;  // a file gone since the listing is simply not there
    if (!fs::is_regular_file(path_from_utf8(path + "/" + name), stat_ec)) continue;
    const Value* seen = earlier ? earlier->find(name) : nullptr;
    result.append_unique(name, seen ? *seen : Value(t));
  }
  if (ec) throw_os(fmt::format("cannot list {}", path), ec);
  return result;
}

}  // namespace

Map find_files_with_age(const std::string& path, double t) { return list_files_with_age(path, t, nullptr); }

Map find_files_with_age(const std::string& path, double t, const Map& files_with_age) {
  return list_files_with_age(path, t, &files_with_age);
}

Map find_files_with_t(const std::string& path, double t) { return list_files_with_age(path, t, nullptr); }

Map find_files_with_t(const std::string& path, double t, const Map& files_with_age) {
  return list_files_with_age(path, t, &files_with_age);
}

}  // namespace krolib
