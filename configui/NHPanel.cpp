// The panel's small widgets.
#include "configui/NHPanel.h"

// The event handlers run Qt's base handling first and then add one effect: signals that tell
// listeners about visibility or size, or raising the clicked frame above its sibling widgets.
NHPanel::NHPanel(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {}

void NHPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit shown();
  emit viewChanged(true);
}

void NHPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  emit hidden();
  emit viewChanged(false);
}

void NHPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  emit resized();
}

NHFrame::NHFrame(QWidget* parent, Qt::WindowFlags flags) : QFrame(parent, flags) {}

void NHFrame::mousePressEvent(QMouseEvent* event) {
  QWidget::mousePressEvent(event);
  raise();
}
