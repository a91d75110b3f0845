// Renders the real operator window during start-up and saves it as a picture (the README's
// screenshot).
//   gui_screenshot OUTPUT.png [REFPROG]
// It lays out a small installation in a temporary directory: the demo splash image and four
// reference managed programs (REFPROG, by default the refprog beside this executable) that report
// running after staggered delays. A real worker starts them while the real window shows its
// progress bar; once two of the four run the window is grabbed. Then the worker is asked to quit,
// stops the programs through their quit files, and the window closes itself. Runs without a
// display: Qt's offscreen platform is used unless QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QImage>
#include <QTimer>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "davirezar/frame_ref.h"
#include "davirezar/gui/gui_frame.h"
#include "davirezar/program_set.h"
#include "davirezar/worker.h"
#include "demo_splash.h"
#include "krolib/logging.h"

namespace fs = std::filesystem;

namespace {

// Seconds each program waits before it reports running: the second one is slow, so the window
// shows a half-filled bar for a good second.
constexpr double start_delays[] = {0.2, 0.3, 1.5, 0.2};
constexpr double grabbed_progress = 0.5;
constexpr std::chrono::milliseconds look_period{20};

struct TempInstallation {
  fs::path root;
  TempInstallation() {
    root = fs::temp_directory_path() / fmt::format("kro_screenshot_{}", QCoreApplication::applicationPid());
    fs::create_directories(root / "data");
  }
  ~TempInstallation() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::vector<std::string> write_programs(const fs::path& root, const std::string& refprog) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < std::size(start_delays); ++i) {
    const std::string name = fmt::format("program{}", i + 1);
    const fs::path dir = root / name;
    fs::create_directories(dir);
    std::ofstream def(root / "data" / (name + ".ini"));
    def << "[General]\n"
        << fmt::format("CommandLine = \"{}\" --status \"{}\" --quitfile quit --start-delay {}\n",
                       refprog, (dir / "status.ini").string(), start_delays[i])
        << "Directory = " << dir.string() << "\n"
        << "StatusFilePath = " << (dir / "status.ini").string() << "\n"
        << "QuitFile = " << (dir / "quit").string() << "\n"
        << "StartTimeout = 10\nStopTimeout = 5\n";
    keys.push_back(name + ".ini");
  }
  return keys;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUTPUT.png [REFPROG]\n", argv[0]);
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QApplication app(qt_argc, argv);
  krolib::logging_setup("INFO");

  const std::string out = argv[1];
  const std::string refprog =
      argc == 3 ? std::string(argv[2])
                : (fs::path(QCoreApplication::applicationDirPath().toStdString()) / "refprog").string();
  if (!fs::is_regular_file(refprog)) {
    std::fprintf(stderr, "%s: no reference program at %s\n", argv[0], refprog.c_str());
    return 2;
  }

  TempInstallation inst;
  const std::string splash_fn = (inst.root / "splash.png").string();
  if (!kro_tools::paint_demo_splash().save(QString::fromStdString(splash_fn))) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], splash_fn.c_str());
    return 1;
  }
  const std::vector<std::string> keys = write_programs(inst.root, refprog);
  const std::string datadir = (inst.root / "data").string();

  davirezar::WorkerThread worker(davirezar::load_programs(datadir, keys), keys, datadir,
                                 davirezar::WorkerSettings{std::chrono::milliseconds(0),
                                                           std::chrono::milliseconds(100)});
  davirezar::Frame frame(splash_fn, true, worker);
  davirezar::set_frame(&frame);
  worker.start();

  QImage shot;
  double shot_progress = 0;
  QTimer look;
  QObject::connect(&look, &QTimer::timeout, [&] {
    if (shot.isNull() && frame.isVisible() && worker.get_progress() >= grabbed_progress) {
      shot_progress = worker.get_progress();
      shot = frame.grab().toImage();
      worker.quit();
    }
  });
  look.start(look_period);
  app.exec();
  davirezar::set_frame(nullptr);
  worker.join();

  if (shot.isNull()) {
    std::fprintf(stderr, "%s: the worker ended before half of the programs ran\n", argv[0]);
    return 1;
  }
  if (!shot.save(QString::fromStdString(out))) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], out.c_str());
    return 1;
  }
  std::printf("%s: %dx%d window at progress %.2f\n", out.c_str(), shot.width(), shot.height(),
              shot_progress);
  return 0;
}
