#include "platform/plx/sessions/LaunchRecord.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Text.h"

namespace plat::plx {

namespace {

// Line breaks and tabs structure the record, so they may not appear raw in a value. The backslash
// is escaped too, or a path such as "C:\new" would read back with a line break.
std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Works in one pass, so an escaped backslash followed by "n" stays those two characters. A lone
// backslash at the end is kept.
std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    switch (s[++i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += s[i];
    }
  }
  return out;
}

// Unknown keys are skipped and repeated "arg" lines add up in order. Without an "end" line the
// record counts as cut short and gives nothing.
std::optional<LaunchRecord> parseRecord(std::istream& in) {
  LaunchRecord r;
  bool complete = false;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    const std::string key = line.substr(0, tab);
    const std::string value = tab == std::string::npos ? std::string() : unescape(line.substr(tab + 1));
    if (key == "program")
      r.program = value;
    else if (key == "command")
      r.commandName = value;
    else if (key == "arg")
      r.arguments.push_back(value);
    else if (key == "root")
      r.machineRoot = value;
    else if (key == "cwd")
      r.workingFolder = value;
    else if (key == "pid")
      r.processId = static_cast<DWORD>(std::strtoul(value.c_str(), nullptr, 10));
    else if (key == "end")
      complete = true;
  }
  if (!complete) return std::nullopt;
  return r;
}

}  // namespace

std::filesystem::path launchRecordFolder() { return machineRoot() / "plx" / "launches"; }

bool writeLaunchRecord(const LaunchRecord& r) {
  static std::atomic<unsigned> sequence{0};
  const auto folder = launchRecordFolder();
  if (!makeMachineFolders(folder)) return false;
  const auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
  char stem[96];
  // The time stamp is padded to 20 digits so that sorting by name sorts by time; the process id
  // and counter separate records with equal stamps.
  std::snprintf(stem, sizeof stem, "%020lld-%u-%u", static_cast<long long>(stamp), static_cast<unsigned>(r.processId),
                sequence.fetch_add(1));
  std::ostringstream out;
  out << "program\t" << escape(r.program) << '\n' << "command\t" << escape(r.commandName) << '\n';
  for (const auto& a : r.arguments) out << "arg\t" << escape(a) << '\n';
  // Written only when set, so that reading keeps no root apart from an empty one.
  if (r.machineRoot) out << "root\t" << escape(*r.machineRoot) << '\n';
  out << "cwd\t" << escape(r.workingFolder) << '\n' << "pid\t" << r.processId << '\n' << "end\n";
  return replaceFile(folder / (std::string(stem) + ".rec"), out.str(), machine_mode::SharedFile);
}

std::vector<LaunchRecord> readLaunchRecords(const std::string& program) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  // With the error code overload, a folder that does not exist yet gives an empty list instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator(launchRecordFolder(), ec))
    if (entry.path().extension() == ".rec") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  std::vector<LaunchRecord> records;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    auto r = parseRecord(in);
    // An empty program name selects all records; otherwise the comparison ignores case.
    if (r && (program.empty() || iequals(r->program, program))) records.push_back(std::move(*r));
  }
  return records;
}

bool setStandInBehaviour(const std::string& program, const StandInBehaviour& b) {
  if (!makeMachineFolders(machineRoot() / "plx")) return false;
  std::string text = b.stay ? "stay\n" : "";
  text += "exit=" + std::to_string(b.exitCode) + '\n';
  return replaceFile(machineRoot() / "plx" / (program + ".behaviour"), text, machine_mode::SharedFile);
}

// A missing file or line leaves the default in place.
StandInBehaviour readStandInBehaviour(const std::string& program) {
  StandInBehaviour b;
  std::ifstream in(machineRoot() / "plx" / (program + ".behaviour"));
  for (std::string line; std::getline(in, line);) {
    if (line == "stay")
      b.stay = true;
    else if (line.starts_with("exit="))
      b.exitCode = std::atoi(line.c_str() + 5);
  }
  return b;
}

}  // namespace plat::plx
