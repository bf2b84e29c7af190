// Download with progress and digest, extraction of hostile archives, and the atomic install.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "providers/delivery/artifact_install.hpp"
#include "support/bundle_server.hpp"
#include "support/files/staged_file.hpp"
#include "support/ipc_harness.hpp"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using delivery::ArchiveFormat;
using Kind = BundleEntry::Kind;

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// catches a missing file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Parent folders are made first because a stream does not create them. The temporary stream closes
// at the end of the statement, so the bytes are on file before the next call reads them, and an
// existing file is overwritten.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// An empty result means that f threw no AppError, which lets a test compare with "" to expect
// success. Exceptions of other types pass through and fail the test.
std::string app_error_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const AppError& e) {
    return e.message();
  }
  return "";
}

TEST(ArtifactTexts, ByteSizesProgressAndDigestComparison) {
  // The unit follows from the byte count before rounding: 1048575 is still below 1 MB, so 1023.999
  // KB prints as 1024.0 KB. MB is the largest unit here, hence 3072.0 MB for 3 GiB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0 B"},          {512, "512 B"},        {1023, "1023 B"},
      {1024, "1.0 KB"},    {1536, "1.5 KB"},      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {12897485, "12.3 MB"}, {3ull << 30, "3072.0 MB"}};
  for (const auto& [n, text] : sizes) EXPECT_EQ(delivery::format_byte_size(n), text) << n;
  EXPECT_EQ(delivery::format_download_progress(1024, 2048), "1.0 KB / 2.0 KB");
  // With no total known, the text gives the received amount alone.
  EXPECT_EQ(delivery::format_download_progress(1536, std::nullopt), "1.5 KB");

  const std::string digest = sha256_hex("x");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The computed digest comes first and the expected one second, and letter case makes no
  // difference between them.
  EXPECT_NO_THROW(delivery::verify_sha256(digest, upper, "L", ErrorCode::BACKUP_010));
  std::string changed = digest;
  // Choosing the replacement by the present character guarantees a different digest whatever the
  // hash holds there.
  changed[5] = changed[5] == 'a' ? 'b' : 'a';
  EXPECT_EQ(app_error_message(
                [&] { delivery::verify_sha256(digest, changed, "Bundle", ErrorCode::BACKUP_010); }),
            "Bundle failed sha256 verification (expected " + changed + ", got " + digest +
                "); refusing to install");
  // The expected digest is not trimmed: one trailing space is enough for a refusal.
  EXPECT_THROW(delivery::verify_sha256(digest, digest + " ", "L", ErrorCode::BACKUP_010), AppError);
}

class Download : public ::testing::Test {
 protected:
  std::vector<delivery::DownloadProgress> records;
  // Runs one download into the same archive path and returns its byte count. Errors reach the
  // caller, and records then keeps the progress reported up to the failure.
  std::uint64_t run(const std::string& path, const std::string& sha,
                    delivery::DownloadTimeouts t = {}, const CancelSignal* cancel = nullptr,
                    std::uint64_t max_bytes = delivery::kMaxBundleBytes) {
    // Without this, a second run in the same test would be checked against the progress of the
    // first.
    records.clear();
    return delivery::download_artifact(
        server.url() + path, sha, dir.path() / "archive", "Bundle", ErrorCode::BACKUP_010,
        max_bytes, [&](const delivery::DownloadProgress& p) { records.push_back(p); }, cancel, t);
  }
  BundleServer server;
  TempDir dir;
};

