#pragma once
// A reader of ZIP archives (with ZIP64): the central directory is read once into an index by name;
// entries are read whole (stored, deflate, bzip2, zstd) with their CRC-32 checked, decompressed in
// pieces so that memory follows what an entry really holds, not what it declares.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace ostrivel::http::zip {

struct ZipEntry {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

class ZipArchive {
 public:
  // Takes over the open file (closed with the archive).
  static Result<std::unique_ptr<ZipArchive>, std::string> open(std::FILE* file);
  static Result<std::unique_ptr<ZipArchive>, std::string> open_path(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  std::size_t size() const { return entries_.size(); }
  // Every entry's name, in no particular order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
  }
  // The entry of exactly this name; fails when missing, encrypted or compressed by another method.
  Result<const ZipEntry*, std::string> find(std::string_view name) const;
  // The whole uncompressed contents (not thread-safe: moves the file position).
  Result<std::string, std::string> read(const ZipEntry& entry);
  // Upper bound for one entry's uncompressed size (guards against archives announcing huge sizes).
  static constexpr std::uint64_t kMaxEntrySize = 1ull << 31;
  // Largest uncompressed size accepted per compressed byte (plus a little for tiny entries).
  static constexpr std::uint64_t kMaxRatio = 1100;
  static constexpr std::uint64_t kRatioSlack = 4096;

 private:
  explicit ZipArchive(std::FILE* f) : file_(f) {}
  Result<void, std::string> load_directory();
  std::FILE* file_;
  std::uint64_t size_ = 0;
  std::unordered_map<std::string, ZipEntry> entries_;
};

}  // namespace ostrivel::http::zip
