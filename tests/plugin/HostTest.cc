// quenmix-host end to end: the program loads the plug-in, blends real files
// and reports failures on standard error with its exit status.
#include <ik/FileIO/ReadImage.h>
#include <ik/FileIO/WriteImage.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>

#include "../support/HostRun.h"
#include "../support/Images.h"
#include "../support/Planted.h"
#include "../support/TempDir.h"

using namespace ik;
using namespace testing_support;
namespace fs = boost::filesystem;

namespace {

struct HostTest : ::testing::Test {
  TempDir dir;
  std::string masks = dir.path() + "/";
  void SetUp() override {
    write_image(dir.file("a.png"), noise(400, 200, 1));
    write_image(dir.file("b.png"), noise(400, 200, 2));
  }
  bool exists(std::string const& name) const { return fs::exists(dir.file(name)); }
};

TEST_F(HostTest, TwoRecordsWriteTheirLinesAndThePanorama) {
  HostRun run = run_host(dir.path(), {"pano.tif", "a.png", "0", "0", "b.png", "300", "0"}, masks.c_str());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "\nPanorama path pano.tif\nImage creation = a.png\nImage creation = b.png\nPanorrama has benn created!\n");
  EXPECT_EQ(run.err, "");
  ImageView<Rgba> pano;
  read_image(pano, dir.file("pano.tif"));
  EXPECT_EQ(pano.cols(), 700);
  EXPECT_EQ(pano.rows(), 200);
  EXPECT_TRUE(exists("mask.0.png"));
  EXPECT_TRUE(exists("mask.1.png"));
}

TEST_F(HostTest, AListFileGivesTheSamePanoramaAndAllowsBlanksInPaths) {
  fs::copy_file(dir.file("b.png"), dir.file("piece b.png"));
  std::ofstream(dir.file("list.txt")) << "a.png 0 0\n\n  piece b.png\t300   0  \n";
  HostRun listed = run_host(dir.path(), {"listed.tif", "--list", "list.txt"}, masks.c_str());
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "\nPanorama path listed.tif\nImage creation = a.png\nImage creation = piece b.png"
                        "\nPanorrama has benn created!\n");
  run_host(dir.path(), {"direct.tif", "a.png", "0", "0", "b.png", "300", "0"}, masks.c_str());
  EXPECT_EQ(read_bytes(dir.file("listed.tif")), read_bytes(dir.file("direct.tif")));
}

TEST_F(HostTest, FailuresReachStandardErrorWithStatusOne) {
  struct Case {
    char const* name;
    std::vector<std::string> args;
    bool tmpdir_set;
    std::string message;
    bool masks_written;
  };
  std::vector<Case> const cases = {
      {"unknown source extension", {"p.tif", "a.png", "0", "0", "a.gif", "5", "5"}, true,
       "Unsupported file format: a.gif", false},
      {"unreadable source", {"p.tif", "a.png", "0", "0", "gone.png", "5", "5"}, true,
       "DiskImageResourcePNG: Unable to open file gone.png.", false},
      {"TMPDIR unset", {"p.tif", "a.png", "0", "0", "b.png", "50", "0"}, false, "Unsupported file format: ", false},
      {"unknown output extension", {"p.xyz", "a.png", "0", "0", "b.png", "50", "0"}, true,
       "Unsupported file format: p.xyz", true},
  };
  for (Case const& c : cases) {
    fs::remove(dir.file("mask.0.png"));
    fs::remove(dir.file("mask.1.png"));
    HostRun run = run_host(dir.path(), c.args, c.tmpdir_set ? masks.c_str() : nullptr);
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_EQ(run.err, c.message + "\n") << c.name;
    EXPECT_EQ(run.out.find("created"), std::string::npos) << c.name;
    EXPECT_FALSE(exists(c.args[0])) << c.name;
    EXPECT_EQ(exists("mask.0.png"), c.masks_written) << c.name;
    EXPECT_EQ(exists("mask.1.png"), c.masks_written) << c.name;
  }
}

