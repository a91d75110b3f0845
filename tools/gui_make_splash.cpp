// Writes the demo installation's splash image.
//   gui_make_splash OUTPUT [WIDTH HEIGHT]      (default 600 x 300; the format follows OUTPUT's
//                                               suffix: .png, .bmp, .jpg)
// Runs without a display: it uses Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo_splash.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fprintf(stderr, "usage: %s OUTPUT [WIDTH HEIGHT]\n", argv[0]);
    return 2;
  }
  QSize size(600, 300);
  if (argc == 4) {
    size = QSize(std::atoi(argv[2]), std::atoi(argv[3]));
    if (size.width() < 100 || size.height() < 50 || size.width() > 8000 || size.height() > 8000) {
      std::fprintf(stderr, "%s: size %s x %s out of range (100 x 50 to 8000 x 8000)\n", argv[0],
                   argv[2], argv[3]);
      return 2;
    }
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int qt_argc = 1;
  QGuiApplication app(qt_argc, argv);

  const QString out = QString::fromLocal8Bit(argv[1]);
  if (!kro_tools::paint_demo_splash(size).save(out)) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
