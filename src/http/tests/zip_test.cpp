/*
 * Checks reading of ZIP archives and the serving of web pages from them. Archives come from two
 * sources: the system's zip command, which must be installed, and a byte-by-byte builder that can
 * declare wrong sizes or checksums. The reader tests open an archive, find an entry and read it;
 * the handler tests ask for paths while the archive on disk is missing, created, damaged or
 * replaced. Each test works in a temporary folder of its own, removed when it ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <bzlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstring>

#include "base/testing/log_capture.hpp"
#include "http/zip/zip_reader.hpp"
#include "http/zip_handler.hpp"

namespace fs = std::filesystem;
using namespace ostrivel::http;

namespace {

// The process id keeps test processes running side by side apart, and the static counter keeps
// folders within one process apart.
struct TempDir {
  TempDir() {
    static int n = 0;
    path = fs::temp_directory_path() / ("ostrivel-zip-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Replaces an existing file. The stream is a temporary, so it is flushed and closed before the
// function returns and the data can be read at once.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// zip -r <archive> <entries...> run in `dir` with the given method flag ("-0", "-Z deflate", "-Z bzip2").
void make_zip(const fs::path& dir, const std::string& archive, const std::string& method, const std::string& entries) {
  // The change of folder makes entry names relative to `dir`, so `archive` has to be an absolute
  // path. `method` and `entries` stay unquoted because the shell must split them: "admin x.js" is
  // two entries.
  std::string cmd = "cd '" + dir.string() + "' && zip -q -r " + method + " '" + archive + "' " + entries;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Low byte first, as ZIP stores its numbers: le32 of 0x04034b50 writes 50 4b 03 04, which starts
// with "PK".
void le16(std::string& o, unsigned v) { o.push_back(char(v & 0xFF)), o.push_back(char(v >> 8 & 0xFF)); }
void le32(std::string& o, unsigned long v) { le16(o, v & 0xFFFF), le16(o, v >> 16 & 0xFFFF); }

// A one-entry archive built by hand: `comp` stored as the data of `method`, with the sizes as declared.
std::string one_entry(const std::string& name, unsigned method, const std::string& comp, unsigned long crc,
                      unsigned long declared, unsigned long comp_size) {
  std::string out;
  // Local header: signature, version needed, flags, method, then time and date as one zero field.
  // The sizes written next are the caller's claims and need not match `comp`.
  le32(out, 0x04034b50); le16(out, 63); le16(out, 0); le16(out, method); le32(out, 0);
  le32(out, crc); le32(out, comp_size); le32(out, declared); le16(out, name.size()); le16(out, 0);
  out += name;
  out += comp;
  const auto cd_off = out.size();
  // The central directory repeats the method, checksum and sizes of the local header, so a false
  // size is the same in both places.
  le32(out, 0x02014b50); le16(out, 63); le16(out, 63); le16(out, 0); le16(out, method); le32(out, 0);
  le32(out, crc); le32(out, comp_size); le32(out, declared); le16(out, name.size());
  // The last zero is the offset of the local header, right only because the single entry starts at
  // byte 0.
  le16(out, 0); le16(out, 0); le16(out, 0); le16(out, 0); le32(out, 0); le32(out, 0);
  out += name;
  const auto cd_size = out.size() - cd_off;
  // End record: one entry on this disk and one in total, then the size and offset of the central
  // directory and an empty comment.
  le32(out, 0x06054b50); le16(out, 0); le16(out, 0); le16(out, 1); le16(out, 1);
  le32(out, cd_size); le32(out, cd_off); le16(out, 0);
  return out;
}

unsigned long crc_of(const std::string& data) {
  return crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
}

std::string zstd_bytes(const std::string& data) {
  // The bound is the worst case for this input, so one call suffices; the buffer is then cut to
  // the size returned.
  std::string comp(ZSTD_compressBound(data.size()), '\0');
  comp.resize(ZSTD_compress(comp.data(), comp.size(), data.data(), data.size(), 3));
  return comp;
}

// Raw deflate, as ZIP stores it.
std::string deflate_bytes(const std::string& data) {
  z_stream zs{};
  // Negative window bits leave out the zlib header and trailer, which a ZIP entry does not have.
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets a single deflate() call with Z_FINISH complete the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string bzip2_bytes(const std::string& data) {
  // bzip2 can make data grow: the room is the input plus 1% and 600 bytes. `len` goes in as the
  // capacity and comes back as the length written.
  std::string out(data.size() + data.size() / 100 + 600, '\0');
  auto len = static_cast<unsigned int>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()), static_cast<unsigned int>(data.size()),
                           9, 0, 0);
  out.resize(len);
  return out;
}

// A one-entry archive compressed with zstd (method 93).
std::string zstd_archive(const std::string& name, const std::string& data, bool corrupt_crc = false) {
  const std::string comp = zstd_bytes(data);
  // Flipping the lowest bit guarantees a wrong checksum while data and sizes stay right, so
  // nothing but the CRC check can fail.
  return one_entry(name, 93, comp, crc_of(data) ^ (corrupt_crc ? 1 : 0), data.size(), comp.size());
}

// Gives 64,890 bytes: 29 fixed characters on each of 2000 lines plus 6,890 digits.
std::string big_text() {
  std::string s;
  for (int i = 0; i < 2000; ++i) s += "line " + std::to_string(i) + " of a compressible file\n";
  return s;
}

}  // namespace

TEST(ZipReader, MethodsMadeByZip) {
  TempDir t;
  const std::string text = big_text();
  write_file(t.path / "src/admin/app.js", text);
  write_file(t.path / "src/admin/empty.txt", "");
  for (const char* method : {"-0", "-Z deflate", "-Z bzip2"}) {
    // Builds a name per method from its second and last characters: a00.zip, aZe.zip and aZ2.zip.
    // They must differ, since zip adds to an archive that already exists.
    const fs::path archive = t.path / (std::string("a") + method[1] + method[std::strlen(method) - 1] + ".zip");
    make_zip(t.path / "src", archive.string(), method, "admin");
    auto a = zip::ZipArchive::open_path(archive.string());
    ASSERT_TRUE(a.ok()) << a.error();
    auto e = (*a)->find("admin/app.js");
    ASSERT_TRUE(e.ok()) << method;
    auto data = (*a)->read(**e);
    ASSERT_TRUE(data.ok()) << data.error();
    EXPECT_EQ(*data, text) << method;
    auto empty = (*a)->find("admin/empty.txt");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ((*a)->read(**empty).value(), "");
    // Entry names are matched with their case.
    EXPECT_FALSE((*a)->find("admin/APP.js").ok());
  }
}

TEST(ZipReader, ZstdEntryAndCrcCheck) {
  TempDir t;
  const std::string text = big_text();
  write_file(t.path / "z.zip", zstd_archive("admin/index.html", text));
  auto a = zip::ZipArchive::open_path((t.path / "z.zip").string());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ((*a)->size(), 1u);
  EXPECT_EQ((*a)->read(*(*a)->find("admin/index.html").value()).value(), text);

  write_file(t.path / "bad.zip", zstd_archive("x", text, true));
  auto b = zip::ZipArchive::open_path((t.path / "bad.zip").string());
  // Opening succeeds in spite of the wrong checksum, which comes to light when the entry is read.
  ASSERT_TRUE(b.ok());
  auto r = (*b)->read(*(*b)->find("x").value());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("CRC"), std::string::npos);

  write_file(t.path / "junk.zip", "this is not an archive at all, just some text");
  EXPECT_FALSE(zip::ZipArchive::open_path((t.path / "junk.zip").string()).ok());
}

TEST(ZipReader, DeclaredSizesAreNotTrusted) {
  const std::string text = big_text();
  // 4,194,304 equal bytes come close to the best deflate can do, about 1032 to 1, so this honest
  // entry must pass under the limit of 1100.
  const std::string zeros(4 << 20, '\0');
  // A null `error` marks the row that must read back whole.
  struct Case {
    const char* what;
    unsigned method;
    std::string comp;
    unsigned long declared;
    long comp_size_delta;  // added to the real compressed size in the headers
    const char* error;     // part of the error text
  };
  const Case cases[] = {
      // 11 bytes of deflate announcing 2 GiB: refused before anything is allocated.
      {"deflate bomb", 8, deflate_bytes("<html></html>"), 0x7fffffff, 0, "declares more than 1100 times"},
      {"deflate longer than declared", 8, deflate_bytes(text), text.size() - 10, 0, "larger than its declared size"},
      {"bzip2 longer than declared", 12, bzip2_bytes(text), text.size() - 1, 0, "larger than its declared size"},
      {"zstd longer than declared", 93, zstd_bytes(text), text.size() / 2, 0, "larger than its declared size"},
      {"deflate shorter than declared", 8, deflate_bytes(text), text.size() + 10, 0, "damaged deflate data"},
      {"zstd shorter than declared", 93, zstd_bytes(text), text.size() + 10, 0, "damaged zstd data"},
      {"compressed size past the end", 8, deflate_bytes(text), text.size(), 1 << 20, "cut short"},
      // Highly compressible data within the ratio still reads back whole.
      {"zeros", 8, deflate_bytes(zeros), zeros.size(), 0, nullptr},
  };
  TempDir t;
  for (const auto& c : cases) {
    const fs::path file = t.path / "case.zip";
    // Error rows carry the checksum of `text`, even the bomb, whose data is something else: it has
    // to be refused for its size before a checksum matters.
    const std::string& data = c.error ? text : zeros;
    write_file(file, one_entry("x", c.method, c.comp, crc_of(data), c.declared,
                               static_cast<unsigned long>(static_cast<long>(c.comp.size()) + c.comp_size_delta)));
    auto a = zip::ZipArchive::open_path(file.string());
    // Wrong sizes do not stop the archive from opening, not even one that runs past the end of the
    // file; read() has to report them.
    ASSERT_TRUE(a.ok()) << c.what << ": " << a.error();
    auto r = (*a)->read(*(*a)->find("x").value());
    if (!c.error) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(*r, zeros);
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
  }
}

namespace {
// Asks resolve() directly, so these tests need no event loop.
ostrivel::sdk::http::HttpResponse get(ZipHandler& h, const std::string& p) { return h.resolve(p); }
}  // namespace

TEST(ZipHandler, ServesIndexFilesAndSpaFallback) {
  TempDir t;
  write_file(t.path / "src/admin/index.html", "INDEX");
  write_file(t.path / "src/admin/js/app.js", "APP");
  write_file(t.path / "src/admin/docs/index.html", "DOCS");
  write_file(t.path / "src/admin/LOGO.PNG", "PNG");
  write_file(t.path / "src/admin/LICENSE", "MIT");
  write_file(t.path / "src/x.js", "TOP");
  // x.js goes in beside the admin folder, at the top of the archive, for the "/admin/x.js" row
  // below.
  make_zip(t.path / "src", (t.path / "admin.zip").string(), "-Z deflate", "admin x.js");
  ZipHandler h((t.path / "admin.zip").string(), "/admin");
  EXPECT_EQ(h.index_document(), "admin/index.html");

  struct Case {
    const char* path;
    int status;
    const char* body;
    const char* type;
  };
  // An exact entry wins, so "/LICENSE" is served although it has no extension. A path without a
  // match falls back to the index, unless it has a dot anywhere: "/docs-1.2/page" is a 404 though
  // its last part has none. "/docs" finds the index of its own folder first. "/LOGO.PNG" shows
  // that the type ignores the extension's case while the lookup does not. "/admin/x.js" is found
  // at the top of the archive, outside the handler's folder.
  const Case cases[] = {
      {"/", 200, "INDEX", "text/html; charset=utf-8"},
      {"/js/app.js", 200, "APP", "application/javascript; charset=utf-8"},
      {"/users/42", 200, "INDEX", "text/html; charset=utf-8"},
      {"/docs", 200, "DOCS", "text/html; charset=utf-8"},
      {"/missing.png", 404, "Not Found", "text/plain"},
      {"/docs-1.2/page", 404, "Not Found", "text/plain"},
      {"/LOGO.PNG", 200, "PNG", "image/png"},
      {"/logo.png", 404, "Not Found", "text/plain"},
      {"/LICENSE", 200, "MIT", "application/octet-stream"},
      {"/admin/x.js", 200, "TOP", "application/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto r = get(h, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body.view(), c.body) << c.path;
    EXPECT_EQ(*r.header("Content-Type"), c.type) << c.path;
    if (c.status == 200) { EXPECT_EQ(*r.header("Cache-Control"), "public, max-age=3600"); }
  }
}

TEST(ZipHandler, MissingThenCreatedThenReplaced) {
  TempDir t;
  const std::string archive = (t.path / "ui.zip").string();
  // Capture starts before the handler exists, so no line it logs is missed.
  ostrivel::testing::LogCapture cap;
  ZipHandler h(archive, "/demo/live-room");
  // The index name comes from the root path alone; there is no archive yet.
  EXPECT_EQ(h.index_document(), "demo/live-room/index.html");
  auto missing = get(h, "/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(*missing.header("Content-Type"), "text/html; charset=utf-8");
  // The page names the archive it waits for and the pages it would serve.
  EXPECT_NE(missing.body.view().find("<code>" + archive + "</code>"), std::string_view::npos);
  EXPECT_NE(missing.body.view().find("<code>/demo/live-room/</code>"), std::string_view::npos);
  EXPECT_TRUE(cap.contains("ZIP file not found: " + archive));
  // Every request looks again; the warning is written once while the file stays missing.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(get(h, "/x").status, 404);
  EXPECT_EQ(cap.count("ZIP file not found: "), 1u);

  write_file(t.path / "v1/demo/live-room/index.html", "ONE");
  make_zip(t.path / "v1", archive, "-0", "demo");
  EXPECT_EQ(get(h, "/").body.view(), "ONE");
  // zip -r stores folders as entries too: demo/, demo/live-room/ and the page make three.
  EXPECT_EQ(cap.count("Loaded ZIP archive: " + archive + " (3 files)"), 1u);
  EXPECT_EQ(get(h, "/").body.view(), "ONE");
  EXPECT_EQ(cap.count("Loaded ZIP archive: "), 1u);  // unchanged file: not re-read

  // A damaged replacement keeps the old contents in service.
  write_file(archive, "broken");
  // A time clearly in the future makes the change visible even if both writes fall within one tick
  // of the file system's clock.
  fs::last_write_time(archive, fs::file_time_type::clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(get(h, "/").body.view(), "ONE");
  EXPECT_TRUE(cap.contains("Failed to open ZIP archive: "));

  // The damaged file has to go first, as zip would try to update it and fail. No request is made
  // in between, so the handler never sees the gap.
  fs::remove(archive);
  write_file(t.path / "v2/demo/live-room/index.html", "TWO");
  make_zip(t.path / "v2", archive, "-Z bzip2", "demo");
  // Later than the 5 seconds given to the damaged file, so this one counts as new again.
  fs::last_write_time(archive, fs::file_time_type::clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(get(h, "/").body.view(), "TWO");
}

TEST(ZipHandler, HandleRunsOnBlockingPool) {
  TempDir t;
  write_file(t.path / "src/admin/index.html", "INDEX");
  make_zip(t.path / "src", (t.path / "admin.zip").string(), "-0", "admin");
  auto h = std::make_shared<ZipHandler>((t.path / "admin.zip").string(), "/admin");
  boost::asio::io_context ioc;
  std::optional<ostrivel::sdk::http::HttpResponse> got;
  ostrivel::sdk::http::HttpRequest req;
  // A POST gets the page as well: the handler does not go by the method.
  req.method = "POST";
  req.path = "/";
  boost::asio::co_spawn(
      ioc, [h, req, &got]() -> boost::asio::awaitable<void> { got = co_await h->handle(req); },
      boost::asio::detached);
  // Returns once the coroutine has finished, so `got`, captured by reference, outlives its use.
  // Had the coroutine thrown, detached would drop the exception and `got` would stay empty, which
  // the next check catches.
  ioc.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body.view(), "INDEX");
}