TEST_F(Download, ProgressIsReportedPerChunkAgainstTheDeclaredLength) {
  const std::string body(2048, 'b');
  // The body goes out as two 1024-byte pieces with a 20 ms pause, so that the client sees the
  // first half separately from the second.
  server.put("/sized", BundleServer::File{body, 200, false, 1024, std::chrono::milliseconds(20)});
  EXPECT_EQ(run("/sized", sha256_hex(body)), 2048u);
  ASSERT_GE(records.size(), 2u);
  // A download fills the first 70 percent of the scale: 1024 of 2048 bytes gives 0.5 * 70 = 35,
  // and the full body gives 70.
  EXPECT_FLOAT_EQ(records.front().percent, 35.0f);
  EXPECT_EQ(records.front().message, "Downloading... 1.0 KB / 2.0 KB");
  EXPECT_EQ(records.front().bytes_total, 2048u);
  EXPECT_FLOAT_EQ(records.back().percent, 70.0f);
  EXPECT_EQ(read_file(dir.path() / "archive"), body);

  const std::string unsized(1536, 'u');
  // The flag is now true and the client must see no declared length, so no percentage can be
  // computed and it stays at 0 while the text still counts bytes.
  server.put("/unsized", BundleServer::File{unsized, 200, true, 512, std::chrono::milliseconds(5)});
  run("/unsized", sha256_hex(unsized));
  for (const auto& r : records) {
    EXPECT_EQ(r.percent, 0.0f);
    EXPECT_FALSE(r.bytes_total);
  }
  EXPECT_EQ(records.back().message, "Downloading... 1.5 KB");
}

TEST_F(Download, FailuresBeforeAndDuringTheBody) {
  // The server sends "abc" while the digest is that of "abd", so the transfer itself succeeds and
  // the refusal comes from the digest. A find result of 0 means the message starts with this text.
  server.put("/body", std::string("abc"));
  EXPECT_EQ(
      app_error_message([&] { run("/body", sha256_hex("abd")); }).find("Bundle failed sha256"), 0u);
  // The status decides before the digest matters, so an empty digest does not show up in the
  // message.
  server.put("/gone", BundleServer::File{"", 410});
  EXPECT_EQ(app_error_message([&] { run("/gone", ""); }), "Download failed with status: 410 Gone");
  EXPECT_EQ(app_error_message([&] { run("/missing", ""); }),
            "Download failed with status: 404 Not Found");
  const std::string slow(4096, 's');
  server.put("/stall", BundleServer::File{slow, 200, false, 1024, std::chrono::milliseconds(0),
                                          std::chrono::milliseconds(3000)});
  // Both limits end well before the server's 3000 ms delay, so the download must give up by itself
  // with part of the body received.
  delivery::DownloadTimeouts short_total{std::chrono::milliseconds(1000),
                                         std::chrono::milliseconds(400)};
  EXPECT_EQ(app_error_message([&] {
              run("/stall", sha256_hex(slow), short_total);
            }).rfind("Download stream error: ", 0),
            0u);
  // The signal is fired before the download starts, and it must still be noticed. A cancel has its
  // own exception type, so callers can tell it from a failed download.
  CancelSignal cancel;
  cancel.fire();
  EXPECT_THROW(run("/stall", sha256_hex(slow), {}, &cancel), delivery::DownloadCancelled);
}

class Bundles : public ::testing::Test {
 protected:
  fs::path archive(const std::string& bytes) {
    // The counter gives each archive its own name, so several can exist in one test.
    const fs::path p = dir.path() / ("a" + std::to_string(++n));
    write_file(p, bytes);
    return p;
  }
  // An existing folder is kept with its contents, so callers pass a name not yet used in the test
  // when they need an empty one.
  fs::path fresh(const std::string& name) {
    const fs::path p = dir.path() / name;
    fs::create_directories(p);
    return p;
  }
  TempDir dir;
  int n = 0;
};

