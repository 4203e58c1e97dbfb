/*
 * Finds the central directory from the end of the file, indexes its records by name, and later
 * unpacks single entries on demand. open builds the archive and runs load_directory, find checks
 * that an entry can be decoded, and read loads the compressed bytes and hands them to the decoder
 * for the entry's method. The three decoders share Output, which ties the memory used to the bytes
 * produced. All file access goes through one FILE and its position, so reads of the same archive
 * must not overlap.
 */
#include "http/zip/zip_reader.hpp"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <vector>

namespace ostrivel::http::zip {

namespace {

constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;

// ZIP numbers are little-endian and may start at odd offsets, so they are put together byte by
// byte: 50 4b 05 06 reads as 0x06054b50, whatever the byte order of the host.
std::uint16_t u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
std::uint64_t u64(const unsigned char* p) { return u32(p) | static_cast<std::uint64_t>(u32(p + 4)) << 32; }

// Moves the shared file position; a short read counts as failure, so callers never see a partly
// filled buffer.
bool read_at(std::FILE* f, std::uint64_t off, void* buf, std::size_t n) {
  if (fseeko(f, static_cast<off_t>(off), SEEK_SET) != 0) return false;
  return std::fread(buf, 1, n, f) == n;
}

// Output of a decoder, grown in pieces as it really produces bytes (doubling from 64 KiB, never past
// the declared size) instead of allocated at the declared size up front. One spare byte past the
// declared size shows an entry that would produce more than it declared.
class Output {
 public:
  explicit Output(std::uint64_t declared) : declared_(declared) {}
  // Room for the next piece of output.
  std::pair<char*, std::size_t> room() {
    // With 100000 bytes declared, successive full pieces are 65536, then 34464, then 1. That last
    // spare byte gives the decoder space to reach its end marker, or to reveal that it has more to
    // write.
    const std::size_t have = out_.size();
    std::size_t step = 1;
    if (have < declared_) step = static_cast<std::size_t>(std::min<std::uint64_t>(declared_ - have, std::max(have, kPiece)));
    out_.resize(have + step);
    return {out_.data() + have, step};
  }
  // What the decoder wrote of the room; false once it went past the declared size.
  bool commit(std::size_t unused) {
    // Every room() must be followed by one commit() with the unused part of that piece; otherwise
    // the unwritten bytes would count as output.
    out_.resize(out_.size() - unused);
    return out_.size() <= declared_;
  }
  bool complete() const { return out_.size() == declared_; }
  std::string take() { return std::move(out_); }

 private:
  static constexpr std::size_t kPiece = 64 * 1024;
  std::uint64_t declared_;
  std::string out_;
};

const std::string kLarger = "larger than its declared size";

// Decodes the whole of in and succeeds only if the stream ends at exactly the expected size. Input
// that stops early makes inflate report something other than Z_OK once it can no longer advance,
// which ends the loop.
Result<std::string, std::string> inflate_raw(const std::string& in, std::uint64_t expected) {
  z_stream zs{};
  // Negative window bits select raw deflate: ZIP entries carry no zlib header or trailer.
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return Err{std::string("inflate init failed")};
  // Frees the decoder's state on each of the returns below.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  Output out(expected);
  for (;;) {
    auto [p, n] = out.room();
    zs.next_out = reinterpret_cast<Bytef*>(p);
    zs.avail_out = static_cast<uInt>(n);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Checked before the return code, so an entry that overruns is reported as too large even if
    // its stream ends in the same call.
    if (!out.commit(zs.avail_out)) return Err{kLarger};
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK) return Err{std::string("damaged deflate data")};
  }
  if (!out.complete()) return Err{std::string("damaged deflate data")};
  return out.take();
}

// Same loop as inflate_raw, except that bzip2 can keep returning BZ_OK on exhausted input, so the
// loop has to watch for progress itself.
Result<std::string, std::string> bunzip(const std::string& in, std::uint64_t expected) {
  bz_stream bs{};
  if (BZ2_bzDecompressInit(&bs, 0, 0) != BZ_OK) return Err{std::string("bzip2 init failed")};
  std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard(&bs, BZ2_bzDecompressEnd);
  bs.next_in = const_cast<char*>(in.data());
  bs.avail_in = static_cast<unsigned int>(in.size());
  Output out(expected);
  for (;;) {
    auto [p, n] = out.room();
    bs.next_out = p;
    bs.avail_out = static_cast<unsigned int>(n);
    const unsigned int in_before = bs.avail_in;
    const int rc = BZ2_bzDecompress(&bs);
    if (!out.commit(bs.avail_out)) return Err{kLarger};
    if (rc == BZ_STREAM_END) break;
    // Without progress the input ended before the stream did.
    if (rc != BZ_OK || (bs.avail_out == n && bs.avail_in == in_before)) return Err{std::string("damaged bzip2 data")};
  }
  if (!out.complete()) return Err{std::string("damaged bzip2 data")};
  return out.take();
}

Result<std::string, std::string> unzstd(const std::string& in, std::uint64_t expected) {
  std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return Err{std::string("zstd init failed")};
  // The decoder's window is memory too: refuse frames asking for more than 16 MiB of it.
  ZSTD_DCtx_setParameter(ctx.get(), ZSTD_d_windowLogMax, 24);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  Output out(expected);
  for (;;) {
    auto [p, n] = out.room();
    ZSTD_outBuffer dst{p, n, 0};
    const std::size_t in_before = src.pos;
    const std::size_t rc = ZSTD_decompressStream(ctx.get(), &dst, &src);
    if (!out.commit(n - dst.pos)) return Err{kLarger};
    if (ZSTD_isError(rc)) return Err{std::string("damaged zstd data")};
    // Zero means that a frame is complete and flushed. If input remains, the loop goes on and
    // decodes it as a further frame into the same output.
    if (rc == 0 && src.pos == src.size) break;
    if (dst.pos == 0 && src.pos == in_before) return Err{std::string("damaged zstd data")};
  }
  if (!out.complete()) return Err{std::string("damaged zstd data")};
  return out.take();
}

}  // namespace

