// The two pieces of the Qt/native-window bridge a plug-in needs inside a native host: the
// application object made on demand, and a Qt widget whose window is a child of a native
// window of the host.
#pragma once

#include <QtWidgets/QWidget>

#include "platform/os/qtbridge/NativeWindows.h"

class QMfcApp {
 public:
  // Creates the Qt application when none exists (true), else answers false. The module
  // handle names the module that asks (any address inside it, as a module's handle is its
  // load address); the bridge keeps that module loaded while the application it created
  // lives. The creating thread's message-pumping waits handle the application's events
  // from then on (see QtMessagePump.h).
  static bool pluginInstance(void* moduleHandle = nullptr);
};

class QWinWidget : public QWidget {
 public:
  // A widget with no Qt parent whose native window is a child of parentWindow, placed at
  // its top-left corner. When a Qt widget stands for parentWindow, this widget shows inside
  // it (it becomes that widget's child). The Qt object given as parent owns it: deletes it
  // when it goes. Its native window (class "QWinWidget") is the widget's: it ends with the
  // widget.
  explicit QWinWidget(plat::user32::HWND parentWindow, QObject* parent = nullptr, Qt::WindowFlags flags = {});
  ~QWinWidget() override;
  // Shown without a size chosen for it, it takes the size its content asks for, as a
  // window of its own does.
  void setVisible(bool visible) override;
  plat::user32::HWND parentWindow() const { return m_parentWindow; }
  // The native window that stands for this widget; null when parentWindow is a handle of
  // no live window.
  plat::user32::HWND nativeWindow() const { return m_window; }

 private:
  plat::user32::HWND m_parentWindow = nullptr;
  plat::user32::HWND m_window = nullptr;
};