TEST_F(Bundles, HostileArchivesFailTheExtractionAndWriteNothingOutside) {
  struct Case {
    const char* name;
    std::vector<BundleEntry> entries;
  };
  // Some cases depend on how a path resolves. "a/../../outside" enters a, returns, then climbs
  // out. The link d/up points to "..", which is still the extraction folder, but d/up/up2 would be
  // written through it and leave. The link l to "." never leaves, yet l/x is refused because an
  // entry may not pass through a link at all.
  const Case cases[] = {
      {"climbing path", {{"../outside", Kind::File, "x"}}},
      {"climbing inside a path", {{"a/../../outside", Kind::File, "x"}}},
      {"absolute path", {{"/tmp/qv-abs-outside", Kind::File, "x"}}},
      {"link leaving", {{"link", Kind::Symlink, "../.."}}},
      {"absolute link", {{"link", Kind::Symlink, "/etc"}}},
      {"write through a link",
       {{"d", Kind::Folder}, {"d/up", Kind::Symlink, ".."}, {"d/up/up2", Kind::Symlink, ".."}}},
      {"file through a link", {{"l", Kind::Symlink, "."}, {"l/x", Kind::File, "x"}}},
      {"fifo", {{"pipe", Kind::Fifo}}},
      {"device", {{"null", Kind::Device}}},
      {"hard link out", {{"h", Kind::Hardlink, "../../etc/passwd"}}},
  };
  for (const auto& c : cases) {
    for (bool zip : {false, true}) {
      // Looking at the first entry is enough, since each case of these three kinds has a single
      // entry.
      if (zip && (c.entries.front().kind == Kind::Fifo || c.entries.front().kind == Kind::Device ||
                  c.entries.front().kind == Kind::Hardlink)) {
        continue;  // zip carries no such entries
      }
      SCOPED_TRACE(std::string(c.name) + (zip ? " zip" : " tgz"));
      // The extra "in" level gives every run its own parent folder. An entry that climbs one level
      // would land there as "outside", where the check below finds it.
      const fs::path out = fresh(std::string("x") + std::to_string(++n) + "/in");
      const fs::path a = archive(zip ? make_zip(c.entries) : make_tgz(c.entries));
      EXPECT_THROW(delivery::extract_archive(a, out, zip ? ArchiveFormat::Zip : ArchiveFormat::Tgz,
                                             ErrorCode::DRIVER_002),
                   AppError);
      EXPECT_FALSE(fs::exists(out.parent_path() / "outside"));
      EXPECT_FALSE(fs::exists("/tmp/qv-abs-outside"));
    }
  }
}

TEST_F(Bundles, LimitsAndNonFilesAreRefused) {
  // Each file stays below the 8000-byte limit, but together they hold 10000 bytes, so the limit
  // must count the sum over all entries.
  const fs::path big = archive(make_tgz(
      {{"a", Kind::File, std::string(5000, 'a')}, {"b", Kind::File, std::string(5000, 'b')}}));
  delivery::ExtractLimits limits;
  limits.max_total_bytes = 8000;
  EXPECT_NE(app_error_message([&] {
              delivery::extract_archive(big, fresh("big"), ArchiveFormat::Tgz,
                                        ErrorCode::DRIVER_002, limits);
            }).find("more than 8000 bytes"),
            std::string::npos);
  // Resetting first restores the default byte limit, so the refusal can only come from the second
  // entry exceeding a count of 1.
  limits = {};
  limits.max_entries = 1;
  EXPECT_THROW(delivery::extract_archive(big, fresh("many"), ArchiveFormat::Tgz,
                                         ErrorCode::DRIVER_002, limits),
               AppError);
  // Nothing opens the writing end of this pipe, so a plain blocking open for reading would hang
  // the test. The file type has to be noticed without waiting for a writer.
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(app_error_message([&] {
              delivery::extract_archive(fifo, fresh("f"), ArchiveFormat::Tgz,
                                        ErrorCode::DRIVER_002);
            }),
            "Failed to open archive: not a regular file");
  EXPECT_EQ(app_error_message([&] {
              delivery::extract_archive(archive("not an archive"), fresh("z"), ArchiveFormat::Zip,
                                        ErrorCode::DRIVER_002);
            }).rfind("Failed to read zip archive: ", 0),
            0u);
}

