// Settings export into INI sections (flat, optionally prefixed, or nested, where a list of sub-maps
// is spread into prefixed keys) and the plant's signal maps read from its base INI file: signal
// names to "IORSH_..." I/O names and back, and which bin each material silo feeds. Every failure
// raises to the caller: the parser's errors, ValueError or LookupError for bad settings or signal
// values, NoSectionError for a missing BinaryOutput_Signals; a file rewrite that fails keeps the
// old file. Nothing is logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "krolib/configparser.h"
#include "krolib/value.h"

namespace krolib {

// Stores the keys of `d` not beginning with "_" into section `sec` (added when missing), in map
// order, as "{prefix}_{key}" when a prefix is given (an empty one too) and as the key otherwise.
// Present keys keep their place. A list or map value raises ValueError (INI values are flat).
void dict_to_ini(const Map& d, KroConfigParser& ini, std::string_view sec,
                 std::optional<std::string_view> prefix = std::nullopt);

// As dict_to_ini without a prefix, but a list value is spread: each element must be a map holding
// `_k_orig` (a text or a whole number), whose keys go in as "{_k_orig}_{key}"; the list's own key
// is not written. An element that is not a map raises ValueError, one without `_k_orig`
// LookupError; what was stored before stays in `ini`.
//   {name: Mixer, _id: 7, motors: [{_k_orig: M1, power: 5.5, on: true}, {_k_orig: M2, power: 3}]}
//   => name=Mixer, M1_power=5.5, M1_on=1, M2_power=3
void nested_dict_to_ini(const Map& d, KroConfigParser& ini, std::string_view sec);

// Read `fn` (Windows-1250; a missing file reads as empty), export into `sec`, and rewrite the
// whole file under a temporary name renamed over `fn`: an export or encoding error, or a failed
// write, leaves the old file as it was.
void dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec,
                   std::optional<std::string_view> prefix = std::nullopt);
void nested_dict_to_ini_f(const Map& d, const std::string& fn, std::string_view sec);

// Both directions between the base names of the plant signals and their I/O names, each in the
// order of the signal sections (BinaryInput, BinaryOutput, AnalogInput, AnalogOutput) and their
// keys. Values are texts.
//   [BinaryInput_Signals] Start=5, Alarm=-12   => Start -> IORSH_DI_005, Alarm -> IORSH_DI_012
//   [AnalogInput_Signals] Level=3              => Level_val -> IORSH_AI_03_VAL, Level -> IORSH_AI_03
struct SignalMaps {
  Map base_to_ior;
  Map ior_to_base;
};

// Entries "x" and "255" are left out; any other value must be a whole number (its sign ignored),
// else ValueError naming the value and no maps are returned. A missing file gives empty maps.
SignalMaps build_signal_maps(const std::string& base_ini_fn);

// One silo of a material class and the bin it feeds.
struct SiloToBin {
  std::string material_class;  // "Aggregate", "Cement", "Water" or "Admixture"
  int silo = 0;                // 1 to 9
  int bin = 0;                 // 1 to 9
  friend bool operator==(const SiloToBin&, const SiloToBin&) = default;
};

// In insertion order (material classes in the order above, silos ascending), one entry per
// (material class, silo).
using SiloToBinMapping = std::vector<SiloToBin>;

// The bin of (material class, silo), or absent.
std::optional<int> find_bin(const SiloToBinMapping& mapping, std::string_view material_class, int silo);

// For each key "O_{AGG|CEM|WTR|ADM}{silo}intoBin{bin}" (single digits) of BinaryOutput_Signals
// whose value is not "x" or "255", the silo feeds that bin; with several bins the highest wins.
// Raises NoSectionError when the section (or the file) is missing.
SiloToBinMapping load_silo_to_bin_mapping(const std::string& base_ini_fn);

}  // namespace krolib
