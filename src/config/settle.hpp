#pragma once
// A section whose reader refuses one value is not thrown away whole: that value takes its default
// and every other field stays as written. Falling back to the defaults of the whole section would
// move a listener the operator put on loopback to every interface because of a typo elsewhere.
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/value.hpp"

namespace ostrivel::config {

// The reader of a section: its complaint, or none when it takes the value.
using SectionReader = std::function<std::optional<std::string>(const yaml::Value&)>;

struct SettledField {
  std::vector<std::string> path;  // the keys down to what was reset
  std::string error;              // the reader's complaint that it answered
  yaml::Value written;            // what the section held there
  // The default now there; none when the key was left out (the reader's own default holds, or a
  // user-named entry is gone).
  std::optional<yaml::Value> in_force;
  std::string path_text() const;  // keys joined by '.'
};

struct Settled {
  yaml::Value value;
  std::vector<SettledField> fields;  // in the order they were reset
  // Whether the reader takes `value`. False when no reset of a single value makes it: what is left
  // is the reader's to refuse as it always did.
  bool reads = false;
  // When it does not read: the values the reader still refuses that are never reset (a listen
  // address, a kept key, a secret without a default), keys joined by '.'. The section's owner must
  // not fall back to defaults of its own then, or a listener would move.
  std::vector<std::string> held;
  // When it does not read: the names the reader's last complaint quotes (`chunk_size`), never the
  // value written, which may be a secret.
  std::vector<std::string> complaint_names;
};

struct SettleOptions {
  // Keys never reset: a default there would undo what the operator asked. Paths joined by '.'.
  // A secret (a key, a password, a passphrase) whose default is none is never reset either: a
  // passphrase that does not read is no encryption, not the default's none. Nor is a listen
  // address (`listen_addr`, `listen_addr_tls` in any spelling), or a mapping that holds one: its
  // default would open a listener on an address the file does not name.
  std::set<std::string> kept;
  // Reads of the section at most, and values visited in all (reads times the section's values):
  // a section of thousands of entries that fails costs a bounded amount of work once.
  std::size_t max_reads = 16384;
  std::size_t max_work = 4'000'000;
};

// Resets, one at a time, the values the reader refuses to those of `defaults` at the same place
// (or leaves the key out where the defaults have nothing), until the reader takes the section.
// A value is found by what the reader says: the field its complaint names is tried first, else
// the value whose reset lets the reader through or moves its complaint on to another field.
Settled settle_fields(yaml::Value section, const yaml::Value& defaults, const SectionReader& read,
                      const SettleOptions& options = {});

// Whether the mapping holds a listen address (`listen_addr`, `ListenAddr`, `listen_addr_tls`) at
// any depth.
bool holds_listen_address(const yaml::Value& v);

// The WARN for one reset value of `section`: it names the field and the default in force, never
// the value written (which may be a secret). `whose` names the layer the value came from ("the
// file's"), when known.
std::string settled_field_text(std::string_view section, const SettledField& field, std::string_view whose = {});

}  // namespace ostrivel::config
