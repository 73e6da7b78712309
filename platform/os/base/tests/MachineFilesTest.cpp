// Folders, files and sockets of the machine get exactly their modes under any umask, an
// existing file keeps its mode, a socket is never reachable under its name with another
// mode, and refused file-system calls map to 5.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/base/Machine.h"
#include "platform/os/base/MachineFiles.h"
#include "platform/os/base/Socket.h"
#include "testsupport/MachineRoot.h"

namespace {

namespace fsys = std::filesystem;
namespace mode = plat::machine_mode;

// Sets the process's umask for a scope.
class UmaskScope {
 public:
  // umask returns the mask it replaces, which is how the old one is learnt. The mask belongs to
  // the whole process, so the tests keep these scopes short and look at the results after them.
  explicit UmaskScope(mode_t mask) : m_previous(::umask(mask)) {}
  ~UmaskScope() { ::umask(m_previous); }

 private:
  mode_t m_previous;
};

// Uses lstat, so a symbolic link would be judged itself and not its target. On failure it returns
// 01000000, a bit outside 07777, so a missing path never equals a wanted mode.
mode_t modeOf(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 01000000;
}

// A file that cannot be opened reads as empty text, so comparing with expected content fails for
// it as well.
std::string contentOf(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool connects(const fsys::path& p) {
  const int fd = plat::connectSocket(p);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// The umasks a process may run with: none, the usual ones, and one that takes away
// more than the machine ever asks for.
constexpr mode_t kUmasks[] = {0000, 0022, 0002, 0077, 0277};

// Gives each test a fresh temporary machine root. Tests that point FL5180_MACHINE_ROOT elsewhere
// set it back to this root before they end.
class MachineFiles : public ::testing::Test {
 protected:
  testsupport::TempMachineRoot m_root;
};

// mkdir takes the umask's bits away from the mode asked for: 0700 under 0277 would come out as
// 0500, a folder its owner cannot write into. The exact mode therefore has to be set apart from
// the creation, and on the folders between as well as the last.
TEST_F(MachineFiles, FoldersGetExactlyTheirModeUnderEveryUmask) {
  for (const mode_t mask : kUmasks) {
    for (const mode_t wanted : {mode::Folder, mode_t{0700}}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + ", mode " + std::to_string(wanted));
      // The name holds both the mask and the mode, so each round makes new folders. One left from
      // an earlier round would keep the mode it had.
      const fsys::path top = m_root.path() / ("f" + std::to_string(mask) + "-" + std::to_string(wanted));
      {
        UmaskScope scope(mask);
        ASSERT_TRUE(plat::makeFolders(top / "a" / "b", wanted));
        EXPECT_TRUE(plat::makeFolders(top / "a" / "b", wanted));  // there already: fine
      }
      for (const auto& f : {top, top / "a", top / "a" / "b"}) EXPECT_EQ(modeOf(f), wanted) << f;
    }
  }
}

TEST_F(MachineFiles, AFolderThatWasThereKeepsItsModeAndAFileIsNoFolder) {
  fsys::create_directory(m_root.path() / "kept");
  ::chmod((m_root.path() / "kept").c_str(), 0711);
  // Only the missing part of the path is made: "new" gets the default mode, while "kept" stays at
  // 0711.
  EXPECT_TRUE(plat::makeFolders(m_root.path() / "kept" / "new"));
  EXPECT_EQ(modeOf(m_root.path() / "kept"), 0711u);
  EXPECT_EQ(modeOf(m_root.path() / "kept" / "new"), mode::Folder);

  std::ofstream(m_root.path() / "file") << "x";
  // Cleared so that the ENOTDIR below is known to come from this call.
  errno = 0;
  EXPECT_FALSE(plat::makeFolders(m_root.path() / "file" / "below"));
  EXPECT_EQ(errno, ENOTDIR);
}

// Folders below the machine root are made with the folders between, never the root: a
// process still running after its machine was removed makes nothing.
TEST_F(MachineFiles, MachineFoldersAreMadeBelowTheRootButNeverTheRoot) {
  {
    UmaskScope scope(077);
    ASSERT_TRUE(plat::makeMachineFolders(m_root.path() / "a" / "b"));
    EXPECT_TRUE(plat::makeMachineFolders(m_root.path() / "a" / "b"));  // there already: fine
  }
  for (const auto& f : {m_root.path() / "a", m_root.path() / "a" / "b"}) EXPECT_EQ(modeOf(f), mode::Folder) << f;
  std::ofstream(m_root.path() / "file") << "x";
  errno = 0;
  EXPECT_FALSE(plat::makeMachineFolders(m_root.path() / "file" / "below"));
  EXPECT_EQ(errno, ENOTDIR);

  // Names a root that was never created, which looks to the code like a machine already removed.
  const fsys::path gone = m_root.path() / "gone";
  ::setenv("FL5180_MACHINE_ROOT", gone.c_str(), 1);
  errno = 0;
  EXPECT_FALSE(plat::makeMachineFolders(gone / "services"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(plat::makeMachineFolders(gone / "objects" / "sub"));
  // Neither refused call may leave part of the path behind.
  EXPECT_FALSE(fsys::exists(gone));
  // A folder outside the machine is made as makeFolders makes it.
  EXPECT_TRUE(plat::makeMachineFolders(m_root.path() / "outside" / "c"));
  EXPECT_TRUE(fsys::is_directory(m_root.path() / "outside" / "c"));
  ::setenv("FL5180_MACHINE_ROOT", m_root.path().c_str(), 1);
}

// A process that holds its machine root makes everything below it inside that very folder:
// once the root has been removed, no making brings it back, folder, file, lock, socket or
// link, and a folder made at its path meanwhile (another machine) is not written into.
TEST_F(MachineFiles, NothingIsMadeBelowAHeldRootOnceItHasBeenRemoved) {
  // The second pass puts another folder at the removed root's path. There a plain path lookup
  // would succeed again, so only a check of the folder's identity can refuse.
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "another folder made at the path" : "removed");
    // The second pass has a path of its own, because asking again to hold the root at the first
    // path is expected to fail.
    const fsys::path held = m_root.path() / (another ? "held-again" : "held");
    ::setenv("FL5180_MACHINE_ROOT", held.c_str(), 1);
    ASSERT_TRUE(plat::makeFolders(held / "objects"));
    ASSERT_TRUE(plat::holdMachineRoot());
    // Making folders works while the held root exists, so the refusals further down are due to its
    // removal.
    EXPECT_TRUE(plat::makeFolders(held / "drive_c" / "there")) << "made while the root is there";
    EXPECT_FALSE(plat::heldMachineRootRemoved());
    fsys::remove_all(held);
    if (another) fsys::create_directory(held);
    // Must be true in both passes: a folder that merely has the same path does not count as the
    // root held.
    EXPECT_TRUE(plat::heldMachineRootRemoved());
    EXPECT_FALSE(plat::holdMachineRoot()) << "the root held stays the one held";
    // The entries are evaluated in order while the array is initialised, all after the removal.
    // Each records whether something was made, and a descriptor that was wrongly obtained is
    // closed so that it does not leak into later cases.
    const struct {
      const char* what;
      bool made;
    } makings[] = {
        {"folders", plat::makeFolders(held / "drive_c" / "Windows")},
        {"the root itself", plat::makeFolders(held)},
        {"folders below one", plat::makeFoldersBelow(held / "objects", held / "objects" / "sub")},
        {"a file",
         [&] {
           const int fd = plat::openFile(held / "objects" / "file", O_RDWR | O_CREAT);
           if (fd >= 0) ::close(fd);
           return fd >= 0;
         }()},
        {"a file in the root",
         [&] {
           // This case needs no folder between. In the second pass its parent exists at the path,
           // so an ordinary open would create the file in the other machine's folder.
           const int fd = plat::openFile(held / "registry.db", O_RDWR | O_CREAT);
           if (fd >= 0) ::close(fd);
           return fd >= 0;
         }()},
        {"a replaced file", plat::replaceFile(held / "services" / "status", "x")},
        {"a lock", plat::FileLock(held / "com" / "x.lock").locked()},
        {"a socket",
         [&] {
           const int fd = plat::listenSocket(held / "devices" / "x.sock", mode::PrivateSocket, 1);
           if (fd >= 0) ::close(fd);
           return fd >= 0;
         }()},
    };
    for (const auto& making : makings) EXPECT_FALSE(making.made) << making.what;
    // In the first pass nothing may exist at the path, and in the second only the folder that the
    // test itself made there.
    EXPECT_EQ(fsys::exists(held), another) << "the removed root was made again";
    if (another) {
      EXPECT_TRUE(fsys::is_empty(held)) << "written into another folder at the root's path";
    }
    ::setenv("FL5180_MACHINE_ROOT", m_root.path().c_str(), 1);
  }
}

// Covers three ways a file comes to be: created on opening, replaced as a whole, and copied. Each
// has to undo the umask's effect on its own.
TEST_F(MachineFiles, NewFilesGetExactlyTheirModeUnderEveryUmask) {
  for (const mode_t mask : kUmasks) {
    for (const mode_t wanted : {mode::SharedFile, mode::PrivateFile, mode::Program}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + ", mode " + std::to_string(wanted));
      // Makes the names differ in each round, since opening a file that exists would keep its old
      // mode.
      const std::string stem = std::to_string(mask) + "-" + std::to_string(wanted);
      const fsys::path opened = m_root.path() / ("opened-" + stem);
      const fsys::path replaced = m_root.path() / ("replaced-" + stem);
      const fsys::path copied = m_root.path() / ("copied-" + stem);
      {
        UmaskScope scope(mask);
        const int fd = plat::openFile(opened, O_RDWR | O_CREAT, wanted);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_TRUE(plat::replaceFile(replaced, "new content", wanted));
        // The copy reads the file replaced just before, so its content check covers the
        // replacement too.
        std::error_code ec;
        ASSERT_TRUE(plat::copyReplacing(replaced, copied, wanted, ec)) << ec.message();
      }
      EXPECT_EQ(modeOf(opened), wanted);
      EXPECT_EQ(modeOf(replaced), wanted);
      EXPECT_EQ(modeOf(copied), wanted);
      EXPECT_EQ(contentOf(copied), "new content");
    }
  }
}

TEST_F(MachineFiles, AnExistingFileIsOpenedAsItIsAndReplacedWhole) {
  const fsys::path file = m_root.path() / "existing";
  std::ofstream(file) << "old";
  ::chmod(file.c_str(), 0640);
  // With no umask in force, the modes seen below result from the calls themselves and not from
  // bits the process masks out.
  UmaskScope scope(0);
  // O_CREAT without O_EXCL accepts a file that is there. The mode passed applies only to a new
  // file, so the old one keeps 0640 and its content.
  const int fd = plat::openFile(file, O_RDWR | O_CREAT, mode::PrivateFile);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(modeOf(file), 0640u);
  EXPECT_EQ(contentOf(file), "old");

  errno = 0;
  EXPECT_EQ(plat::openFile(file, O_RDWR | O_CREAT | O_EXCL, mode::PrivateFile), -1);
  EXPECT_EQ(errno, EEXIST);

  // Replacing differs from opening: the file takes the mode given here and does not inherit the
  // 0640 of the one it replaces.
  ASSERT_TRUE(plat::replaceFile(file, "new", mode::SharedFile));
  EXPECT_EQ(contentOf(file), "new");
  EXPECT_EQ(modeOf(file), mode::SharedFile);
  // No temporary file is left beside it.
  for (const auto& e : fsys::directory_iterator(m_root.path()))
    EXPECT_EQ(e.path().filename().string().find(".file-"), std::string::npos) << e.path();
}

// A new file takes its name only where the name is free: one that is there stays as it was,
// and of writers racing for one name exactly one gets it, with its whole content.
TEST_F(MachineFiles, ANewFileNeverTakesTheNameOfOneThatIsThere) {
  const fsys::path file = m_root.path() / "page";
  ASSERT_TRUE(plat::writeNewFile(file, "first", mode::SharedFile));
  EXPECT_EQ(contentOf(file), "first");
  EXPECT_EQ(modeOf(file), mode::SharedFile);
  errno = 0;
  // The refusal has to show in errno as EEXIST, which the racing writers below rely on to tell a
  // lost race from another failure.
  EXPECT_FALSE(plat::writeNewFile(file, "second", mode::SharedFile));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(contentOf(file), "first");

  const fsys::path raced = m_root.path() / "raced";
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> writers;
  for (int n = 0; n < 8; ++n)
    writers.emplace_back([&, n] {
      // Each writer's text is 8 + 65536 = 65544 characters, long enough that a name given before
      // the writing was finished could show a short file. errno belongs to the thread, so the
      // losers read their own.
      if (plat::writeNewFile(raced, "writer " + std::to_string(n) + std::string(1 << 16, 'x')))
        ++winners;
      else if (errno == EEXIST)
        ++refused;
    });
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(winners.load(), 1);
  // Together with the one winner this accounts for all eight writers; one that failed for another
  // reason would be in neither count.
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(contentOf(raced).size(), std::string("writer 0").size() + (1 << 16));
  // No temporary file is left beside them.
  for (const auto& e : fsys::directory_iterator(m_root.path()))
    EXPECT_EQ(e.path().filename().string().find(".file-"), std::string::npos) << e.path();
}

TEST_F(MachineFiles, SocketsGetExactlyTheirModeBeforeAnyoneReachesThem) {
  for (const mode_t mask : kUmasks) {
    for (const mode_t wanted : {mode::OpenSocket, mode::PrivateSocket}) {
      SCOPED_TRACE("umask " + std::to_string(mask) + ", mode " + std::to_string(wanted));
      const fsys::path path = m_root.path() / ("s" + std::to_string(mask) + "-" + std::to_string(wanted) + ".sock");
      // Something already has the name, so listenSocket must replace it and cannot simply bind
      // there.
      std::ofstream(path) << "a stale file";  // replaced, as a stale socket is
      int fd;
      {
        UmaskScope scope(mask);
        fd = plat::listenSocket(path, wanted, 4);
      }
      ASSERT_GE(fd, 0) << std::strerror(errno);
      struct stat st {};
      // lstat looks at the name itself, which shows that the stale file gave way to a real socket.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, wanted);
      // Tried while the listening descriptor is still open, since a socket file without a listener
      // refuses connections.
      EXPECT_TRUE(connects(path));
      ::close(fd);
    }
  }
  // Only the sockets are left: no temporary name stays behind.
  for (const auto& e : fsys::directory_iterator(m_root.path()))
    EXPECT_EQ(e.path().filename().string().find(".sock-"), std::string::npos) << e.path();
}

TEST_F(MachineFiles, ASocketBeyondTheAddressLengthIsReachedThroughItsFolder) {
  // A Unix socket address on Linux holds 108 bytes of path. The folder is extended until its own
  // path has at least 120, so the full name cannot fit.
  fsys::path deep = m_root.path();
  while (deep.string().size() < 120) deep /= "a-rather-long-folder-name";
  ASSERT_TRUE(plat::makeFolders(deep));
  const int fd = plat::listenSocket(deep / "far.sock", mode::PrivateSocket, 4);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(modeOf(deep / "far.sock"), mode::PrivateSocket);
  EXPECT_TRUE(connects(deep / "far.sock")) << "a client reaches it the same way";
  ::close(fd);
}

// 1234 is the fallback handed in by the caller. EIO has no translation of its own and returns it,
// while the other errors ignore it.
TEST(MachineFileErrors, RefusalsAreAccessDenied) {
  struct Case {
    int error;
    DWORD expected;
  };
  const Case cases[] = {
      {EACCES, win_error::AccessDenied}, {EPERM, win_error::AccessDenied},   {EROFS, win_error::AccessDenied},
      {ENOENT, win_error::FileNotFound}, {ENOTDIR, win_error::PathNotFound}, {EIO, 1234},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::errorOfErrno(c.error, 1234), c.expected) << c.error;
}

TEST_F(MachineFiles, TheMachineIsServedByItsOwnerAndTheSuperuser) {
  struct stat st {};
  ASSERT_EQ(::stat(m_root.path().c_str(), &st), 0);
  // The machine's owner is whoever owns its root folder, read here from the file system for
  // comparison.
  EXPECT_EQ(plat::machineOwner(), st.st_uid);
  EXPECT_TRUE(plat::servesMachine(st.st_uid));
  EXPECT_TRUE(plat::servesMachine(0));
  // Picks a user who is neither the owner nor the superuser: 65534, or 65533 when the owner
  // happens to be 65534.
  const uid_t other = st.st_uid == 65534 ? 65533 : 65534;
  EXPECT_FALSE(plat::servesMachine(other));

  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // Both ends belong to this process, so the peer is its own effective user. Comparing with
  // servesMachine for that user keeps the check valid whoever runs the tests.
  EXPECT_EQ(plat::peerServesMachine(pair[0]), plat::servesMachine(::geteuid()));
  ::close(pair[0]);
  ::close(pair[1]);
}

TEST_F(MachineFiles, TheRootAndItsFoldersAreMadeWithTheFolderModeUnderAnyUmask) {
  for (const mode_t mask : kUmasks) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    // Neither "machine-N" nor "root" below it exists yet, so ensureMachineRoot has to make the
    // parent as well.
    const fsys::path root = m_root.path() / ("machine-" + std::to_string(mask)) / "root";
    ::setenv("FL5180_MACHINE_ROOT", root.c_str(), 1);
    {
      UmaskScope scope(mask);
      ASSERT_TRUE(plat::ensureMachineRoot());
    }
    EXPECT_EQ(modeOf(root), mode::Folder);
    // The folders made inside the root are checked too, because the umask would have narrowed each
    // of them separately.
    for (const char* folder : {"drive_c", "objects"}) EXPECT_EQ(modeOf(root / folder), mode::Folder) << folder;
  }
  ::setenv("FL5180_MACHINE_ROOT", m_root.path().c_str(), 1);
}

}  // namespace
