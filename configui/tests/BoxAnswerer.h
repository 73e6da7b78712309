// Answers the panel's message boxes in tests: every box that opens is recorded (icon,
// title, text, buttons, default) and closed at once with the next scripted button, or
// with Escape when none is scripted, so a test never waits on a box.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtWidgets/QMessageBox>
#include <deque>
#include <functional>
#include <vector>

namespace paneltest {

struct ShownBox {
  QMessageBox::Icon icon;
  QString title;
  QString text;
  QMessageBox::StandardButtons buttons;
  QMessageBox::StandardButton defaultButton;
};

class BoxAnswerer : public QObject {
 public:
  BoxAnswerer();
  // The buttons the next boxes are answered with, in order.
  void script(std::initializer_list<QMessageBox::StandardButton> answers);
  const std::vector<ShownBox>& shown() const { return m_shown; }
  // Runs once while the next box is open, before it is answered (the box may be gone after).
  std::function<void()> whileNextBoxIsOpen;
  void clear() { m_shown.clear(); }

 private:
  void poll();
  QTimer m_timer;
  std::deque<QMessageBox::StandardButton> m_answers;
  std::vector<ShownBox> m_shown;
};

}  // namespace paneltest
