// Keeps a Qt user interface answering while its thread sits in one of the platform's
// message-pumping waits (a panel waiting for a program it started, a call to a service).
#pragma once

namespace plat::qthost {

// From now until the Qt application object goes, the calling thread's message-pumping
// waits handle the application's events while they wait. The calling thread must be the
// application's; false (and nothing installed) when there is no application or it
// belongs to another thread.
bool pumpQtEventsWhileWaiting();

}  // namespace plat::qthost
