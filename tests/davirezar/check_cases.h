// Installations for loader-check's tests: the demo's layout (a working directory with its data
// directory, splash image and load list, four reference programs each in its own folder), and a
// table of broken ones, one fault each, with the findings the check must give for it and whether
// the supervisor ends at start-up on it. Shared by the check's own test and the end-to-end test
// that runs the check and the real loader side by side.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/testing.h"

namespace check_cases {

namespace fs = std::filesystem;
using kro_testing::TempDir;
using kro_testing::write_file;

// A definition file as key/value lines under "[General]" on line 1: the n-th key is on line n + 1.
using Definition = std::vector<std::pair<std::string, std::string>>;

// The smallest file that reads as a PNG of `w` x `h` pixels as far as its header goes.
inline std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (const std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>((v >> shift) & 0xFF);
  b += std::string("\x08\x06\0\0\0", 5);
  return b;
}

class Installation {
 public:
  Installation() {
    fs::create_directories(data());
    fs::create_directories(log_dir());
    write_file(cwd() / "splash.png", png_header(400, 300));
    for (const char* name : {"mixer", "dryer", "scale", "conveyor"}) {
      fs::create_directories(home(name));
      define(name, demo_definition(name));
    }
    write_load_list(
        "# the demo plant, in start order\n"
        "mixer.ini\n"
        "dryer.ini\n"
        "scale.ini\n"
        "; conveyor ignores its quit file: the supervisor ends it with SIGTERM\n"
        "conveyor.ini\n");
  }

  // The supervisor's working directory; tests run the check and the loader there.
  fs::path cwd() const { return _root / "loader"; }
  fs::path data() const { return cwd() / "data"; }
  fs::path log_dir() const { return _root / "log"; }
  fs::path home(const std::string& name) const { return _root / "demo" / name; }
  fs::path root() const { return _root.path(); }

  Definition demo_definition(const std::string& name) const {
    const std::string dir = home(name).string();
    return {{"CommandLine", "\"" KRO_REFPROG_BIN "\" --status status.ini --quitfile quit --start-delay 0.5"},
            {"Directory", dir},
            {"StatusFilePath", dir + "/status.ini"},
            {"QuitFile", "quit"},
            {"StartTimeout", "10"},
            {"StopTimeout", "5"},
            {"ExitCommandLine", "/bin/sh -c \"echo " + name + " cleaned up > cleanup.txt\""}};
  }

  // `lead` goes before the header: a byte-order mark, say.
  void define(const std::string& name, const Definition& def, const std::string& lead = "") const {
    std::string text = lead + "[General]\n";
    for (const auto& [key, value] : def) text += key + "=" + value + "\n";
    write_file(data() / (name + ".ini"), text);
  }
  // The mixer's definition with `key` set (added at the end when it is not there) or dropped.
  void set(const std::string& key, const std::string& value) const {
    Definition def = demo_definition("mixer");
    bool found = false;
    for (auto& kv : def)
      if (kv.first == key) kv.second = value, found = true;
    if (!found) def.emplace_back(key, value);
    define("mixer", def);
  }
  void drop(const std::string& key) const {
    Definition def = demo_definition("mixer");
    std::erase_if(def, [&](const auto& kv) { return kv.first == key; });
    define("mixer", def);
  }
  // The mixer's definition with one more line at its end (line 9).
  void append(const std::string& line) const {
    write_file(data() / "mixer.ini", kro_testing::read_file(data() / "mixer.ini") + line + "\n");
  }
  void write_load_list(const std::string& text) const { write_file(data() / "load.list", text); }
  void replace_by_fifo(const fs::path& p) const {
    fs::remove_all(p);
    fs::create_directories(p.parent_path());
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
  }
  // A link to a device that reads without end.
  void replace_by_device(const fs::path& p) const {
    fs::remove_all(p);
    fs::create_directories(p.parent_path());
    fs::create_symlink("/dev/zero", p);
  }
  void replace_by_folder(const fs::path& p) const {
    fs::remove_all(p);
    fs::create_directories(p);
  }
  void replace_by_huge_file(const fs::path& p, std::size_t size) const {
    fs::remove_all(p);
    write_file(p, std::string(size, '#'));
  }

