// Two small widgets of the panel: a panel that tells when it is shown, hidden or resized,
// and a frame that comes to the front when clicked.
#pragma once

#include <QtWidgets/QFrame>
#include <QtWidgets/QWidget>

class NHPanel : public QWidget {
  Q_OBJECT
 public:
  explicit NHPanel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

 signals:
  void shown();
  void hidden();
  void resized();
  void viewChanged(bool _bIsDisplayed);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

class NHFrame : public QFrame {
  Q_OBJECT
 public:
  explicit NHFrame(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};
