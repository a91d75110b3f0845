// The demo installation's splash image, painted here so that the project ships no picture taken
// from elsewhere: a diagonal gradient with the installation's name. Shared by gui_make_splash
// and gui_screenshot. Needs a QGuiApplication (for the fonts).
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QSize>

namespace kro_tools {

inline QImage paint_demo_splash(QSize size = {600, 300}) {
  QImage img(size, QImage::Format_RGB32);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);

  QLinearGradient sky(0, 0, size.width(), size.height());
  sky.setColorAt(0.0, QColor("#0b1d3a"));
  sky.setColorAt(0.6, QColor("#1f4e8c"));
  sky.setColorAt(1.0, QColor("#5f9bd8"));
  p.fillRect(img.rect(), sky);

  // A few faint horizontal rules, like the lines of a plant diagram.
  p.setPen(QPen(QColor(255, 255, 255, 28), 1));
  for (int y = size.height() / 6; y < size.height() * 3 / 4; y += size.height() / 12)
    p.drawLine(0, y, size.width(), y);

  QFont title("DejaVu Sans", size.height() / 6, QFont::Bold);
  p.setFont(title);
  p.setPen(QColor("#f2f6ff"));
  const QRect upper(0, 0, size.width(), size.height() * 11 / 20);
  p.drawText(upper, Qt::AlignHCenter | Qt::AlignBottom, "KRO7 loader");

  QFont subtitle("DejaVu Sans", size.height() / 20);
  p.setFont(subtitle);
  p.setPen(QColor("#c9d8f0"));
  const QRect lower(0, size.height() * 11 / 20 + size.height() / 30, size.width(), size.height() / 6);
  p.drawText(lower, Qt::AlignHCenter | Qt::AlignTop, "plant control \u00b7 starting up");
  p.end();
  return img;
}

}  // namespace kro_tools
