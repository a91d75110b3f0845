#include "krolib/settings.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "krolib/error.h"

namespace krolib {

namespace {

constexpr std::string_view prefix_key = "_k_orig";
constexpr std::string_view base_ini_encoding = "cp1250";

bool is_private(std::string_view key) { return !key.empty() && key.front() == '_'; }

void ensure_section(KroConfigParser& ini, std::string_view sec) {
  if (!ini.has_section(sec)) ini.add_section(std::string(sec));
}

void store(KroConfigParser& ini, std::string_view sec, std::string option, const Value& value) {
  if (value.is_list() || value.is_map()) {
    throw ValueError(fmt::format("cannot export {} as an INI value: key '{}' in section '{}'",
                                 kind_name(value.kind()), option, sec));
  }
  ini.set(sec, std::move(option), value);
}

std::string prefix_of(const Map& sub) {
  const Value* p = sub.find(prefix_key);
  if (p == nullptr) {
    throw LookupError(fmt::format("settings map of a list has no '{}': {}", prefix_key, to_debug_string(Value(sub))));
  }
  if (p->is_text()) return p->as_text();
  if (p->is_int()) return std::to_string(p->as_int());
  throw ValueError(fmt::format("'{}' is not a text: {}", prefix_key, to_debug_string(*p)));
}

}  // namespace

void dict_to_ini(const Map& d, KroConfigParser& ini, std::string_view sec, std::optional<std::string_view> prefix) {
  ensure_section(ini, sec);
  for (const auto& [key, value] : d) {
    if (is_private(key)) continue;
    store(ini, sec, prefix ? fmt::format("{}_{}", *prefix, key) : key, value);
  }
}

void nested_dict_to_ini(const Map& d, KroConfigParser& ini, std::string_view sec) {
  ensure_section(ini, sec);
  for (const auto& [key, value] : d) {
    if (is_private(key)) continue;
    if (!value.is_list()) {
      store(ini, sec, key, value);
      continue;
    }
    for (const Value& element : value.as_list()) {
      if (!element.is_map()) {
        throw ValueError(fmt::format("element of list '{}' is not a settings map: {}", key, to_debug_string(element)));
      }
      const Map& sub = element.as_map();
      const std::string prefix = prefix_of(sub);
      dict_to_ini(sub, ini, sec, prefix);
    }
  }
}

// The export runs on the parser in memory; only a complete export is written, and write_file
// encodes everything before it creates the temporary file that it renames over `fn`.
void dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec, std::optional<std::string_view> prefix) {
  KroConfigParser ini(fn, std::string(base_ini_encoding));
  dict_to_ini(d, ini, sec, prefix);
  ini.write_file(fn);
}

void nested_dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec) {
  KroConfigParser ini(fn, std::string(base_ini_encoding));
  nested_dict_to_ini(d, ini, sec);
  ini.write_file(fn);
}

// --- signal maps ---

namespace {

struct SignalSection {
  std::string_view name;
  std::string_view kind;
  int channel_digits;
  bool value_names;  // analog inputs also map "{base}_val" to "{ior}_VAL"
};

constexpr std::array<SignalSection, 4> signal_sections{{
    {"BinaryInput_Signals", "DI", 3, false},
    {"BinaryOutput_Signals", "DO", 3, false},
    {"AnalogInput_Signals", "AI", 2, true},
    {"AnalogOutput_Signals", "AO", 2, false},
}};

bool is_left_out(std::string_view value) { return value == "x" || value == "255"; }

// "5", "+5", "-12" => 5, 5, 12. The magnitude is read unsigned so that no sign flip can overflow.
std::uint64_t channel_number(std::string_view value, std::string_view section, std::string_view key) {
  std::string_view digits = value;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::uint64_t channel = 0;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  if (all_digits) {
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), channel);
    if (ec == std::errc() && ptr == digits.data() + digits.size()) return channel;
  }
  throw ValueError(fmt::format("not a channel number: '{}' (option '{}' in section '{}')", value, key, section));
}

}  // namespace

SignalMaps build_signal_maps(const std::string& base_ini_fn) {
  SignalMaps maps;
  const KroConfigParser ini(base_ini_fn, std::string(base_ini_encoding));
  for (const SignalSection& section : signal_sections) {
    if (!ini.has_section(section.name)) continue;
    for (const auto& [key, value] : ini.items(section.name)) {
      if (is_left_out(value)) continue;
      const std::uint64_t channel = channel_number(value, section.name, key);
      const std::string ior = fmt::format("IORSH_{}_{:0{}d}", section.kind, channel, section.channel_digits);
      if (section.value_names) {
        const std::string base_val = key + "_val";
        const std::string ior_val = ior + "_VAL";
        maps.base_to_ior.set(base_val, ior_val);
        maps.ior_to_base.set(ior_val, base_val);
      }
      maps.base_to_ior.set(key, ior);
      maps.ior_to_base.set(ior, key);
    }
  }
  return maps;
}

namespace {

struct MaterialClass {
  std::string_view name;
  std::string_view abbreviation;
};

constexpr std::array<MaterialClass, 4> material_classes{{
    {"Aggregate", "AGG"},
    {"Cement", "CEM"},
    {"Water", "WTR"},
    {"Admixture", "ADM"},
}};

constexpr std::string_view connection_section = "BinaryOutput_Signals";
constexpr int max_silo = 9;
constexpr int max_bin = 9;

}  // namespace

std::optional<int> find_bin(const SiloToBinMapping& mapping, std::string_view material_class, int silo) {
  for (const SiloToBin& entry : mapping) {
    if (entry.material_class == material_class && entry.silo == silo) return entry.bin;
  }
  return std::nullopt;
}

SiloToBinMapping load_silo_to_bin_mapping(const std::string& base_ini_fn) {
  const KroConfigParser ini(base_ini_fn, std::string(base_ini_encoding));
  if (!ini.has_section(connection_section)) throw NoSectionError(std::string(connection_section));
  SiloToBinMapping mapping;
  for (const MaterialClass& material : material_classes) {
    for (int silo = 1; silo <= max_silo; ++silo) {
      for (int bin = 1; bin <= max_bin; ++bin) {
        const std::string key = fmt::format("O_{}{}intoBin{}", material.abbreviation, silo, bin);
        if (!ini.has_option(connection_section, key)) continue;
        if (is_left_out(ini.get(connection_section, key))) continue;
        // Bins ascend, so a later connection of the same silo is the higher bin: it replaces.
        if (!mapping.empty() && mapping.back().material_class == material.name && mapping.back().silo == silo) {
          mapping.back().bin = bin;
        } else {
          mapping.push_back({std::string(material.name), silo, bin});
        }
      }
    }
  }
  return mapping;
}

}  // namespace krolib
