#include "davirezar/check/programs.h"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "davirezar/check/definition.h"
#include "davirezar/check/paths.h"
#include "davirezar/definition.h"
#include "krolib/codec.h"

namespace davirezar::check {

void check_programs(Findings& out, PortHolder& port, const Args& args, const std::string& datadir) {
  struct Key {
    std::string file;
    std::size_t line;
    std::string key;
    bool is_text = true;
  };
  std::vector<Key> keys;
  if (auto manual = manual_start_list(args)) {
    for (auto& key : *manual) {
      const bool is_text = krolib::utf8_from_narrow(key).has_value();
      keys.push_back({"", 0, std::move(key), is_text});
    }
  } else {
    const std::string path = load_list_path(datadir, loadlist_fn_of(args));
    std::string bytes;
    try {
      bytes = read_load_list_bytes(path);
    } catch (const LoadListError& e) {
      const std::string kind = kind_of(path);
      return out.error(path, 0, kind.empty() || kind == "nothing" ? e.what() : fmt::format("{} ({})", e.what(), kind));
    }
    for (auto& entry : parse_load_list(bytes)) keys.push_back({path, entry.line, std::move(entry.key), entry.is_text});
    if (keys.empty()) out.warning(path, 0, "the load list names no program: the loader starts nothing");
  }

  std::map<std::string, std::size_t> first_line;
  for (const Key& k : keys) {
    const std::string fn = datadir + "/" + k.key;
    if (!out.at(render_key(fn))) return;
    if (k.key.find('\0') != std::string::npos) {
      out.error(k.file, k.line,
                fmt::format("the key {} holds a NUL: no definition file has that name", render_key(k.key)));
      continue;
    }
    if (auto [it, fresh] = first_line.emplace(k.key, k.line); !fresh) {
      out.warning(k.file, k.line,
                  fmt::format("{} is listed again (first on line {}): its second start is refused as already started",
                              render_key(k.key), it->second));
      continue;
    }
    if (!k.is_text)
      out.warning(k.file, k.line,
                  fmt::format("the key {} is not {} text, the system's code page", render_key(k.key),
                              krolib::narrow_encoding()));
    for (const std::string_view comment : {" ;", "\t;", " #", "\t#"}) {
      if (k.key.find(comment) == std::string::npos) continue;
      out.warning(
          k.file, k.line,
          fmt::format(
              "the whole line is the key \"{}\": \";\" and \"#\" start a comment only at the beginning of a line",
              render_key(k.key)));
      break;
    }
    // The line to edit is the list's: a definition that is not there is none to count. A link
    // that leads nowhere is "a broken link", and read (and reported) as the definition.
    if (const std::string kind = kind_of(fn); kind == "nothing" || kind == "a folder") {
      const std::string where = k.file.empty() ? std::string("named in --start") : std::string("listed");
      out.error(k.file, k.line,
                fmt::format("{} is {}, but {} {}", render_key(k.key), where, shown(render_key(fn)),
                            kind == "nothing" ? std::string("does not exist") : "is " + kind));
      continue;
    }
    check_definition(out, port, fn);
  }
}

}  // namespace davirezar::check