 private:
  TempDir _root{"kro-check"};
};

struct Expected {
  std::string file;  // as the check names it from the working directory
  std::size_t line = 0;
  bool error = true;
  std::string message;  // a part of the message
};

struct Case {
  std::string name;
  std::function<void(const Installation&)> fault;
  std::vector<Expected> expected;
  // The supervisor ends at start-up with a non-zero status on this installation.
  bool ends_start_up = false;
  // The check's arguments; the loader takes them too.
  std::vector<std::string> args = {"-d", "data"};
  int exit_status() const {
    for (const auto& e : expected)
      if (e.error) return 1;
    return 0;
  }
};

constexpr std::size_t mib = 1024 * 1024;

// Lines of the mixer's definition (demo_definition's order) and of the demo's load list.
constexpr std::size_t general_line = 1, commandline_line = 2, directory_line = 3, status_line = 4, quitfile_line = 5,
                      starttimeout_line = 6, stoptimeout_line = 7, exitcommandline_line = 8, added_line = 9;

inline std::vector<Case> cases() {
  const std::string mixer = "data/mixer.ini";
  const std::string list = "data/load.list";
  return {
      {"NoDatadir", [](const Installation& i) { fs::remove_all(i.data()); },
       {{"", 0, true, "no datadir (none of data, "}}, true, {}},
      {"GivenDatadirMissing", [](const Installation&) {}, {{"nowhere", 0, true, "the data directory does not exist"}}, true,
       {"-d", "nowhere"}},
      {"LoadListMissing", [](const Installation& i) { fs::remove(i.data() / "load.list"); },
       {{list, 0, true, "cannot open load list data/load.list: No such file or directory"}}, true},
      {"LoadListOtherNameMissing", [](const Installation&) {},
       {{"data/other.list", 0, true, "cannot open load list data/other.list"}}, true, {"-d", "data", "-l", "other.list"}},
      {"LoadListIsAFifo", [](const Installation& i) { i.replace_by_fifo(i.data() / "load.list"); },
       {{list, 0, true, "cannot open load list data/load.list (a FIFO)"}}, true},
      {"LoadListIsADevice", [](const Installation& i) { i.replace_by_device(i.data() / "load.list"); },
       {{list, 0, true, "cannot open load list data/load.list (a device)"}}, true},
      {"LoadListIsAFolder", [](const Installation& i) { i.replace_by_folder(i.data() / "load.list"); },
       {{list, 0, true, "(a folder)"}}, true},
      {"LoadListTooLarge", [](const Installation& i) { i.replace_by_huge_file(i.data() / "load.list", mib + 1); },
       {{list, 0, true, "load list data/load.list is larger than 1048576 bytes"}}, true},
      {"LoadListKeyHoldingANul", [](const Installation& i) { i.write_load_list(std::string("mixer.ini\ndryer\0x.ini\n", 21)); },
       {{list, 2, true, "the key dryer\\0x.ini holds a NUL"}}, true},
      {"LoadListNamesAProgramTwice", [](const Installation& i) { i.write_load_list("mixer.ini\ndryer.ini\n\nMIXER.ini\n"); },
       {{list, 4, false, "mixer.ini is listed again (first on line 1)"}}},
      {"LoadListLineWithARemark",
       [](const Installation& i) { i.write_load_list("mixer.ini ; the mixer\n"); },
       {{list, 1, false, "the whole line is the key \"mixer.ini ; the mixer\""},
        {list, 1, true, "mixer.ini ; the mixer is listed, but data/mixer.ini ; the mixer does not exist"}},
       true},
      {"LoadListKeyNotInTheCodePage",
       [](const Installation& i) {
         i.write_load_list("mix\xe8.ini\n");
         i.define("mix\xe8", i.demo_definition("mixer"));
       },
       {{list, 1, false, "is not utf-8 text, the system's code page"}}},
      {"LoadListEmpty", [](const Installation& i) { i.write_load_list("# nothing yet\n"); },
       {{list, 0, false, "the load list names no program"}}},
      {"DefinitionMissing", [](const Installation& i) { fs::remove(i.data() / "dryer.ini"); },
       {{list, 3, true, "dryer.ini is listed, but data/dryer.ini does not exist"}}, true},
      {"DefinitionIsAFifo", [](const Installation& i) { i.replace_by_fifo(i.data() / "dryer.ini"); },
       {{"data/dryer.ini", 0, true, "file data/dryer.ini does not exist (a FIFO)"}}, true},
      {"DefinitionIsADevice", [](const Installation& i) { i.replace_by_device(i.data() / "dryer.ini"); },
       {{"data/dryer.ini", 0, true, "file data/dryer.ini does not exist (a device)"}}, true},
      {"DefinitionIsAFolder", [](const Installation& i) { i.replace_by_folder(i.data() / "dryer.ini"); },
       {{list, 3, true, "dryer.ini is listed, but data/dryer.ini is a folder"}}, true},
      {"DefinitionTooLarge", [](const Installation& i) { i.replace_by_huge_file(i.data() / "dryer.ini", mib + 1); },
       {{"data/dryer.ini", 0, true, "file data/dryer.ini is larger than 1048576 bytes"}}, true},
      {"StartListNamesAMissingDefinition", [](const Installation&) {},
       {{"", 0, true, "nope.ini is named in --start, but data/nope.ini does not exist"}}, true,
       {"-d", "data", "--start", "mixer.ini,nope.ini"}},
      {"WindowNotAMode", [](const Installation& i) { i.set("Window", "popup"); },
       {{mixer, added_line, true, "not a window mode (normal, minimized or hidden): 'popup' (option 'Window'"}}, true},
      {"KillTreeNotAFlag", [](const Installation& i) { i.set("KillTree", "yes"); },
       {{mixer, added_line, true, "not a flag (0 or 1): 'yes' (option 'KillTree'"}}, true},
      {"RestartNotAPolicy", [](const Installation& i) { i.set("Restart", "sometimes"); },
       {{mixer, added_line, true, "not a restart policy (no, on-failure or always): 'sometimes' (option 'Restart'"}}, true},
      {"RestartDelayNotSeconds", [](const Installation& i) { i.set("RestartDelay", "1s"); },
       {{mixer, added_line, true, "not a number of seconds above 0: '1s' (option 'RestartDelay'"}}, true},
      {"RestartDelayMaxBelowRestartDelay", [](const Installation& i) { i.set("RestartDelayMax", "0.5"); },
       {{mixer, added_line, true, "not a number of seconds not below RestartDelay: '0.5' (option 'RestartDelayMax'"}}, true},
      {"RestartLimitZero", [](const Installation& i) { i.set("RestartLimit", "0"); },
       {{mixer, added_line, true, "not a whole number from 1 to 1000000: '0' (option 'RestartLimit'"}}, true},
      {"RequiredNotAFlag", [](const Installation& i) { i.set("Required", "no"); },
       {{mixer, added_line, true, "not a flag (0 or 1): 'no' (option 'Required'"}}, true},
      {"OnStallNotAnAction", [](const Installation& i) { i.set("OnStall", "kill"); },
       {{mixer, added_line, true, "not a stall action (report or stop): 'kill' (option 'OnStall'"}}, true},
      {"HeartbeatTimeoutWithoutStatusFile",
       [](const Installation& i) {
         Definition def = i.demo_definition("mixer");
         std::erase_if(def, [](const auto& kv) { return kv.first == "StatusFilePath"; });
         def.emplace_back("HeartbeatTimeout", "10");
         i.define("mixer", def);
       },
       {{mixer, 8, true, "not a HeartbeatTimeout for a program without StatusFilePath (only 0 or nothing): '10'"}}, true},
      {"RestartWithoutStatusFileIsFine",
       [](const Installation& i) {
         Definition def = i.demo_definition("mixer");
         std::erase_if(def, [](const auto& kv) { return kv.first == "StatusFilePath"; });
         for (const auto& [k, v] : {std::pair{"Restart", "always"}, {"RestartDelay", "2"}, {"RestartDelayMax", "30"},
                                    {"RestartLimit", "3"}, {"Required", "0"}, {"HeartbeatTimeout", "0"}})
           def.emplace_back(k, v);
         i.define("mixer", def);
       },
       {}},
      {"DefinitionWithoutGeneral", [](const Installation& i) { write_file(i.data() / "mixer.ini", "[general]\nCommandLine=x\n"); },
       {{mixer, 0, true, "no section: 'General'"}}, true},
      {"DefinitionLacksDirectory", [](const Installation& i) { i.drop("Directory"); },
       {{mixer, general_line, true, "no option 'Directory' in section: 'General'"}}, true},
      {"StartTimeoutNotAWholeNumber", [](const Installation& i) { i.set("StartTimeout", "30.0"); },
       {{mixer, starttimeout_line, true, "not a whole number: '30.0'"}}, true},
      {"StopTimeoutNotAWholeNumber", [](const Installation& i) { i.set("StopTimeout", "5s"); },
       {{mixer, stoptimeout_line, true, "not a whole number: '5s'"}}, true},
      {"DefinitionLineThatIsNoIni", [](const Installation& i) { i.append("just words"); },
       {{mixer, added_line, true, "not an INI line: 'just words'"}}, true},
      {"DefinitionKeyTwice", [](const Installation& i) { i.append("Directory=/tmp"); },
       {{mixer, added_line, true, "option 'Directory' in section 'General' already exists"}}, true},
      {"DefinitionEntryBeforeGeneral", [](const Installation& i) { write_file(i.data() / "mixer.ini", "Name=x\n[General]\n"); },
       {{mixer, 1, true, "no section header before: 'Name=x'"}}, true},
      {"DefinitionNotWindows1250", [](const Installation& i) { i.append("Remark=a\x81z"); },
       {{mixer, added_line, true, "cp1250"}}, true},
      // The line of the text after the mark: the bad byte opens it.
      {"DefinitionAfterAByteOrderMarkNotUtf8",
       [](const Installation& i) {
         i.define("mixer", i.demo_definition("mixer"), "\xEF\xBB\xBF");
         i.append("\xff");
       },
       {{mixer, added_line, true, "cannot decode byte 0xff"}}, true},
      {"CommandLineUnclosedQuote", [](const Installation& i) { i.set("CommandLine", "\"" KRO_REFPROG_BIN " --status"); },
       {{mixer, commandline_line, true, "CommandLine does not split into arguments"}}},
      {"CommandLineEmpty", [](const Installation& i) { i.set("CommandLine", ""); },
       {{mixer, commandline_line, true, "CommandLine is empty"}}},
      {"CommandLineProgramMissing", [](const Installation& i) { i.set("CommandLine", "./no-such-program --status status.ini"); },
       {{mixer, commandline_line, true, "CommandLine: program ./no-such-program not found (or not executable)"}}},
      {"CommandLineProgramNotOnPath", [](const Installation& i) { i.set("CommandLine", "no-such-program-anywhere -x"); },
       {{mixer, commandline_line, true, "program no-such-program-anywhere not found"}}},
      {"CommandLineProgramNotExecutable",
       [](const Installation& i) {
         write_file(i.home("mixer") / "run.sh", "#!/bin/sh\n");
         i.set("CommandLine", "./run.sh");
       },
       {{mixer, commandline_line, true, "program ./run.sh not found (or not executable)"}}},
      // The supervisor's start fails with "Argument list too long" (E2BIG): no argument may pass
      // 32 pages.
      {"CommandLineArgumentTooLong",
       [](const Installation& i) { i.set("CommandLine", "\"" KRO_REFPROG_BIN "\" --status status.ini " + std::string(1000000, 'a')); },
       {{mixer, commandline_line, true, "CommandLine: argument 4 is 1000001 bytes with its NUL, more than the"}}},
      // The system would see the argument end at the NUL: the start refuses it.
      {"CommandLineArgumentHoldingANul",
       [](const Installation& i) { i.set("CommandLine", "\"" KRO_REFPROG_BIN "\" --status status.ini " + std::string("a\0b", 3)); },
       {{mixer, commandline_line, true, "CommandLine: argument 4 holds a NUL byte"}}},
      {"CommandLineWindowsPathUnquoted", [](const Installation& i) { i.set("CommandLine", "C:\\kro7\\mixer.exe -a"); },
       {{mixer, commandline_line, true, "program C:kro7mixer.exe not found"}}},
      {"DirectoryMissing", [](const Installation& i) { i.set("Directory", (i.root() / "nowhere").string()); },
       {{mixer, directory_line, true, "nowhere does not exist: the program cannot be started"}}},
      {"DirectoryHoldingANul", [](const Installation& i) { i.set("Directory", i.home("mixer").string() + std::string("\0x", 2)); },
       {{mixer, directory_line, true, "mixer\\0x holds a NUL byte: the program cannot be started"}}},
      {"StatusFileFolderMissing", [](const Installation& i) { i.set("StatusFilePath", (i.root() / "nowhere/status.ini").string()); },
       {{mixer, status_line, true, "the folder of StatusFilePath"}}},
      {"StatusFileIsAFifo", [](const Installation& i) { i.replace_by_fifo(i.home("mixer") / "status.ini"); },
       {{mixer, status_line, true, "status.ini is a FIFO: it is read as no status"}}},
      {"StatusFileIsADevice", [](const Installation& i) { i.replace_by_device(i.home("mixer") / "status.ini"); },
       {{mixer, status_line, true, "status.ini is a device: it is read as no status"}}},
      {"StatusFileIsAFolder", [](const Installation& i) { i.replace_by_folder(i.home("mixer") / "status.ini"); },
       {{mixer, status_line, true, "status.ini is a folder"}}},
      {"StatusFileTooLarge", [](const Installation& i) { i.replace_by_huge_file(i.home("mixer") / "status.ini", mib + 1); },
       {{mixer, status_line, true, "is larger than 1048576 bytes: it is read as no status"}}},
      {"StatusFileReadsTwoWhileNoLoaderRuns", [](const Installation& i) { write_file(i.home("mixer") / "status.ini", "[General]\nStatus=2\n"); },
       {{mixer, status_line, false, "reads 2 while no loader runs: left from before"}}},
      {"QuitFileFolderMissing", [](const Installation& i) { i.set("QuitFile", "sub/quit"); },
       {{mixer, quitfile_line, true, "of QuitFile sub/quit does not exist"}}},
      {"QuitFileMissing", [](const Installation& i) { i.drop("QuitFile"); },
       {{mixer, 0, false, "no quitfile specified, falling back to legacy process start"}}},
      {"IsForkingZero", [](const Installation& i) { i.set("IsForking", "0"); },
       {{mixer, added_line, false, "IsForking=0 marks the program as forking"}}},
      {"ExitCommandLineProgramMissing", [](const Installation& i) { i.set("ExitCommandLine", "/no/such/cleanup"); },
       {{mixer, exitcommandline_line, true, "ExitCommandLine: program /no/such/cleanup not found"}}},
      {"ExitCommandLineUnclosedQuote", [](const Installation& i) { i.set("ExitCommandLine", "/bin/sh -c 'echo"); },
       {{mixer, exitcommandline_line, true, "ExitCommandLine does not split into arguments"}}},
      {"NameIsDeprecated", [](const Installation& i) { i.set("Name", "Mixer"); },
       {{mixer, added_line, false, "Name item ignored (it is deprecated)"}}},
      {"StartTimeoutZero", [](const Installation& i) { i.set("StartTimeout", "0"); },
       {{mixer, starttimeout_line, false, "StartTimeout 0: the start waits for no status and fails"}}},
      {"StopTimeoutNegative", [](const Installation& i) { i.set("StopTimeout", "-1"); },
       {{mixer, stoptimeout_line, false, "StopTimeout -1: each wait of the stop gives up at once"}}},
      {"SplashMissing", [](const Installation& i) { fs::remove(i.cwd() / "splash.png"); },
       {{"splash.bmp", 0, false, "no bitmap found!"}}},
      {"SplashNoImage", [](const Installation& i) { write_file(i.cwd() / "splash.png", "not a picture"); },
       {{"splash.png", 0, false, "failed to load bitmap! (no BMP, PNG or JPEG image)"}}},
      {"SplashTooLarge", [](const Installation& i) { write_file(i.cwd() / "splash.png", png_header(20000, 20000)); },
       {{"splash.png", 0, false, "failed to load bitmap! (20000 x 20000 pixels"}}},
      {"SplashIsAFifo", [](const Installation& i) { i.replace_by_fifo(i.cwd() / "splash.bmp"); },
       {{"splash.bmp", 0, false, "the splash image is a FIFO and is passed over"}}},
      {"ByteOrderMarksBeforeACommentAndBeforeADefinitionWithCzechLetters",
       [](const Installation& i) {
         const std::string bom = "\xEF\xBB\xBF";
         i.write_load_list(bom + "# the demo plant\nmixer.ini\n");
         // Read as Windows-1250, the folder's name would be another, missing one.
         const fs::path home = i.root() / "demo" / "míchačka";
         fs::create_directories(home);
         Definition def = i.demo_definition("mixer");
         for (auto& [key, value] : def) {
           if (key == "Directory") value = home.string();
           if (key == "StatusFilePath") value = (home / "status.ini").string();
         }
         i.define("mixer", def, bom);
       },
       {}},
      {"Kro8MarkerIsAFolder", [](const Installation& i) { i.replace_by_folder(i.root() / "set/structure.hjson"); },
       {{"../set/structure.hjson", 0, false, "the KRO8 marker is a folder and does not count"}}},
  };
}

}  // namespace check_cases