TEST_F(Bundles, ABundleInstallsItsSingleFolderAndReplacesTheOldInstallWhole) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tgz");
    // Everything sits in one top folder, whose name must not appear in the installed paths. The
    // 0600 mode of pg_dump is there to show that the installed mode does not come from the
    // archive.
    const std::vector<BundleEntry> entries = {
        {"pg-15.2/", Kind::Folder},
        {"pg-15.2/pg_dump", Kind::File, "#!/bin/sh\n", 0600},
        {"pg-15.2/lib/libpq.so.5.15", Kind::File, "lib"},
        {"pg-15.2/lib/libpq.so.5", Kind::Symlink, "libpq.so.5.15"}};
    const fs::path out = fresh(zip ? "ez" : "et");
    delivery::extract_archive(archive(zip ? make_zip(entries) : make_tgz(entries)), out,
                              zip ? ArchiveFormat::Zip : ArchiveFormat::Tgz, ErrorCode::BACKUP_010);
    EXPECT_TRUE(fs::is_symlink(out / "pg-15.2/lib/libpq.so.5"));
    // Links inside are unpacked but never installed.
    const fs::path d = dir.path() / (zip ? "tools-z" : "tools-t") / "postgresql-15";
    EXPECT_NE(app_error_message([&] {
                delivery::install_bundle(d, out, {"pg_dump"}, ErrorCode::BACKUP_010);
              }).find("Refusing to install a symlink from the bundle: "),
              std::string::npos);
    // The refusal comes before anything is put in place, so the target folder does not exist even
    // in part.
    EXPECT_FALSE(fs::exists(d));
    // With the link gone the same extraction can be installed. The stray file then creates the
    // target folder and plays the part of an older install.
    fs::remove(out / "pg-15.2/lib/libpq.so.5");
    write_file(d / "stray", "old");
    // The names state what must be present and do not filter: the library arrives although just
    // pg_dump is listed. A name listed twice is accepted.
    EXPECT_EQ(delivery::install_bundle(d, out, {"pg_dump", "pg_dump"}, ErrorCode::BACKUP_010), 2u);
    EXPECT_TRUE(fs::exists(d / "pg_dump"));
    EXPECT_TRUE(fs::exists(d / "lib/libpq.so.5.15"));
    EXPECT_FALSE(fs::exists(d / "stray"));
    // The mask leaves the nine permission bits and drops set-id and sticky bits from the
    // comparison.
    EXPECT_EQ(fs::status(d / "pg_dump").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    // Looks beside the target, not inside it, for names that start with a dot.
    for (const auto& e : fs::directory_iterator(d.parent_path())) {
      EXPECT_EQ(e.path().filename().string().rfind(".", 0), std::string::npos)
          << e.path();  // no staging or backup left
    }
  }
}

TEST_F(Bundles, InstallRefusalsKeepThePreviousInstall) {
  const fs::path d = dir.path() / "tools" / "oracle-instantclient-23";
  write_file(d / "libclntsh.so", "old");
  // Unpacks the entries, tries to install them over d and returns the refusal, or "" on success.
  // Extraction runs outside the catching helper, so a failure there ends the test and cannot pass
  // for an install refusal.
  auto attempt = [&](const std::vector<BundleEntry>& entries,
                     const std::vector<std::string>& names) {
    const fs::path out = fresh("e" + std::to_string(++n));
    delivery::extract_archive(archive(make_tgz(entries)), out, ArchiveFormat::Tgz,
                              ErrorCode::DRIVER_002);
    const std::string message =
        app_error_message([&] { delivery::install_bundle(d, out, names, ErrorCode::DRIVER_002); });
    // Checked after every refusal: the old file must still hold its old bytes. A successful
    // install replaces the folder, so it is exempt.
    if (!message.empty()) {
      EXPECT_EQ(read_file(d / "libclntsh.so"), "old");
    }
    return message;
  };
  const std::vector<BundleEntry> two = {{"libclntsh.so", Kind::File, "new"},
                                        {"sub/libx.so", Kind::File, "x"}};
  EXPECT_EQ(attempt(two, {}), "No binaries listed in the manifest for this bundle");
  // These are refused for the name alone, before the bundle is searched, or the message would
  // speak of a missing binary. Two dots in a row are refused even inside a name, as in "x..y".
  for (const char* name : {"", ".", "..", "a/b", "a\\b", "C:x", "x..y", "/abs"}) {
    EXPECT_EQ(attempt(two, {name}), std::string("Unsafe binary name in manifest: '") + name + "'");
  }
  // The file exists in sub, but the search does not go below the top level. The next check names
  // sub itself, which is at the top level but is a folder, so it counts as missing too.
  EXPECT_EQ(attempt(two, {"libx.so"}),
            "Binary 'libx.so' missing from the top level of the downloaded bundle");
  EXPECT_EQ(attempt(two, {"sub"}),
            "Binary 'sub' missing from the top level of the downloaded bundle");
  // A link to its own folder stays inside and so unpacks, but installing refuses it. The bundle
  // lacks the listed binary as well, and the link is what gets reported.
  EXPECT_NE(attempt({{"root", Kind::Symlink, "."}}, {"libclntsh.so"})
                .find("Refusing to install a symlink"),
            std::string::npos);
  // Names that pass: a leading single dot, several single dots.
  EXPECT_EQ(attempt(two, {".hidden"}),
            "Binary '.hidden' missing from the top level of the downloaded bundle");
  // This has to be the last attempt, because it succeeds and removes the old file that the
  // refusals above are checked against.
  EXPECT_EQ(attempt({{"libclntsh.so.23.1", Kind::File, "v"}, {"b", Kind::File, "b"}},
                    {"libclntsh.so.23.1"}),
            "");
  EXPECT_FALSE(fs::exists(d / "libclntsh.so"));  // the last install replaced the folder
  EXPECT_EQ(app_error_message(
                [&] { delivery::install_bundle("/", dir.path(), {"x"}, ErrorCode::DRIVER_002); }),
            "Invalid install directory");
}

