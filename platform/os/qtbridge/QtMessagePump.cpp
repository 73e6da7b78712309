// The thread's message pump set to Qt's event processing, and taken away again when the
// application object is destroyed.
#include "platform/os/qtbridge/QtMessagePump.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>

#include "platform/os/kernelobjects/Wait.h"

namespace plat::qthost {

bool pumpQtEventsWhileWaiting() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || app->thread() != QThread::currentThread()) return false;
  plat::setThreadMessagePump([] {
    // The application may be on its way out (its destruction has begun but has not yet
    // removed the pump): then there is nothing left to handle.
    if (QCoreApplication::instance()) QCoreApplication::processEvents();
  });
  QObject::connect(app, &QObject::destroyed, [] { plat::setThreadMessagePump({}); });
  return true;
}

}  // namespace plat::qthost
