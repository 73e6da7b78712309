// A Qt application for the length of one test, made when none exists.
#pragma once

#include <QtWidgets/QApplication>
#include <memory>

namespace qthost_test {

class QtApp {
 public:
  QtApp() {
    if (!QCoreApplication::instance()) m_app = std::make_unique<QApplication>(s_argc, s_argv);
  }

 private:
  static inline int s_argc = 1;
  static inline char s_name[] = "qthost-tests";
  static inline char* s_argv[] = {s_name, nullptr};
  std::unique_ptr<QApplication> m_app;
};

}  // namespace qthost_test