// Reads four bytes, lowest first, starting from the highest: 2C 00 00 00 gives 44. The cast stops
// bytes above 0x7f from being sign-extended. There is no bounds check, so at + 4 must not exceed
// the size.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}
// The inverse of le32: overwrites four bytes in place, lowest first, and leaves the length as it
// is.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The zip's one entry with its CRC (field `crc`) or its uncompressed size (field `size`) changed
// wherever the archive states it: the local header, the data descriptor, the central directory.
std::string zip_with_false_field(std::string zip, bool crc, std::uint32_t value) {
  struct Field {
    std::string signature;
    std::size_t crc_at;
    std::size_t size_at;
  };
  // Offsets count from the start of each signature. In the data descriptor the compressed size
  // lies between the CRC at 4 and the uncompressed size at 12.
  const Field fields[] = {{"PK\x03\x04", 14, 22}, {"PK\x07\x08", 4, 12}, {"PK\x01\x02", 16, 24}};
  const std::size_t central = zip.find("PK\x01\x02");
  // The true value comes from the central directory, because a local header may hold zero there
  // when a data descriptor follows the data.
  const std::uint32_t real = le32(zip, central + (crc ? 16 : 24));
  for (const Field& f : fields) {
    for (std::size_t at = zip.find(f.signature); at != std::string::npos; at = zip.find(f.signature, at + 1)) {
      const std::size_t field = at + (crc ? f.crc_at : f.size_at);
      // The same four signature bytes could occur by chance in the file data, so a field is
      // changed only where it holds the true value. The bounds test must come first, as le32 does
      // not check.
      if (field + 4 <= zip.size() && le32(zip, field) == real) put_le32(zip, field, value);
    }
  }
  return zip;
}

