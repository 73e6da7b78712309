// Catches every message Qt writes (debug, warning, critical) while it lives, in place of
// printing it, so that a test can require that nothing was said.
#pragma once

#include <QtCore/QtGlobal>
#include <string>
#include <vector>

namespace paneltest {

class QtMessageCapture {
 public:
  QtMessageCapture() : m_previous(qInstallMessageHandler(&QtMessageCapture::Catch)) { s_current = this; }
  ~QtMessageCapture() {
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
  }
  QtMessageCapture(const QtMessageCapture&) = delete;
  QtMessageCapture& operator=(const QtMessageCapture&) = delete;
  const std::vector<std::string>& messages() const { return m_messages; }

 private:
  static void Catch(QtMsgType, const QMessageLogContext&, const QString& text) {
    if (s_current) s_current->m_messages.push_back(text.toStdString());
  }
  static inline QtMessageCapture* s_current = nullptr;
  QtMessageHandler m_previous;
  std::vector<std::string> m_messages;
};

}  // namespace paneltest