TEST_F(HostTest, UsageErrorsExitTwoAndHelpExitsZero) {
  std::vector<std::vector<std::string>> const bad = {
      {},
      {"p.tif"},
      {"p.tif", "a.png", "0"},
      {"p.tif", "a.png", "zero", "0"},
      {"p.tif", "a.png", "0", "4294967296"},
      {"p.tif", "--list"},
      {"p.tif", "--list", "no-such-list.txt"},
      {"--plugin"},
  };
  for (auto const& args : bad) {
    HostRun run = run_host(dir.path(), args, masks.c_str());
    EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("Usage: quenmix-host"), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
  std::ofstream(dir.file("short.txt")) << "a.png 0\n";
  EXPECT_EQ(run_host(dir.path(), {"p.tif", "--list", "short.txt"}, masks.c_str()).status, 2);

  HostRun help = run_host(dir.path(), {"--help"}, masks.c_str());
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--list FILE"), std::string::npos);
}

// Streams bytes into a named pipe from a child process: `head`, then
// `repeated` over and over, up to `total` bytes in all (0: without end).
// The child is ended with the writer, whether or not it was read to the end.
class PipeWriter {
public:
  PipeWriter(std::string const& fifo, std::string const& head, std::string const& repeated, std::size_t total) {
    if (mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    std::string block;
    while (!repeated.empty() && block.size() < (std::size_t(1) << 16)) block += repeated;
    m_pid = fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid > 0) return;
    int const fd = open(fifo.c_str(), O_WRONLY);
    std::size_t left = total ? total : SIZE_MAX;
    auto put = [&](std::string const& bytes) {
      std::size_t const n = std::min(left, bytes.size());
      for (std::size_t done = 0; done < n;) {
        ssize_t const w = write(fd, bytes.data() + done, n - done);
        if (w <= 0) _exit(0);  // the reader has gone
        done += std::size_t(w);
      }
      left -= n;
    };
    put(head);
    while (left > 0 && !repeated.empty()) put(block);
    _exit(0);
  }
  ~PipeWriter() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  PipeWriter(PipeWriter const&) = delete;
  PipeWriter& operator=(PipeWriter const&) = delete;

private:
  pid_t m_pid = -1;
};

// The host under a limit of address space, so that a list which grows
// without bound fails at once instead of taking the machine's memory. The
// sanitizers reserve far more address space than any such limit, and run
// without it.
std::vector<std::string> memory_limited(std::size_t bytes) {
#if defined(__SANITIZE_ADDRESS__)
  (void)bytes;
  return {};
#else
  return {"prlimit", "--as=" + std::to_string(bytes), "--"};
#endif
}

std::size_t const mib = std::size_t(1) << 20;

// Checks a usage error made before anything was blended; returns its
// message, the first line on standard error.
std::string list_refusal(HostRun const& run, std::string const& name) {
  EXPECT_EQ(run.status, 2) << name << ": " << run.err;
  EXPECT_NE(run.err.find("\n\nUsage: quenmix-host"), std::string::npos) << name;
  EXPECT_EQ(run.out, "") << name;
  return run.err.substr(0, run.err.find('\n'));
}

TEST_F(HostTest, ListsThatCannotBeReadOrHoldTooMuchAreUsageErrors) {
  using namespace std::string_literals;
  struct Case {
    char const* name;
    std::string list;      // the argument of --list: list.txt holds `bytes`, list.fifo streams them
    std::string bytes;     // the list's first bytes
    std::string repeated;  // list.fifo: then these, over and over ...
    std::size_t total;     // ... up to this many bytes in all (0: without end)
    std::string message;   // after "quenmix-host: "
  };
  std::string const blank_line = std::string(8000, ' ') + "\n";
  std::size_t const gib = std::size_t(1) << 30;
  std::string more_than_allowed;
  for (int i = 0; i <= 4000000; ++i) more_than_allowed += "g 0 0\n";
  std::vector<Case> const cases = {
      {"a missing list", "gone.txt", "", "", 0, "cannot read the list gone.txt: No such file or directory"},
      {"a directory", "lists.d", "", "", 0, "lists.d:1: cannot read the list: Is a directory"},
      {"a NUL inside a path", "list.txt", "a.png 0 0\nb.png\0x 32 0\n"s, "", 0,
       "list.txt:2: the line holds a NUL byte"},
      {"a NUL inside a number", "list.txt", "a.png 0 0\nb.png 32\0 0\n"s, "", 0,
       "list.txt:2: the line holds a NUL byte"},
      {"an endless device", "/dev/zero", "", "", 0, "/dev/zero:1: the line holds a NUL byte"},
      {"a line of 300 MB", "list.fifo", "a.png 0 0\n", "x", 300 * mib,
       "list.fifo:2: the line is longer than 8192 bytes"},
      {"more images than a list may hold", "list.txt", more_than_allowed, "", 0,
       "list.txt:4000001: the list holds more than 4000000 images"},
      {"blank lines beyond what a list may hold", "list.fifo", "", blank_line, gib + 2 * blank_line.size(),
       "list.fifo:" + std::to_string(gib / blank_line.size() + 1) + ": the list is longer than 1073741824 bytes"},
      {"empty lines beyond what a list may hold", "list.fifo", "", "\n", gib + 1,
       "list.fifo:" + std::to_string(gib + 1) + ": the list is longer than 1073741824 bytes"},
  };
  for (Case const& c : cases) {
    for (std::string const& name : {c.list, std::string("p.tif"), std::string("mask.0.png")}) fs::remove_all(dir.file(name));
    std::unique_ptr<PipeWriter> writer;
    if (c.list == "lists.d") fs::create_directory(dir.file(c.list));
    if (c.list == "list.txt") std::ofstream(dir.file(c.list), std::ios::binary) << c.bytes;
    if (c.list == "list.fifo") writer.reset(new PipeWriter(dir.file(c.list), c.bytes, c.repeated, c.total));
    HostRun run = run_host(dir.path(), {"p.tif", "--list", c.list}, masks.c_str(), memory_limited(400 * mib));
    EXPECT_EQ(list_refusal(run, c.name), "quenmix-host: " + c.message) << c.name;
    EXPECT_FALSE(exists("p.tif")) << c.name;
    EXPECT_FALSE(exists("mask.0.png")) << c.name;
  }
}

// Reading stops with a usage error when memory runs out, instead of
// blending the records read so far or ending the program.
TEST_F(HostTest, AListThatExhaustsMemoryIsAUsageError) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a limit of address space, which AddressSanitizer reserves beyond";
#else
  std::string list;
  for (int i = 0; i < 3000000; ++i) list += "a.png 0 0\n";
  std::ofstream(dir.file("list.txt"), std::ios::binary) << list;
  HostRun run = run_host(dir.path(), {"p.tif", "--list", "list.txt"}, masks.c_str(), memory_limited(64 * mib));
  std::string const message = list_refusal(run, "out of memory");
  EXPECT_TRUE(std::regex_match(message, std::regex("quenmix-host: list\\.txt:[0-9]+: cannot read the list: out of memory")))
      << message;
  EXPECT_FALSE(exists("p.tif"));
#endif
}