ZipArchive::~ZipArchive() {
  if (file_) std::fclose(file_);
}

// The archive owns the file before the directory is read, so a failed load closes it too and the
// caller must not.
Result<std::unique_ptr<ZipArchive>, std::string> ZipArchive::open(std::FILE* file) {
  std::unique_ptr<ZipArchive> a(new ZipArchive(file));
  auto r = a->load_directory();
  if (!r) return Err{r.error()};
  return a;
}

Result<std::unique_ptr<ZipArchive>, std::string> ZipArchive::open_path(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return Err{"cannot open " + path};
  return open(f);
}

// Fills size_ and entries_. It locates the end record, takes the 64-bit values where the short
// ones overflowed, checks the directory's range against the file and then walks its records.
Result<void, std::string> ZipArchive::load_directory() {
  if (fseeko(file_, 0, SEEK_END) != 0) return Err{std::string("cannot seek")};
  const off_t size = ftello(file_);
  if (size < 22) return Err{std::string("not a zip archive (too short)")};
  // The end record is 22 bytes plus a comment of at most 65535, so it must start within this tail.
  const std::size_t tail = static_cast<std::size_t>(std::min<off_t>(size, 22 + 65535));
  std::vector<unsigned char> buf(tail);
  const std::uint64_t tail_off = static_cast<std::uint64_t>(size) - tail;
  if (!read_at(file_, tail_off, buf.data(), tail)) return Err{std::string("read error")};
  std::size_t eocd = std::string::npos;
  // Searches backwards, so the signature nearest the end wins. In a 100-byte tail the first
  // position tried is 78, the last one with 22 bytes left for the fixed fields.
  for (std::size_t i = tail - 22 + 1; i-- > 0;) {
    if (u32(&buf[i]) == kEocdSig) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return Err{std::string("end of central directory not found")};
  std::uint64_t count = u16(&buf[eocd + 10]);
  std::uint64_t cd_size = u32(&buf[eocd + 12]);
  std::uint64_t cd_off = u32(&buf[eocd + 16]);
  const std::uint64_t eocd_abs = tail_off + eocd;
  // All ones in a field means that the real value is in the ZIP64 record. Its locator takes the 20
  // bytes just before the end record; if there is none, the short values are used as read.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_off == 0xFFFFFFFF) && eocd_abs >= 20) {
    unsigned char loc[20];
    if (read_at(file_, eocd_abs - 20, loc, 20) && u32(loc) == kZip64LocatorSig) {
      unsigned char z[56];
      const std::uint64_t z_off = u64(loc + 8);
      if (!read_at(file_, z_off, z, 56) || u32(z) != kZip64EocdSig)
        return Err{std::string("bad zip64 end of central directory")};
      count = u64(z + 32);
      cd_size = u64(z + 40);
      cd_off = u64(z + 48);
    }
  }
  size_ = static_cast<std::uint64_t>(size);
  // Subtracting instead of adding avoids overflow: in a file of 1000 bytes, offset 900 with size
  // 200 fails because 200 is more than 100. It also keeps the buffer below no larger than the
  // file.
  if (cd_off > size_ || cd_size > size_ - cd_off) return Err{std::string("central directory out of range")};
  std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
  if (cd_size && !read_at(file_, cd_off, cd.data(), cd.size())) return Err{std::string("read error")};
  std::size_t p = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    // count comes from the file, so each record must prove that it fits; too large a count ends
    // here rather than past the buffer.
    if (p + 46 > cd.size() || u32(&cd[p]) != kCentralSig) return Err{std::string("damaged central directory")};
    ZipEntry e;
    e.flags = u16(&cd[p + 8]);
    e.method = u16(&cd[p + 10]);
    e.crc32 = u32(&cd[p + 16]);
    e.compressed_size = u32(&cd[p + 20]);
    e.uncompressed_size = u32(&cd[p + 24]);
    const std::size_t name_len = u16(&cd[p + 28]);
    const std::size_t extra_len = u16(&cd[p + 30]);
    const std::size_t comment_len = u16(&cd[p + 32]);
    e.local_header_offset = u32(&cd[p + 42]);
    if (p + 46 + name_len + extra_len + comment_len > cd.size()) return Err{std::string("damaged central directory")};
    e.name.assign(reinterpret_cast<const char*>(&cd[p + 46]), name_len);
    // ZIP64 extra field: the 64-bit values present for the fields that read all ones.
    std::size_t x = p + 46 + name_len;
    const std::size_t xend = x + extra_len;
    while (x + 4 <= xend) {
      const std::uint16_t id = u16(&cd[x]);
      const std::uint16_t len = u16(&cd[x + 2]);
      // An extra field running past its area ends the scan, but the entry is kept with the values
      // found so far.
      if (x + 4 + len > xend) break;
      if (id == 0x0001) {
        std::size_t q = x + 4;
        const std::size_t qend = q + len;
        // The order of these three lines is fixed by the format, and a value is present only for a
        // field that reads all ones. If only the offset does, the first 8 bytes are the offset, so
        // q must advance only when a value is taken.
        if (e.uncompressed_size == 0xFFFFFFFF && q + 8 <= qend) e.uncompressed_size = u64(&cd[q]), q += 8;
        if (e.compressed_size == 0xFFFFFFFF && q + 8 <= qend) e.compressed_size = u64(&cd[q]), q += 8;
        if (e.local_header_offset == 0xFFFFFFFF && q + 8 <= qend) e.local_header_offset = u64(&cd[q]), q += 8;
      }
      x += 4 + len;
    }
    p += 46 + name_len + extra_len + comment_len;
    // Of records with the same name the last one wins, so size() can be lower than the archive's
    // own count.
    entries_.insert_or_assign(e.name, std::move(e));
  }
  return {};
}

