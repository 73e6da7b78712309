// A small program for the tests of started programs. Its first argument says what to do:
//   exit N               end with status N
//   report ... FILE      write its folder, FL5180_MACHINE_ROOT ("-" when unset) and each
//                        argument from argv[0] on into FILE (the last argument), each
//                        ended by a zero byte
//   wait-for FILE CODE   wait until FILE exists, create FILE.seen, end with CODE
//                        (status 99 when FILE has not come within a minute)
//   fd-open N            end with 1 when descriptor N is open, else 0
//   abort                end by abort()
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

int report(int argc, char** argv) {
  std::ofstream out(argv[argc - 1], std::ios::binary);
  std::error_code ec;
  out << std::filesystem::current_path(ec).string() << '\0';
  const char* root = std::getenv("FL5180_MACHINE_ROOT");
  out << (root ? root : "-") << '\0';
  for (int i = 0; i < argc; ++i) out << argv[i] << '\0';
  return out.good() ? 0 : 2;
}

int waitFor(const std::string& file, int code) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  while (!std::filesystem::exists(file, ec)) {
    if (std::chrono::steady_clock::now() > until) return 99;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ofstream(file + ".seen") << "seen";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "exit") == 0) return std::atoi(argv[2]);
  if (argc >= 3 && std::strcmp(argv[1], "report") == 0) return report(argc, argv);
  if (argc >= 4 && std::strcmp(argv[1], "wait-for") == 0) return waitFor(argv[2], std::atoi(argv[3]));
  if (argc >= 3 && std::strcmp(argv[1], "fd-open") == 0) return ::fcntl(std::atoi(argv[2]), F_GETFD) == -1 ? 0 : 1;
  if (argc >= 2 && std::strcmp(argv[1], "abort") == 0) std::abort();
  return 100;
}