// Damage that the archive reader reports only as a warning (or, for a gzip trailer, not at all)
// fails the extraction: the file would differ from what the bundle holds.
TEST_F(Bundles, DamagedArchivesAreRefused) {
  const std::string content = "#!/bin/sh\necho the tool as a bundle gave it\n";  // 44 bytes
  ASSERT_EQ(content.size(), 44u);
  const std::vector<BundleEntry> one = {{"tool", Kind::File, content}};
  const std::string zip = make_zip(one);
  std::string tgz = make_tgz(one);
  std::string bad_crc_tgz = tgz, bad_length_tgz = tgz;
  // A gzip stream ends with eight bytes, the CRC and then the length of the unpacked data. Size -
  // 8 is thus the first CRC byte and size - 4 the lowest length byte, where flipping the last bit
  // shifts the stated length by one.
  bad_crc_tgz[tgz.size() - 8] = static_cast<char>(bad_crc_tgz[tgz.size() - 8] ^ 0x55);
  bad_length_tgz[tgz.size() - 4] = static_cast<char>(bad_length_tgz[tgz.size() - 4] ^ 0x01);
  // Flipping one bit of the true CRC guarantees a wrong value, just as 1000 is certain to differ
  // from the 44 bytes of content.
  const std::uint32_t real_crc = le32(zip, zip.find("PK\x01\x02") + 16);
  struct Case {
    const char* name;
    std::string bytes;
    ArchiveFormat format;
  };
  const Case cases[] = {
      {"zip bad CRC", zip_with_false_field(zip, true, real_crc ^ 0x00010000u), ArchiveFormat::Zip},
      {"zip false size", zip_with_false_field(zip, false, 1000), ArchiveFormat::Zip},
      {"tgz bad gzip CRC", bad_crc_tgz, ArchiveFormat::Tgz},
      {"tgz bad gzip length", bad_length_tgz, ArchiveFormat::Tgz},
      {"tgz cut short", tgz.substr(0, tgz.size() - 4), ArchiveFormat::Tgz},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = fresh(std::string("damaged-") + std::to_string(++n));
    EXPECT_THROW(delivery::extract_archive(archive(c.bytes), out, c.format, ErrorCode::DRIVER_002), AppError);
  }
  // The same archives undamaged unpack, a gzip stream with padding after it too.
  for (const auto& [bytes, format] : {std::pair{zip, ArchiveFormat::Zip}, std::pair{tgz, ArchiveFormat::Tgz},
                                      std::pair{tgz + std::string(512, '\0'), ArchiveFormat::Tgz}}) {
    const fs::path out = fresh("sound-" + std::to_string(++n));
    // Called without a catch, so a wrongly refused archive fails the test through its exception.
    delivery::extract_archive(archive(bytes), out, format, ErrorCode::DRIVER_002);
    EXPECT_EQ(read_file(out / "tool"), content);
  }
}

// Links that lead through one long link again and again: the check's whole work is bounded, so
// the bundle is refused early, and a cancel ends the work when the bound is lifted.
std::vector<BundleEntry> costly_links() {
  std::string deep;
  // Each "a/../" enters the folder and leaves it again, so the link resolves to plain a but takes
  // 1,601 steps to follow. At 4,001 bytes the target stays under the 4095-byte limit tested
  // further down.
  for (int i = 0; i < 800; ++i) deep += "a/../";
  deep += "a";  // 1,601 components
  std::string through;
  // Each round follows deep in full and steps back: 39 * 1,601 is about 62,000 steps for one short
  // link, and the 400 links below bring that to about 25 million.
  for (int i = 0; i < 39; ++i) through += "deep/../";
  through += "a";
  std::vector<BundleEntry> entries = {{"a/", Kind::Folder}, {"deep", Kind::Symlink, deep}};
  for (int i = 0; i < 400; ++i) entries.push_back({"l" + std::to_string(i), Kind::Symlink, through});
  return entries;
}

TEST_F(Bundles, TheLinkChecksWorkIsBoundedAndAnswersACancel) {
  const fs::path bundle = archive(make_tgz(costly_links()));
  EXPECT_NE(app_error_message([&] {
              delivery::extract_archive(bundle, fresh("costly"), ArchiveFormat::Tgz, ErrorCode::DRIVER_002);
            }).find("links take too much work"),
            std::string::npos);
  delivery::ExtractLimits unbounded;
  // With the work limit lifted, the cancel is what must end the check.
  unbounded.max_link_lookups = UINT64_MAX;
  CancelSignal cancel;
  // The extraction blocks this thread, so the signal has to come from another one. The 200 ms
  // delay lets the work get under way first.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.fire();
  });
  EXPECT_THROW(delivery::extract_archive(bundle, fresh("cancelled"), ArchiveFormat::Tgz, ErrorCode::DRIVER_002,
                                         unbounded, &cancel),
               delivery::DownloadCancelled);
  // The thread uses cancel by reference and must end before that goes out of scope. Destroying a
  // thread that was not joined would also terminate the program.
  canceller.join();

  delivery::ExtractLimits few;
  // The bundle has 401 links. Its work limit is still the default that refused it above, yet the
  // count is what gets reported, so the count is checked earlier.
  few.max_links = 2;
  EXPECT_NE(app_error_message([&] {
              delivery::extract_archive(bundle, fresh("many"), ArchiveFormat::Tgz, ErrorCode::DRIVER_002, few);
            }).find("more than 2 links"),
            std::string::npos);
  const fs::path long_target = archive(make_tgz({{"l", Kind::Symlink, std::string(5000, 'x')}}));
  EXPECT_NE(app_error_message([&] {
              delivery::extract_archive(long_target, fresh("long"), ArchiveFormat::Tgz, ErrorCode::DRIVER_002);
            }).find("longer than 4095 bytes"),
            std::string::npos);
}

