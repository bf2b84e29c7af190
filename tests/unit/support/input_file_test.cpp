/*
 * Drives the bounded file reader with real entries in a temporary directory and compares its
 * results and refusal messages. The first two tests lean on error_of, which turns a thrown
 * InputFileError into its text so that cases can be checked by string comparison. The last test
 * takes a digest, opens the file with it, reads one block, changes the file on disk and reads on;
 * that order is what gives its cases their meaning.
 */
#include "support/files/input_file.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/ipc_harness.hpp"

namespace qv {
namespace {

// An empty result means the read succeeded, so a case that expects a message also fails when
// nothing is thrown.
std::string error_of(const std::string& path, std::uint64_t max = 1 << 20) {
  try {
    read_input_file(path, max);
  } catch (const InputFileError& e) {
    return e.what();
  }
  return "";
}

TEST(InputFile, OnlyRegularFilesAreReadAndNeverBlock) {
  test::TempDir dir;
  const std::string regular = (dir.path() / "a.pem").string();
  std::ofstream(regular) << "key";
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = (dir.path() / "s").string();
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // std::string::copy writes no terminator; the zeroed addr and the byte held back by the - 1 keep
  // sun_path NUL-terminated.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding alone creates the socket's entry in the file system, so no listen or peer is needed.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The limit equals the length of "key", which shows that the bound is inclusive.
  EXPECT_EQ(read_input_file(regular, 3), "key");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case refused[] = {
      {fifo, "'" + fifo + "' is a FIFO, not a regular file"},  // no writer: opening must not wait
      {"/dev/zero", "'/dev/zero' is a character device, not a regular file"},
      {"/dev/urandom", "'/dev/urandom' is a character device, not a regular file"},
      {dir.path().string(), "'" + dir.path().string() + "' is a directory, not a regular file"},
      {socket_path, "'" + socket_path + "' is a socket, not a regular file"},
      {(dir.path() / "missing").string(), "No such file or directory"},
  };
  // A FIFO without a writer or an endless device would block the read for ever: an answer at all
  // shows none was opened for reading.
  for (const auto& c : refused) EXPECT_EQ(error_of(c.path), c.error);
  ::close(sock);
}

TEST(InputFile, ReadsAreBoundedBySize) {
  test::TempDir dir;
  const std::string sparse = (dir.path() / "big").string();
  { std::ofstream touch(sparse); }
  ASSERT_EQ(::truncate(sparse.c_str(), 2ll << 30), 0);  // 2 GB of NUL bytes, no disk used
  EXPECT_EQ(error_of(sparse, kMaxKeyFileBytes), "'" + sparse + "' is larger than 4194304 bytes");
  // One byte under the file's 2147483648, a size that no longer fits a signed 32-bit integer.
  EXPECT_EQ(error_of(sparse, (2ull << 30) - 1), "'" + sparse + "' is larger than 2147483647 bytes");
  const std::string small = (dir.path() / "small").string();
  std::ofstream(small) << "abcd";
  EXPECT_EQ(error_of(small, 3), "'" + small + "' is larger than 3 bytes");
  InputFile file(small);
  EXPECT_EQ(file.size(), 4u);
  std::string out;
  EXPECT_TRUE(file.read_append(out, 2));
  // Two bytes are left of the ten asked for: a short read still returns true, and the next call,
  // which finds nothing, returns false.
  EXPECT_TRUE(file.read_append(out, 10));
  EXPECT_FALSE(file.read_append(out, 10));
  EXPECT_EQ(out, "abcd");
}

// A checked length is read whole and as it was: a file cut short or rewritten in place while it is
// read fails the read that finds it; one that grew gives its checked bytes and ends.
TEST(InputFile, ACheckedLengthIsReadWholeAndAsChecked) {
  test::TempDir dir;
  const std::string path = (dir.path() / "in.sql").string();
  const std::string text = std::string(300000, 'a') + "\n" + std::string(300000, 'b') + "\n";
  const auto write = [&](const std::string& body) { std::ofstream(path, std::ios::binary | std::ios::trunc) << body; };
  const auto read_all = [&](InputFile& file) {
    std::string out;
    while (file.read_append(out, 65536)) {
    }
    return out;
  };
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
    const char* error;  // none: the checked bytes come whole
  };
  // The cut keeps the 300001 bytes of the first line, well past the 65536 already read. The
  // rewrite seeks to offset 600000 of 600002, the last 'b', and puts "c\n" over the final two
  // bytes; the length stays the same, so a length check alone would not notice.
  const Case cases[] = {
      {"unchanged", [] {}, nullptr},
      {"grown", [&] { std::ofstream(path, std::ios::binary | std::ios::app) << "appended\n"; }, nullptr},
      {"cut", [&] { std::filesystem::resize_file(path, 300001); }, "cut short while it was read"},
      {"rewritten",
       [&] {
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(-2, std::ios::end);
         f << "c\n";
       },
       "changed while it was read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(text);
    const std::optional<std::string> digest = input_digest(path, text.size());
    ASSERT_TRUE(digest);
    InputFile file(path, text.size(), digest);
    std::string first(65536, '\0');
    ASSERT_EQ(file.read(first.data(), first.size()), first.size());
    // Runs between two reads of the same open file, so the change lies in bytes not yet handed
    // out.
    c.meanwhile();
    if (c.error == nullptr) {
      EXPECT_EQ(first + read_all(file), text);
      continue;
    }
    try {
      read_all(file);
      ADD_FAILURE() << "read to the end";
    } catch (const InputFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace qv
