// Device-interface notifications through named events listed in the registry.
#include "platform/os/devices/DeviceNotification.h"

#include <atomic>
#include <map>
#include <thread>

#include "platform/os/base/LastError.h"
#include "platform/os/base/Process.h"
#include "platform/os/base/Text.h"
#include "platform/os/devices/DeviceNodes.h"
#include "platform/os/devices/DeviceSet.h"
#include "platform/os/kernelobjects/SyncObjects.h"
#include "platform/os/registry/Key.h"

namespace plat::devices {

namespace {

using namespace plat::registry;

// Each value name under this key is the name of one listener's event; the value's data is left
// empty, since notifyListeners reads only the names.
constexpr std::u16string_view kListenersKey =
    u"SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\Listeners";

// Present interfaces and how often each was plugged in.
std::map<std::u16string, DWORD> presentInterfaces() {
  std::map<std::u16string, DWORD> m;
  for (auto& n : listDevices())
    if (n.present) m[n.interfacePath] = n.plugCount;
  return m;
}

std::atomic<unsigned> g_listenerCount{0};

}  // namespace

// Held through a unique_ptr so its address stays fixed: the thread works on a raw pointer while
// ownership moves into the DeviceNotification.
struct DeviceNotification::State {
  std::u16string eventName;
  plat::Event wake;
  plat::Event stop;
  Callback callback;
  std::map<std::u16string, DWORD> seen;
  std::thread thread;

  void run() {
    for (;;) {
      // Index 0 is wake. The stop event, or a wait that ends in any other way, finishes the
      // thread.
      const auto r = plat::waitAny({wake, stop}, plat::Infinite);
      if (r.status != plat::WaitStatus::Signalled || r.index != 0) return;
      auto now = presentInterfaces();
      // The plug count exposes a replug that fell between two wakes: a path seen with count 1 and
      // now present with 2 is reported as a Removal here and then as an Arrival below.
      for (auto& [path, plugs] : seen) {
        auto it = now.find(path);
        if (it == now.end() || it->second != plugs) callback(DeviceChange::Removal, path);
      }
      for (auto& [path, plugs] : now) {
        auto it = seen.find(path);
        if (it == seen.end() || it->second != plugs) callback(DeviceChange::Arrival, path);
      }
      seen = std::move(now);
    }
  }
};

DeviceNotification::DeviceNotification(std::unique_ptr<State> state) : m_state(std::move(state)) {}

std::unique_ptr<DeviceNotification> DeviceNotification::registerFor(const GUID& interfaceClass, Callback callback) {
  if (interfaceClass != GUID_DEVINTERFACE_IMAGE || !callback) {
    plat::setLastError(win_error::InvalidParameter);
    return nullptr;
  }
  auto s = std::make_unique<State>();
  s->callback = std::move(callback);
  s->eventName = u"Global\\FL5180_DeviceNotify_" + plat::toUtf16(std::to_string(plat::currentProcessId())) + u"_" +
                 plat::toUtf16(std::to_string(g_listenerCount.fetch_add(1)));
  s->wake = plat::Event::create(false, false, s->eventName);
  s->stop = plat::Event::create(true, false);
  if (!s->wake || !s->stop) return nullptr;
  Key listeners;
  if (const DWORD e = Key::create(Hive::LocalMachine, kListenersKey, KEY_ALL_ACCESS, listeners)) {
    plat::setLastError(e);
    return nullptr;
  }
  // The event must exist before its name is listed, or a notifyListeners call in between would
  // fail to open it and delete the entry as abandoned.
  if (const DWORD e = listeners.setString(s->eventName, u"")) {
    plat::setLastError(e);
    return nullptr;
  }
  // Taken after the name is listed: a device plugged in before this line is in the snapshot, and a
  // later one finds the event listed. In the reverse order a change in the gap would wake nobody.
  s->seen = presentInterfaces();
  State* raw = s.get();
  s->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<DeviceNotification>(new DeviceNotification(std::move(s)));
}

DeviceNotification::~DeviceNotification() {
  // The join waits for a callback in progress, so the object must not be destroyed from inside its
  // own callback.
  m_state->stop.set();
  if (m_state->thread.joinable()) m_state->thread.join();
  Key listeners;
  if (Key::open(Hive::LocalMachine, kListenersKey, KEY_ALL_ACCESS, listeners) == win_error::Success)
    listeners.deleteValue(m_state->eventName);
}

void notifyListeners() {
  Key listeners;
  if (Key::open(Hive::LocalMachine, kListenersKey, KEY_ALL_ACCESS, listeners) != win_error::Success) return;
  // Deleting during the enumeration would shift the remaining indexes and skip names, so dead
  // entries are collected first.
  std::vector<std::u16string> gone;
  for (DWORD i = 0;; ++i) {
    std::u16string name;
    if (listeners.enumValue(i, name) != win_error::Success) break;
    plat::Event e = plat::Event::open(name);
    if (e)
      e.set();
    else
      gone.push_back(name);  // its process ended without unregistering
  }
  for (auto& name : gone) listeners.deleteValue(name);
}

}  // namespace plat::devices
