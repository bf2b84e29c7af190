// Docker container access against a fake "docker" first on the search path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "providers/backup_restore/tools/docker.hpp"
#include "support/ipc_harness.hpp"
#include "unit/backup/fake_tools.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override { old_path = std::getenv("PATH"); }
  void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }
  // A fake docker that records its arguments and runs the body.
  void fake(const std::string& body) {
    test::write_tool(dir.path() / "bin", "docker",
                     "printf '%s\\n' \"$@\" > '" + (dir.path() / "args").string() + "'\n" + body);
    ::setenv("PATH", ((dir.path() / "bin").string() + ":" + old_path).c_str(), 1);
  }
  std::string args() {
    std::ifstream in(dir.path() / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::TempDir dir;
  std::string old_path;
};

TEST_F(DockerTest, LocalHosts) {
  for (const char* h : {"", "localhost", "127.0.0.1", "0.0.0.0", "::1"}) EXPECT_TRUE(is_local_host(h)) << h;
  for (const char* h : {"LOCALHOST", "127.0.0.2", " localhost", "db"}) EXPECT_FALSE(is_local_host(h)) << h;
}

TEST_F(DockerTest, TheContainerPublishingThePortIsFoundOnce) {
  fake(
      "printf 'other\\t0.0.0.0:14330->1433/tcp\\n'\n"
      "printf 'sql1\\t0.0.0.0:1433->1433/tcp, :::1433->1433/tcp\\n'\n"
      "printf 'sql1\\t0.0.0.0:1433->1433/tcp\\n'\n"
      "printf 'notab\\n'\n");
  EXPECT_EQ(find_docker_container_by_port(std::nullopt, false, true, "localhost", 1433), "sql1");
  EXPECT_EQ(args(), "ps\n--format\n{{.Names}}\t{{.Ports}}\n");
  EXPECT_FALSE(find_docker_container_by_port(std::nullopt, false, true, "db.remote", 1433));
  EXPECT_FALSE(find_docker_container_by_port(std::nullopt, false, false, "localhost", 1433));
  // A blank given name searches; a given name is used as it is, even for a remote host.
  EXPECT_EQ(find_docker_container_by_port(std::string("   "), true, true, "", 1433), "sql1");
  EXPECT_EQ(find_docker_container_by_port(std::string(" mine"), true, false, "db.remote", 1433), " mine");
  EXPECT_FALSE(find_docker_container_by_port(std::string("-H=tcp://evil"), true, true, "", 1433));
}

TEST_F(DockerTest, TwoContainersOnOnePortOrAFailingDockerGiveNone) {
  fake("printf 'a\\t0.0.0.0:5432->5432/tcp\\nb\\t127.0.0.1:5432->5432/tcp\\n'");
  EXPECT_FALSE(find_docker_container_by_port(std::nullopt, false, true, "", 5432));
  fake("echo oops >&2; exit 1");
  EXPECT_FALSE(find_docker_container_by_port(std::nullopt, false, true, "", 5432));
  // A docker that never ends: only the look-up's own time-out lets it answer.
  fake("printf 'x\\t0.0.0.0:5432->5432/tcp\\n'; sleep 3600");
  EXPECT_FALSE(find_docker_container_by_port(std::nullopt, false, true, "", 5432));
}

TEST_F(DockerTest, CopyAndExec) {
  fake("echo 'Error: No such container: c1' >&2; exit 1");
  try {
    docker_copy_from_container("c1", "/var/opt/b.bak", "/tmp/b.bak", ErrorCode::BACKUP_001);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_001");
    EXPECT_EQ(e.message(), "`docker cp` failed: Error: No such container: c1");
  }
  EXPECT_EQ(args(), "cp\nc1:/var/opt/b.bak\n/tmp/b.bak\n");
  EXPECT_THROW(docker_copy_from_container("--privileged", "/x", "/tmp/x", ErrorCode::BACKUP_001), AppError);
  fake("exit 0");
  EXPECT_NO_THROW(docker_copy_from_container("c1", "/x", "/tmp/x", ErrorCode::BACKUP_001));
  fake("exit 7");
  docker_exec_as_root("c1", {"rm", "-f", "/tmp/x"});
  EXPECT_EQ(args(), "exec\n-u\n0\nc1\nrm\n-f\n/tmp/x\n");
  ::setenv("PATH", "/nonexistent", 1);
  try {
    docker_copy_from_container("c1", "/x", "/tmp/x", ErrorCode::BACKUP_002);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), "BACKUP_002");
    EXPECT_EQ(e.message().rfind("Failed to run `docker cp`: ", 0), 0u);
  }
}

}  // namespace
}  // namespace qv