// The pointer leads into entries_, which does not change after opening, so it is valid as long as
// the archive is. The methods accepted here must match the cases in read.
Result<const ZipEntry*, std::string> ZipArchive::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  if (it == entries_.end()) return Err{"no entry " + std::string(name)};
  const ZipEntry& e = it->second;
  if (e.flags & 1) return Err{"entry " + e.name + " is encrypted"};
  if (e.method != 0 && e.method != 8 && e.method != 12 && e.method != 93)
    return Err{"entry " + e.name + " uses unsupported compression method " + std::to_string(e.method)};
  return &e;
}

Result<std::string, std::string> ZipArchive::read(const ZipEntry& e) {
  // Comes before the ratio test so that its multiplication cannot overflow, and keeps both sizes
  // within the 32-bit counters of zlib and bzip2. For the ratio, 100 compressed bytes may declare
  // up to 100 * 1100 + 4096 = 114096.
  if (e.uncompressed_size > kMaxEntrySize || e.compressed_size > kMaxEntrySize)
    return Err{"entry " + e.name + " is too large"};
  // No real file expands past what deflate can reach (about 1032 to 1); an archive that
  // declares more is built to make the reader allocate.
  if (e.uncompressed_size > e.compressed_size * kMaxRatio + kRatioSlack)
    return Err{"entry " + e.name + " declares more than " + std::to_string(kMaxRatio) +
               " times its compressed size"};
  unsigned char lh[30];
  if (e.local_header_offset > size_ || !read_at(file_, e.local_header_offset, lh, 30) || u32(lh) != kLocalSig)
    return Err{"bad local header for " + e.name};
  // The name and extra lengths are taken from the local header, as they may differ from those in
  // the central directory. The sizes still come from the directory entry.
  const std::uint64_t data_off = e.local_header_offset + 30 + u16(lh + 26) + u16(lh + 28);
  if (data_off > size_ || e.compressed_size > size_ - data_off) return Err{"entry " + e.name + " is cut short"};
  std::string raw(static_cast<std::size_t>(e.compressed_size), '\0');
  if (!raw.empty() && !read_at(file_, data_off, raw.data(), raw.size())) return Err{"read error in " + e.name};
  Result<std::string, std::string> out = std::string();
  switch (e.method) {
    case 0:
      // Stored data does not pass through Output, so its size is compared here.
      if (raw.size() != e.uncompressed_size) return Err{"size mismatch in " + e.name};
      out = std::move(raw);
      break;
    case 8: out = inflate_raw(raw, e.uncompressed_size); break;
    case 12: out = bunzip(raw, e.uncompressed_size); break;
    case 93: out = unzstd(raw, e.uncompressed_size); break;
    default: return Err{"unsupported compression method"};
  }
  if (!out) return Err{"entry " + e.name + ": " + out.error()};
  // Taken over the uncompressed bytes, it catches damage that still decodes to the right length.
  const auto crc = static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(out->data()), static_cast<uInt>(out->size())));
  if (crc != e.crc32) return Err{"CRC-32 mismatch in " + e.name};
  return out;
}

}  // namespace ostrivel::http::zip
