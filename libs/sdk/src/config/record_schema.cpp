/*
 * Derives configuration field types from the shapes that describe HTTP bodies. member_type and
 * record_type call each other to follow nested records, so a shape must not contain itself, or the
 * recursion would not end.
 */
#include "sdk/config/record_schema.hpp"

#include <limits>

namespace ostrivel::sdk::config {
namespace {

using http::FieldKind;

FieldType whole(double max) {
  FieldType t = FieldType::integer();
  t.min = 0;
  t.max = max;
  return t;
}

}  // namespace

FieldType member_type(const http::FieldShape& m) {
  FieldType t;
  switch (m.kind) {
    case FieldKind::String: return FieldType::string();
    case FieldKind::Bool: return FieldType::boolean();
    case FieldKind::U8: t = whole(0xFF); break;
    case FieldKind::U16: t = whole(0xFFFF); break;
    case FieldKind::U32: t = whole(4294967295.0); break;
    // As a double this literal rounds to 2^64; the schema writer turns it back into 2^64-1.
    case FieldKind::U64: t = whole(18446744073709551615.0); break;
    case FieldKind::I64:
    case FieldKind::ClockMillis: return FieldType::integer();
    case FieldKind::F32:
    case FieldKind::F64: return FieldType{FieldType::Kind::Number};
    case FieldKind::Object:
    case FieldKind::Any: return FieldType{FieldType::Kind::Object};
    case FieldKind::StringMap:
      t = FieldType{FieldType::Kind::Map};
      t.item.push_back(FieldType::string());
      return t;
    case FieldKind::Record: return m.shape ? record_type(*m.shape) : FieldType{FieldType::Kind::Object};
    case FieldKind::RecordList:
      t = FieldType{FieldType::Kind::Array};
      if (m.shape) t.item.push_back(record_type(*m.shape));
      return t;
    case FieldKind::RecordMap:
      t = FieldType{FieldType::Kind::Map};
      if (m.shape) t.item.push_back(record_type(*m.shape));
      return t;
  }
  // The unsigned kinds alone get here, the others having returned. A declared maximum replaces the
  // width's own: a U16 with maximum 1000 ranges from 0 to 1000, not 65535.
  if (m.max) t.max = static_cast<double>(*m.max);
  return t;
}

FieldType record_type(const http::BodyShape& shape) {
  FieldType t{FieldType::Kind::Object};
  for (const auto& m : shape.fields) {
    // Members of free form are left out of a record's fields; the Any case in member_type serves
    // direct calls.
    if (m.kind == FieldKind::Any) continue;
    ConfigFieldSchema f;
    f.name = std::string(m.name);
    f.label = std::string(m.name);
    f.type = member_type(m);
    f.required = m.required;
    t.fields.push_back(std::move(f));
  }
  return t;
}

}  // namespace ostrivel::sdk::config
