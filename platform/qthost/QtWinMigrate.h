// The two pieces of the Qt/native-window bridge a plug-in needs inside a native host: the
// application object made on demand, and a Qt widget whose window is a child of a native
// window of the host.
#pragma once

#include <QtWidgets/QWidget>

#include "platform/qthost/NativeWindows.h"

class QMfcApp {
 public:
  // Creates the Qt application when none exists (true), else answers false. The module
  // handle names the module that asks; the bridge keeps that module loaded while the
  // application it created lives.
  static bool pluginInstance(void* moduleHandle = nullptr);
};

class QWinWidget : public QWidget {
 public:
  // A widget with no Qt parent whose native window is a child of parentWindow, placed at
  // its top-left corner. When a Qt widget stands for parentWindow, this widget shows inside
  // it (it becomes that widget's child).
  explicit QWinWidget(plat::user32::HWND parentWindow, QObject* parent = nullptr, Qt::WindowFlags flags = {});
  ~QWinWidget() override;
  plat::user32::HWND parentWindow() const { return m_parentWindow; }
  // The native window that stands for this widget.
  plat::user32::HWND nativeWindow() const { return m_window; }

 private:
  plat::user32::HWND m_parentWindow = nullptr;
  plat::user32::HWND m_window = nullptr;
};
