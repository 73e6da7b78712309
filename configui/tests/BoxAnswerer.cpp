// Answers the panel's message boxes in tests.
#include "BoxAnswerer.h"

#include <QtCore/QPointer>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QPushButton>

namespace paneltest {

// Looks every 5 ms for an active modal message box, records it and answers it from the script; the
// box's own event loop keeps the timer running while the tested code waits.
BoxAnswerer::BoxAnswerer() {
  m_timer.setInterval(5);
  connect(&m_timer, &QTimer::timeout, this, &BoxAnswerer::poll);
  m_timer.start();
}

void BoxAnswerer::script(std::initializer_list<QMessageBox::StandardButton> answers) {
  m_answers.insert(m_answers.end(), answers.begin(), answers.end());
}

void BoxAnswerer::poll() {
  const QPointer<QMessageBox> box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
  if (!box || !box->isVisible()) return;
  QPushButton* def = box->defaultButton();
  m_shown.push_back({box->icon(), box->windowTitle(), box->text(), box->standardButtons(),
                     def ? box->standardButton(def) : QMessageBox::NoButton});
  if (whileNextBoxIsOpen) {
    // Moved out and cleared before the call, so it runs for one box and may itself set a hook for
    // the next.
    const std::function<void()> hook = std::move(whileNextBoxIsOpen);
    whileNextBoxIsOpen = nullptr;
    hook();
    // The pointer turns null if the hook led to the box's deletion; the scripted answer then stays
    // for the next box.
    if (!box) return;
  }
  if (m_answers.empty()) {
    box->reject();
    return;
  }
  const QMessageBox::StandardButton answer = m_answers.front();
  m_answers.pop_front();
  // An answer the box has no button for is used up all the same, and the box is rejected.
  if (QAbstractButton* b = box->button(answer))
    b->click();
  else
    box->reject();
}

}  // namespace paneltest
