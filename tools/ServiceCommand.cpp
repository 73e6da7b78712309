// The service sub-commands, over the service control manager stand-in.
#include "ServiceCommand.h"

#include <cstdio>
#include <cstdlib>

#include "platform/os/base/Machine.h"
#include "platform/os/base/Text.h"
#include "platform/os/services/EventLog.h"
#include "platform/os/services/ServiceManager.h"
#include "tools/UsageError.h"

namespace machine_tool {

namespace {

namespace svc = plat::services;

// A word for the command line and the event code it stands for. The tables serve both the lookup
// in eventType and the list of names in its error message, so a new row is enough to add an event.
struct NamedEvent {
  const char* name;
  DWORD type;
};

constexpr NamedEvent kSessionEvents[] = {
    {"console-connect", svc::WTS_CONSOLE_CONNECT},
    {"console-disconnect", svc::WTS_CONSOLE_DISCONNECT},
    {"remote-connect", svc::WTS_REMOTE_CONNECT},
    {"remote-disconnect", svc::WTS_REMOTE_DISCONNECT},
    {"logon", svc::WTS_SESSION_LOGON},
    {"logoff", svc::WTS_SESSION_LOGOFF},
    {"lock", svc::WTS_SESSION_LOCK},
    {"unlock", svc::WTS_SESSION_UNLOCK},
};

constexpr NamedEvent kPowerEvents[] = {
    {"suspend", svc::PBT_APMSUSPEND},
    {"resume-critical", svc::PBT_APMRESUMECRITICAL},
    {"resume-automatic", svc::PBT_APMRESUMEAUTOMATIC},
};

// An event by its name or its number.
template <std::size_t N>
DWORD eventType(const std::string& text, const NamedEvent (&events)[N], const char* what) {
  // The names are tried first, and N is deduced from the table, so each command passes its own
  // table whole.
  for (const auto& e : events)
    if (text == e.name) return e.type;
  // No name in the tables starts with a digit, so a leading digit can only mean a number. It need
  // not be in the table, which lets events without a name be sent.
  if (!text.empty() && text[0] >= '0' && text[0] <= '9') return numberArgument(text, 0);
  // Joins the accepted words for the message, for example
  // suspend|resume-critical|resume-automatic.
  std::string names;
  for (const auto& e : events) names += std::string(names.empty() ? "" : "|") + e.name;
  throw UsageError(std::string("unknown ") + what + " event: " + text + " (" + names + ")");
}

std::string hex(DWORD v) {
  // Room for 0x, the eight digits a DWORD can need and the NUL.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

void printStatus(const std::string& name, const svc::SERVICE_STATUS_PROCESS& s, std::ostream& out) {
  out << "SERVICE_NAME: " << name << "\n"
      << "STATE: " << s.dwCurrentState << " " << svc::stateName(s.dwCurrentState) << "\n"
      << "PID: " << s.dwProcessId << "\n"
      << "CONTROLS_ACCEPTED: " << hex(s.dwControlsAccepted) << "\n"
      << "EXIT_CODE: " << s.dwWin32ExitCode << "\n"
      << "SERVICE_EXIT_CODE: " << s.dwServiceSpecificExitCode << "\n"
      << "CHECKPOINT: " << s.dwCheckPoint << "\n"
      << "WAIT_HINT: " << s.dwWaitHint << "\n";
}

// A machine removed while the command ran is named as one that is not there, rather than by
// the error of the step that met its absence.
bool machineGone(std::ostream& err) {
  const std::string missing = plat::missingMachineText();
  if (missing.empty()) return false;
  err << "ERROR: " << missing << "\n";
  return true;
}

// Always returns 1, so callers can return its result directly. The error number is printed only
// while the machine is still there.
int failed(const std::string& name, DWORD error, std::ostream& err) {
  if (!machineGone(err)) err << "ERROR: " << name << ": error " << error << "\n";
  return 1;
}

// start and stop act first and then fall through to the query at the end, so every verb that
// succeeds prints the status found afterwards.
int service(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) throw UsageError("service takes start|stop|query <name>");
  const std::string& verb = args[0];
  const std::string& name = args[1];
  const std::u16string wide = plat::toUtf16(name);
  if (verb == "start") {
    if (const DWORD e = svc::startService(wide)) return failed(name, e, err);
    // As "net start": back once the service runs (or has given up). One shown stopped (its
    // process has ended, or its status record went with its machine) is not waited for.
    if (svc::isRunning(wide)) svc::waitForState(wide, svc::SERVICE_RUNNING, 30000);
  } else if (verb == "stop") {
    if (const DWORD e = svc::stopService(wide)) return failed(name, e, err);
  } else if (verb != "query") {
    throw UsageError("service takes start|stop|query <name>");
  }
  // Through a service handle, so a status record this build cannot read fails the query.
  svc::ServiceControlManager scm;
  // Declared after scm, so it is destroyed before the manager it was opened from.
  svc::Service handle;
  svc::SERVICE_STATUS_PROCESS status{};
  // Each step runs only if the one before returned 0, so e keeps the first error and no later step
  // uses a handle that failed to open.
  DWORD e = svc::ServiceControlManager::open(svc::SC_MANAGER_CONNECT, scm);
  if (!e) e = scm.openService(wide, svc::SERVICE_QUERY_STATUS, handle);
  if (!e) e = handle.queryStatus(status);
  if (e) return failed(name, e, err);
  printStatus(name, status, out);
  // Stopped is a normal answer to stop and query, but after start it means the service did not
  // stay up. The status is still printed, and the exit status is 1.
  if (verb != "start" || status.dwCurrentState != svc::SERVICE_STOPPED) return 0;
  // Called for its message alone: it adds the reason when the machine has gone, and the result is
  // 1 either way.
  machineGone(err);
  return 1;
}

int session(const std::vector<std::string>& args, std::ostream& out) {
  if (args.empty() || args.size() > 2) throw UsageError("session takes <event> [session-id]");
  const DWORD type = eventType(args[0], kSessionEvents, "session");
  // Session 1 is meant when no id is given.
  const DWORD id = args.size() > 1 ? numberArgument(args[1], 0) : 1;
  out << "delivered to " << svc::broadcastSessionChange(type, id) << " service(s)\n";
  return 0;
}

int power(const std::vector<std::string>& args, std::ostream& out) {
  if (args.size() != 1) throw UsageError("power takes <event>");
  out << "delivered to " << svc::broadcastPowerEvent(eventType(args[0], kPowerEvents, "power")) << " service(s)\n";
  return 0;
}

// One line per record with tabs between the fields. The strings come last because their number
// differs from record to record.
int eventlog(const std::vector<std::string>& args, std::ostream& out) {
  if (!args.empty()) throw UsageError("eventlog takes no arguments");
  for (const auto& r : svc::readEventLog()) {
    out << r.time << "\t" << plat::toUtf8(r.source) << "\t" << svc::eventTypeName(r.type) << "\t" << r.category << "\t"
        << r.eventId;
    for (const auto& s : r.strings) out << "\t" << plat::toUtf8(s);
    out << "\n";
  }
  return 0;
}

}  // namespace

// Whatever is not service, session or power runs eventlog, so the caller must have checked the
// command word already. Bad usage ends in 2, apart from the 1 of an operation that failed.
int runServiceCommand(const std::string& command, const std::vector<std::string>& args, std::ostream& out,
                      std::ostream& err) {
  try {
    if (command == "service") return service(args, out, err);
    if (command == "session") return session(args, out);
    if (command == "power") return power(args, out);
    return eventlog(args, out);
  } catch (const UsageError& e) {
    err << "ERROR: " << e.message << "\n";
    return 2;
  }
}

}  // namespace machine_tool