// A line that adds nothing costs no more than scanning it: however many
// blank lines stand before a bad one, the host allocates as many heap
// blocks (valgrind counts them) and names the bad line.
TEST_F(HostTest, BlankLinesAllocateNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "valgrind cannot run beside the sanitizers";
#else
  if (std::system("valgrind --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "valgrind is not installed (scripts/setup installs it)";
  std::string const name = "only-blank-lines.txt";  // longer than a string holds without the heap
  auto heap_blocks = [&](std::string const& blank, std::size_t count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) list += blank;
    std::ofstream(dir.file(name), std::ios::binary) << list << "bad\n";
    HostRun const run = run_host(dir.path(), {"p.tif", "--list", name}, masks.c_str(), {"valgrind", "--leak-check=no"});
    EXPECT_EQ(run.status, 2) << run.err;
    std::string const message = name + ":" + std::to_string(count + 1) + ": expected a path, a column and a row";
    EXPECT_NE(run.err.find("quenmix-host: " + message + "\n"), std::string::npos) << run.err;
    std::smatch m;
    if (!std::regex_search(run.err, m, std::regex("total heap usage: ([0-9,]+) allocs"))) {
      ADD_FAILURE() << "no heap summary in\n" << run.err;
      return 0l;
    }
    std::string digits = m[1];
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return std::stol(digits);
  };
  for (std::string const blank : {"\n", " \t\r\n"}) {
    long const few = heap_blocks(blank, 10), many = heap_blocks(blank, 100000);
    EXPECT_LE(many, few + 10) << "heap blocks for 100000 blank lines against 10: " << ::testing::PrintToString(blank);
  }
#endif
}

// The tests' guard against a call that hangs on a named pipe releases an
// open stuck on either side: a reader then meets the end of the file, a
// writer has all it writes taken, more than the pipe holds.
TEST(ReturnsInTime, ReleasesAnOpenStuckOnEitherSideOfANamedPipe) {
  struct Case {
    char const* name;
    int flags;
    ssize_t moved;  // what the call reads or writes once released
  };
  std::size_t const bytes = std::size_t(1) << 20;
  for (Case const& c : {Case{"reading", O_RDONLY, 0}, Case{"writing", O_WRONLY, ssize_t(bytes)}}) {
    TempDir dir;
    std::string const fifo = dir.file("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ssize_t moved = -1;
    auto call = [&] {
      int const fd = open(fifo.c_str(), c.flags);
      if (fd < 0) return;
      std::vector<char> buf(bytes, 'x');
      moved = 0;
      while (std::size_t(moved) < bytes) {
        ssize_t const n = c.flags == O_RDONLY ? read(fd, buf.data(), bytes)
                                              : write(fd, buf.data() + moved, bytes - std::size_t(moved));
        if (n < 0) moved = -1;
        if (n <= 0) break;
        moved += n;
      }
      close(fd);
    };
    EXPECT_FALSE(returns_in_time(call, fifo, 1)) << c.name;
    EXPECT_EQ(moved, c.moved) << c.name;
  }
}

TEST_F(HostTest, AMissingPluginIsReported) {
  HostRun run = run_host(dir.path(), {"--plugin", "nowhere.so", "p.tif", "a.png", "0", "0"}, masks.c_str());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot load the plug-in"), std::string::npos);
  EXPECT_FALSE(exists("p.tif"));
}

}  // namespace
