// ZIP archives of the web interfaces: the directory, then every entry read whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "http/zip/zip_reader.hpp"

using ostrivel::http::zip::ZipArchive;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  auto archive = ZipArchive::open(f);
  if (!archive) return 0;
  for (const auto& name : (*archive)->names()) {
    auto entry = (*archive)->find(name);
    if (entry) (void)(*archive)->read(**entry);
  }
  return 0;
}
