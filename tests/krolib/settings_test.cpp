#include "krolib/settings.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krolib/codec.h"
#include "krolib/configparser.h"
#include "krolib/error.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using kro_testing::read_file;
using kro_testing::TempDir;
using kro_testing::write_file;
using krolib::KroConfigParser;
using krolib::List;
using krolib::Map;
using krolib::Value;
using Items = std::vector<KroConfigParser::Item>;

KroConfigParser parse(std::string_view text) { return KroConfigParser::from_bytes(text); }

std::vector<std::pair<std::string, std::string>> pairs_of(const Map& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : m) out.emplace_back(k, v.as_text());
  return out;
}

TEST(DictToIni, ExportsPublicKeysWithOrWithoutPrefix) {
  const Map d{{"a", 1}, {"_b", 2}, {"c", true}};
  struct Row {
    const char* name;
    std::optional<std::string_view> prefix;
    Items items;
  };
  const Row rows[] = {
      {"prefix P1", "P1", {{"P1_a", "1"}, {"P1_c", "1"}}},
      {"empty prefix", "", {{"_a", "1"}, {"_c", "1"}}},
      {"no prefix", std::nullopt, {{"a", "1"}, {"c", "1"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KroConfigParser ini;
    krolib::dict_to_ini(d, ini, "Sec", row.prefix);
    EXPECT_EQ(ini.items("Sec"), row.items);
  }
}

TEST(DictToIni, PresentKeysKeepTheirPlaceAndNewOnesAreAppended) {
  KroConfigParser ini = parse("[First]\nk=v\n[Sec]\nc=0\nz=9\n");
  krolib::dict_to_ini(Map{{"a", 1}, {"_b", 2}, {"c", true}}, ini, "Sec");
  EXPECT_EQ(ini.items("Sec"), (Items{{"c", "1"}, {"z", "9"}, {"a", "1"}}));
  krolib::dict_to_ini(Map{{"n", 1}}, ini, "Added");
  EXPECT_EQ(ini.sections(), (std::vector<std::string>{"First", "Sec", "Added"}));
}

TEST(DictToIni, StoresEachKindAsItsIniText) {
  KroConfigParser ini;
  krolib::dict_to_ini(Map{{"t", true}, {"f", false}, {"none", nullptr}, {"i", -3}, {"d", 2.0}, {"tiny", 1e-05},
                          {"s", "Mixér"}},
                      ini, "S");
  EXPECT_EQ(ini.text(), "[S]\nt=1\nf=0\nnone=\ni=-3\nd=2.0\ntiny=1e-05\ns=Mixér\n\n");
}

TEST(DictToIni, ListOrMapValueIsAnErrorAndKeysBeforeItStay) {
  for (const Value& bad : {Value(List{1}), Value(Map{{"x", 1}})}) {
    KroConfigParser ini;
    EXPECT_THROW(krolib::dict_to_ini(Map{{"a", 1}, {"bad", bad}, {"c", 3}}, ini, "S"), krolib::ValueError);
    EXPECT_EQ(ini.items("S"), (Items{{"a", "1"}}));
  }
}

TEST(NestedDictToIni, SpreadsListsOfSettingsMapsIntoPrefixedKeys) {
  const Map d{{"name", "Mixer"},
              {"_id", 7},
              {"motors", List{Map{{"_k_orig", "M1"}, {"power", 5.5}, {"on", true}},
                              Map{{"_k_orig", "M2"}, {"power", 3}}}},
              {"empty", List{}},
              {"last", 0}};
  KroConfigParser ini;
  krolib::nested_dict_to_ini(d, ini, "Mixer");
  EXPECT_EQ(ini.items("Mixer"), (Items{{"name", "Mixer"}, {"M1_power", "5.5"}, {"M1_on", "1"}, {"M2_power", "3"}, {"last", "0"}}));
}

TEST(NestedDictToIni, BadListElementIsAnErrorAndKeysBeforeItStay) {
  struct Row {
    const char* name;
    Value element;
    bool lookup_error;
  };
  const Row rows[] = {
      {"not a map", 5, false},
      {"no _k_orig", Map{{"power", 1}}, true},
      {"_k_orig not a text", Map{{"_k_orig", List{}}, {"power", 1}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KroConfigParser ini;
    const Map d{{"a", 1}, {"l", List{Map{{"_k_orig", "M1"}, {"p", 2}}, row.element}}, {"z", 3}};
    if (row.lookup_error) {
      EXPECT_THROW(krolib::nested_dict_to_ini(d, ini, "S"), krolib::LookupError);
    } else {
      EXPECT_THROW(krolib::nested_dict_to_ini(d, ini, "S"), krolib::ValueError);
    }
    EXPECT_EQ(ini.items("S"), (Items{{"a", "1"}, {"M1_p", "2"}}));
  }
}

TEST(DictToIniF, CreatesAMissingFileWithTheOneSection) {
  TempDir dir;
  const std::string fn = (dir / "new.ini").string();
  krolib::dict_to_ini_f(Map{{"a", 1}, {"_p", 0}, {"b", "x"}}, fn, "General");
  EXPECT_EQ(read_file(fn), "[General]\na=1\nb=x\n\n");
}

TEST(DictToIniF, RewritesTheFileKeepingItsSectionsAndOrderButNotItsComments) {
  TempDir dir;
  const std::string fn = (dir / "plant.ini").string();
  // "é" in Windows-1250, byte 0xE9.
  write_file(fn, "; plant settings\n[General]\nName=Mix\xe9r\n\n[Motors]\n# keep\nM1_power = 1.0\nOther:7\n");
  krolib::dict_to_ini_f(Map{{"power", 5.5}, {"on", false}}, fn, "Motors", "M1");
  EXPECT_EQ(read_file(fn), "[General]\nName=Mix\xe9r\n\n[Motors]\nM1_power=5.5\nOther=7\nM1_on=0\n\n");

  krolib::nested_dict_to_ini_f(Map{{"x", 1}, {"m", List{Map{{"_k_orig", 2}, {"v", "é"}}}}}, fn, "New");
  EXPECT_EQ(read_file(fn),
            "[General]\nName=Mix\xe9r\n\n[Motors]\nM1_power=5.5\nOther=7\nM1_on=0\n\n[New]\nx=1\n2_v=\xe9\n\n");
}

// A failure part-way, in the export or in encoding, must not cost the old file.
TEST(DictToIniF, FailedExportOrEncodingLeavesTheOldFileAsItWas) {
  TempDir dir;
  const std::string fn = (dir / "plant.ini").string();
  const std::string old_text = "; comment that a rewrite would drop\n[General]\nName=Old\n";
  write_file(fn, old_text);
  struct Row {
    const char* name;
    Map d;
    bool nested;
  };
  const Row rows[] = {
      {"character without a Windows-1250 byte", Map{{"Name", "\xe2\x82\xac ok"}, {"Bad", "\xe4\xb8\xad"}}, false},
      {"list in the flat export", Map{{"Name", "New"}, {"l", List{1}}}, false},
      {"element without _k_orig", Map{{"Name", "New"}, {"l", List{Map{{"v", 1}}}}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.nested) {
      EXPECT_THROW(krolib::nested_dict_to_ini_f(row.d, fn, "General"), krolib::Error);
    } else {
      EXPECT_THROW(krolib::dict_to_ini_f(row.d, fn, "General"), krolib::Error);
    }
    EXPECT_EQ(read_file(fn), old_text);
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"plant.ini"}));
}

TEST(DictToIniF, FileThatBreaksTheDialectFailsToLoadAndStaysUntouched) {
  TempDir dir;
  const std::string fn = (dir / "bad.ini").string();
  write_file(fn, "Key=before any section\n[General]\n");
  EXPECT_THROW(krolib::dict_to_ini_f(Map{{"a", 1}}, fn, "General"), krolib::ParsingError);
  EXPECT_EQ(read_file(fn), "Key=before any section\n[General]\n");
}

TEST(BuildSignalMaps, MapsBaseNamesToIoNamesAndBack) {
  TempDir dir;
  const std::string fn = (dir / "base.ini").string();
  write_file(fn, "[BinaryInput_Signals]\nStart=5\nStop=x\nAlarm=-12\nSpare=255\n[AnalogInput_Signals]\nLevel=3\n");
  const auto [base_to_ior, ior_to_base] = krolib::build_signal_maps(fn);
  EXPECT_EQ(pairs_of(base_to_ior), (std::vector<std::pair<std::string, std::string>>{
                                       {"Start", "IORSH_DI_005"},
                                       {"Alarm", "IORSH_DI_012"},
                                       {"Level_val", "IORSH_AI_03_VAL"},
                                       {"Level", "IORSH_AI_03"}}));
  EXPECT_EQ(pairs_of(ior_to_base), (std::vector<std::pair<std::string, std::string>>{
                                       {"IORSH_DI_005", "Start"},
                                       {"IORSH_DI_012", "Alarm"},
                                       {"IORSH_AI_03_VAL", "Level_val"},
                                       {"IORSH_AI_03", "Level"}}));
}

TEST(BuildSignalMaps, WritesChannelsWithTheirKindsDigits) {
  struct Row {
    const char* section;
    const char* value;
    const char* ior;
  };
  const Row rows[] = {
      {"BinaryOutput_Signals", "1234", "IORSH_DO_1234"}, {"AnalogOutput_Signals", "100", "IORSH_AO_100"},
      {"BinaryInput_Signals", "0", "IORSH_DI_000"},      {"AnalogOutput_Signals", "7", "IORSH_AO_07"},
      {"AnalogInput_Signals", "+42", "IORSH_AI_42"},     {"BinaryOutput_Signals", "-0255", "IORSH_DO_255"},
  };
  TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.section) + " " + row.value);
    const std::string fn = (dir / "base.ini").string();
    write_file(fn, std::string("[") + row.section + "]\nSig=" + row.value + "\n");
    const auto maps = krolib::build_signal_maps(fn);
    EXPECT_EQ(maps.base_to_ior.at("Sig"), Value(row.ior));
    EXPECT_EQ(maps.ior_to_base.at(row.ior), Value("Sig"));
  }
}

TEST(BuildSignalMaps, LaterStoresReplaceInPlace) {
  TempDir dir;
  const std::string fn = (dir / "base.ini").string();
  write_file(fn,
             "[BinaryInput_Signals]\nA=1\nB=1\nC=2\n"
             "[BinaryOutput_Signals]\nC=3\n");
  const auto maps = krolib::build_signal_maps(fn);
  EXPECT_EQ(pairs_of(maps.ior_to_base), (std::vector<std::pair<std::string, std::string>>{
                                            {"IORSH_DI_001", "B"}, {"IORSH_DI_002", "C"}, {"IORSH_DO_003", "C"}}));
  EXPECT_EQ(pairs_of(maps.base_to_ior), (std::vector<std::pair<std::string, std::string>>{
                                            {"A", "IORSH_DI_001"}, {"B", "IORSH_DI_001"}, {"C", "IORSH_DO_003"}}));
}

TEST(BuildSignalMaps, MissingFileOrSectionsGiveEmptyMaps) {
  TempDir dir;
  const auto none = krolib::build_signal_maps((dir / "missing.ini").string());
  EXPECT_TRUE(none.base_to_ior.empty());
  EXPECT_TRUE(none.ior_to_base.empty());
  write_file(dir / "base.ini", "[Other]\nA=1\n[AnalogInput_Signals]\nL=1\n");
  EXPECT_EQ(krolib::build_signal_maps((dir / "base.ini").string()).base_to_ior.size(), 2u);
}

TEST(BuildSignalMaps, ValueThatIsNoChannelNumberFailsTheWholeOperation) {
  TempDir dir;
  const std::string fn = (dir / "base.ini").string();
  for (const char* bad : {"X", "", "1.5", "0x10", "5 ; spare", "-", "99999999999999999999999"}) {
    SCOPED_TRACE(bad);
    write_file(fn, std::string("[BinaryInput_Signals]\nGood=1\n[AnalogOutput_Signals]\nBad=") + bad + "\n");
    try {
      (void)krolib::build_signal_maps(fn);
      ADD_FAILURE() << "no error";
    } catch (const krolib::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Bad"), std::string::npos) << e.what();
    }
  }
}

TEST(LoadSiloToBinMapping, ConnectionsFromSingleDigitKeysWithTheHighestBinWinning) {
  TempDir dir;
  const std::string fn = (dir / "base.ini").string();
  write_file(fn,
             "[BinaryOutput_Signals]\n"
             "O_WTR1intoBin1=\n"  // an empty value is a connection too
             "O_AGG1intoBin2=17\nO_AGG1intoBin5=18\nO_CEM3intoBin1=x\nO_AGG10intoBin1=3\n"
             "O_ADM2intoBin9=255\nO_ADM2intoBin4=9\nO_CEM9intoBin9=1\no_cem1intoBin1=1\n");
  const krolib::SiloToBinMapping got = krolib::load_silo_to_bin_mapping(fn);
  EXPECT_EQ(got, (krolib::SiloToBinMapping{
                     {"Aggregate", 1, 5}, {"Cement", 9, 9}, {"Water", 1, 1}, {"Admixture", 2, 4}}));
  EXPECT_EQ(krolib::find_bin(got, "Aggregate", 1), 5);
  EXPECT_EQ(krolib::find_bin(got, "Cement", 3), std::nullopt);
}

TEST(LoadSiloToBinMapping, WorkedExampleGivesTheSingleEntry) {
  TempDir dir;
  const std::string fn = (dir / "base.ini").string();
  write_file(fn, "[BinaryOutput_Signals]\nO_AGG1intoBin2=17\nO_AGG1intoBin5=18\nO_CEM3intoBin1=x\nO_AGG10intoBin1=1\n");
  EXPECT_EQ(krolib::load_silo_to_bin_mapping(fn), (krolib::SiloToBinMapping{{"Aggregate", 1, 5}}));
}

TEST(LoadSiloToBinMapping, MissingSectionOrFileIsAnErrorNamingTheSection) {
  TempDir dir;
  write_file(dir / "base.ini", "[BinaryInput_Signals]\nO_AGG1intoBin2=1\n");
  for (const fs::path& fn : {dir / "base.ini", dir / "missing.ini"}) {
    SCOPED_TRACE(fn.string());
    try {
      (void)krolib::load_silo_to_bin_mapping(fn.string());
      ADD_FAILURE() << "no error";
    } catch (const krolib::NoSectionError& e) {
      EXPECT_EQ(e.section(), "BinaryOutput_Signals");
    }
  }
}

}  // namespace