// Runs `work` in a child process as an ordinary user (nobody, when the tests run as root): its
// exit code.
int as_ordinary_user(const std::function<int()>& work) {
  // Test assertions made in the child would not reach the parent's results, so the outcome travels
  // back as an exit code.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first, since after setuid the process no longer has the right to
    // change it. Exit code 125 marks a failed switch, so work never runs as root.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(125);
    // This code remains if work throws. The exception must not leave this block, or the child
    // would go on running the test program as a second copy.
    int code = 126;
    try {
      code = work();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and gives -1, which no test here expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Bundles, ReadOnlyFoldersLeaveNothingInTheTemporaryFolder) {
  ::chmod(dir.path().c_str(), 0755);
  const fs::path temp = dir.path() / "tmp";
  fs::create_directories(temp);
  // The child runs under another user when the tests run as root, and it needs to own this folder
  // to create anything in it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(temp.c_str(), 65534, 65534), 0);
  }
  // An ordinary user cannot delete entries from a folder without write permission, so removal has
  // to restore it at both levels. Root ignores these permissions, which is why the work runs in a
  // child. Unpacking likewise has to fill the folders before they become read-only.
  const std::string bundle = make_tgz({{"ro/", Kind::Folder, "", 0555},
                                       {"ro/inner/", Kind::Folder, "", 0555},
                                       {"ro/inner/tool", Kind::File, "x", 0555}});
  const int code = as_ordinary_user([&] {
    ::setenv("TMPDIR", temp.c_str(), 1);
    {
      // TMPDIR has to be set before this, so that the download folder is made under temp, where
      // the last check looks. The variable changes in the child alone.
      delivery::DownloadFolder folder(delivery::kToolsDownloadPrefix);
      write_file(folder.path() / "b.tgz", bundle);
      fs::create_directories(folder.path() / "extracted");
      delivery::extract_archive(folder.path() / "b.tgz", folder.path() / "extracted", ArchiveFormat::Tgz,
                                ErrorCode::BACKUP_010);
      // If the unpacked folder were writable, removing it would prove nothing, so that case gets
      // its own exit code.
      if (::access((folder.path() / "extracted/ro").c_str(), W_OK) == 0) return 3;  // not read-only
      folder.remove();
    }
    // A dropped folder goes whole as well.
    {
      // Here remove is not called, so leaving the block has to delete the folder, read-only parts
      // included.
      delivery::DownloadFolder folder(delivery::kToolsDownloadPrefix);
      write_file(folder.path() / "b.tgz", bundle);
      fs::create_directories(folder.path() / "extracted");
      delivery::extract_archive(folder.path() / "b.tgz", folder.path() / "extracted", ArchiveFormat::Tgz,
                                ErrorCode::BACKUP_010);
    }
    // Runs after both blocks have ended, so a folder left by either of them gives 4.
    return fs::is_empty(temp) ? 0 : 4;
  });
  EXPECT_EQ(code, 0);
}

TEST_F(Bundles, ARemovalThatFailsIsReported) {
  // Giving the tree to another user takes root rights, so the test is skipped for ordinary users.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a folder of another user inside the tree";
  ::chmod(dir.path().c_str(), 0755);
  const fs::path tree = dir.path() / "tree";
  write_file(tree / "theirs" / "kept", "kept");
  // The change does not reach below tree: theirs stays with root, so the child may edit tree
  // itself but cannot delete the file inside theirs.
  ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
  // Exit code 0 means the error names the folder that blocked the removal, 2 that it names
  // something else, and 1 that the removal claimed success.
  const int code = as_ordinary_user([&] {
    try {
      remove_tree(tree.string());
    } catch (const StagedFileError& e) {
      return std::string(e.what()).find("theirs") != std::string::npos ? 0 : 2;
    }
    return 1;
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(fs::exists(tree / "theirs" / "kept"));
}

}  // namespace
}  // namespace qv::test
