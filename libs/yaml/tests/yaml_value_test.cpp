#include <gtest/gtest.h>

#include <cmath>

#include "yaml/json.hpp"
#include "yaml/merge.hpp"
#include "yaml/value.hpp"

#include <nlohmann/json.hpp>

namespace ostrivel::yaml {
namespace {

Value P(std::string_view text) {
  auto r = parse(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : Value();
}

TEST(YamlValue, CoreSchemaScalars) {
  struct Case {
    const char* text;
    Value expected;
  } cases[] = {
      {"v: ~", Value::null()},
      {"v: null", Value::null()},
      {"v:", Value::null()},
      {"v: true", Value::boolean(true)},
      {"v: False", Value::boolean(false)},
      {"v: yes", Value::string("yes")},
      {"v: off", Value::string("off")},
      {"v: 5", Value::uinteger(5)},
      {"v: -1", Value::integer(-1)},
      {"v: +7", Value::uinteger(7)},
      {"v: 0x1f", Value::uinteger(31)},
      {"v: 0o17", Value::uinteger(15)},
      {"v: 08", Value::uinteger(8)},
      {"v: 18446744073709551615", Value::uinteger(18446744073709551615ull)},
      {"v: 1.5", Value::real(1.5)},
      {"v: 1e3", Value::real(1000.0)},
      {"v: .5", Value::real(0.5)},
      {"v: '5'", Value::string("5")},
      {"v: \"true\"", Value::string("true")},
      {"v: !!str 5", Value::string("5")},
      {"v: !path /tmp", Value::tagged("!path", Value::string("/tmp"))},
      {"v: 1.2.3.4", Value::string("1.2.3.4")},
  };
  for (const auto& c : cases) {
    Value v = P(c.text);
    ASSERT_TRUE(v.is_mapping()) << c.text;
    EXPECT_EQ(*v.find("v"), c.expected) << c.text;
  }
  Value inf = *P("v: .inf").find("v");
  EXPECT_TRUE(inf.is_float() && std::isinf(inf.as_float()));
}

TEST(YamlValue, MappingsKeepDocumentOrder) {
  Value v = P("b: 1\na: 2\nc: {z: 1, y: 2}\n");
  ASSERT_EQ(v.entries().size(), 3u);
  EXPECT_EQ(v.entries()[0].key.as_string(), "b");
  EXPECT_EQ(v.entries()[1].key.as_string(), "a");
  EXPECT_EQ(v.find("c")->entries()[0].key.as_string(), "z");
}

TEST(YamlValue, RefusedDocuments) {
  const char* bad[] = {
      "a: 1\na: 2\n",
      "top:\n  x: 1\n  x: 2\n",
      "a: 1\n---\nb: 2\n",
      "a: [1, 2\n",
      "a: *nothing\n",
      "1: x\n0x1: y\n",
      "~: x\nnull: y\n",
      "[a]: 1\n[a]: 2\n",
  };
  for (auto text : bad) EXPECT_FALSE(parse(text).ok()) << text;
  auto dup = parse("a: 1\na: 2\n");
  EXPECT_NE(dup.error().message.find("duplicate entry with key \"a\""), std::string::npos);
  // The same key in different mappings is fine.
  EXPECT_TRUE(parse("x: {a: 1}\ny: {a: 2}\n").ok());
  EXPECT_TRUE(parse("").ok());
  EXPECT_TRUE(parse("").value().is_null());
}

TEST(YamlValue, AliasesCopyTheAnchoredValue) {
  Value v = P("base: &b {x: 1}\nother: *b\n");
  EXPECT_EQ(*v.find("other"), *v.find("base"));
}

TEST(YamlValue, HostileDocumentsAreBounded) {
  // Ten levels of ten aliases each would expand to 10^10 values.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += (k ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {bomb, "the document holds more than 100000 values once aliases are expanded at line 5"},
      {std::string(12000, '[') + std::string(12000, ']'), "nesting deeper than 128 levels at line 1 column 129"},
      {"a: " + std::string(200, '{') + std::string(200, '}'), "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  // Just inside both bounds.
  EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')).ok());
  std::string many = "a: &a [";
  for (int k = 0; k < 999; ++k) many += "x, ";
  many += "x]\nb: [";
  for (int k = 0; k < 96; ++k) many += "*a, ";
  many += "*a]\n";
  auto big = parse(many);
  ASSERT_TRUE(big.ok()) << big.error().message;
  EXPECT_EQ(big->find("b")->items().size(), 97u);
  // A large mapping is read without a scan per key, and duplicates are still found in it.
  std::string wide;
  for (int k = 0; k < 20000; ++k) wide += "k" + std::to_string(k) + ": " + std::to_string(k) + "\n";
  EXPECT_TRUE(parse(wide).ok());
  auto dup = parse(wide + "k77: again\n");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().message.find("duplicate entry with key \"k77\""), std::string::npos);
}

TEST(YamlValue, EmitReadsBack) {
  Value m = Value::mapping();
  m.set("s", Value::string("plain"));
  m.set("looks_bool", Value::string("true"));
  m.set("looks_int", Value::string("5"));
  m.set("empty", Value::string(""));
  m.set("null_text", Value::string("null"));
  m.set("neg", Value::integer(-3));
  m.set("big", Value::uinteger(18446744073709551615ull));
  m.set("f", Value::real(2.0));
  m.set("half", Value::real(0.5));
  m.set("list", Value::sequence({Value::string("a"), Value::uinteger(1)}));
  m.set("empty_map", Value::mapping());
  m.set("tagged", Value::tagged("!path", Value::string("/x")));
  m.set("multi", Value::string("line1\nline2"));
  m.set("n", Value::null());
  auto back = parse(emit(m));
  ASSERT_TRUE(back.ok()) << emit(m);
  EXPECT_EQ(back.value(), m) << emit(m);
}

TEST(YamlValue, SetReplacesInPlace) {
  Value m = Value::mapping();
  m.set("a", Value::uinteger(1));
  m.set("b", Value::uinteger(2));
  m.set("a", Value::uinteger(3));
  ASSERT_EQ(m.entries().size(), 2u);
  EXPECT_EQ(m.entries()[0].key.as_string(), "a");
  EXPECT_EQ(m.entries()[0].value, Value::uinteger(3));
}

TEST(YamlValue, ShortestFormat) {
  struct Case {
    double d;
    const char* text;
  } cases[] = {{3.0, "3"}, {0.5, "0.5"}, {1.5, "1.5"}, {1e21, "1000000000000000000000"}, {-2.25, "-2.25"},
               {0.1, "0.1"}, {NAN, "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}};
  for (const auto& c : cases) EXPECT_EQ(format_shortest(c.d), c.text);
}

TEST(YamlValue, DeepMerge) {
  Value base = P("a: {x: 1, y: 2}\nlist: [1, 2]\nkeep: 1\n");
  Value overlay = P("a: {y: 3, z: 4}\nlist: [9]\nnew: 5\n");
  EXPECT_EQ(deep_merge(base, overlay), P("a: {x: 1, y: 3, z: 4}\nlist: [9]\nkeep: 1\nnew: 5\n"));
  EXPECT_EQ(deep_merge(base, Value::null()), Value::null());
  EXPECT_EQ(deep_merge(Value::uinteger(1), overlay), overlay);
}

// A map the overlay states at a whole path replaces the base's: an entry it no longer holds is gone.
TEST(YamlValue, DeepMergeTakesWholeMapsWhole) {
  const Value base = P("onpub: {'^a.b$': {o: 1}, c: {o: 2}}\nroom: {private: {r1: p1}, keep: 1}\nx: 1\n");
  const std::vector<KeyPath> whole = {{"onpub"}, {"room", "private"}, {"a.b"}};
  struct Case {
    const char* overlay;
    const char* merged;
  } cases[] = {
      {"onpub: {c: {o: 3}}\n", "onpub: {c: {o: 3}}\nroom: {private: {r1: p1}, keep: 1}\nx: 1\n"},
      {"onpub: {}\n", "onpub: {}\nroom: {private: {r1: p1}, keep: 1}\nx: 1\n"},
      {"room: {private: {r2: p2}}\n", "onpub: {'^a.b$': {o: 1}, c: {o: 2}}\nroom: {private: {r2: p2}, keep: 1}\nx: 1\n"},
      // Not stated: kept as it is; other fields still merge key by key.
      {"x: 2\n", "onpub: {'^a.b$': {o: 1}, c: {o: 2}}\nroom: {private: {r1: p1}, keep: 1}\nx: 2\n"},
      {"room: {keep: 2}\n", "onpub: {'^a.b$': {o: 1}, c: {o: 2}}\nroom: {private: {r1: p1}, keep: 2}\nx: 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(deep_merge(base, P(c.overlay), whole), P(c.merged)) << c.overlay;
  EXPECT_EQ(deep_merge(base, P("onpub: {d: 1}\n"), {}),
            P("onpub: {'^a.b$': {o: 1}, c: {o: 2}, d: 1}\nroom: {private: {r1: p1}, keep: 1}\nx: 1\n"));
}

// What a merge keeps, whatever it looks keys up by: the base's order with the overlay's new keys
// after it in their own order, the overlay's value for every key both hold (a scalar, a list or a
// mapping over a mapping), nested mappings merged key by key, and keys of every kind told apart
// as Value's == tells them (1 and "1", -1 and 1, null and "null", true and "true").
TEST(YamlValue, DeepMergeKeepsOrderOverridesAndNesting) {
  struct Case {
    const char* base;
    const char* overlay;
    const char* merged;
  } cases[] = {
      {"a: 1\nb: 2\nc: 3\n", "c: 30\nd: 4\na: 10\ne: 5\n", "a: 10\nb: 2\nc: 30\nd: 4\ne: 5\n"},
      {"m: {x: {p: 1, q: 2}, y: 1}\n", "m: {x: {q: 20, r: 3}, z: 9}\n", "m: {x: {p: 1, q: 20, r: 3}, y: 1, z: 9}\n"},
      // Anything but a mapping over anything: the overlay's, whole.
      {"m: {x: 1}\nl: [1, 2]\ns: text\n", "m: [1]\nl: {x: 1}\ns: {t: 1}\n", "m: [1]\nl: {x: 1}\ns: {t: 1}\n"},
      {"m: {x: 1}\n", "m: ~\n", "m: ~\n"},
      {"m: ~\n", "m: {x: 1}\n", "m: {x: 1}\n"},
      {"1: int\n'1': text\n-1: neg\n~: none\n'null': word\ntrue: yes-bool\n'true': yes-text\n",
       "'1': T\n1: I\n'-1': negtext\n-1: N\n~: X\ntrue: B\n",
       "1: I\n'1': T\n-1: N\n~: X\n'null': word\ntrue: B\n'true': yes-text\n'-1': negtext\n"},
      // Keys with dots are keys, not paths.
      {"a.b: 1\na: {b: 2}\n", "a.b: 10\na: {c: 3}\n", "a.b: 10\na: {b: 2, c: 3}\n"},
      // Floats, tagged keys and lists as keys are compared as values.
      {"1.5: f\n!t k: tagged\n? [1, 2]\n: list\n", "1.5: g\n!t k: t2\n? [1, 2]\n: l2\nk: plain\n",
       "1.5: g\n!t k: t2\n? [1, 2]\n: l2\nk: plain\n"},
      {"{}\n", "b: 1\na: 2\n", "b: 1\na: 2\n"},
      {"b: 1\na: 2\n", "{}\n", "b: 1\na: 2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deep_merge(P(c.base), P(c.overlay)), P(c.merged)) << c.base << " <- " << c.overlay;
    EXPECT_EQ(deep_merge(P(c.base), P(c.overlay), {}), P(c.merged)) << c.base << " <- " << c.overlay;
  }
  // A mapping built in code may hold a key twice: the first entry takes the overlay, as find finds it;
  // an overlay key given twice merges into the entry its first one made.
  Value twice = Value::mapping();
  twice.push_back(Value::string("k"), P("{a: 1}"));
  twice.push_back(Value::string("k"), P("{b: 2}"));
  Value expected = Value::mapping();
  expected.push_back(Value::string("k"), P("{a: 1, c: 3}"));
  expected.push_back(Value::string("k"), P("{b: 2}"));
  EXPECT_EQ(deep_merge(twice, P("k: {c: 3}")), expected);
  Value overlay_twice = Value::mapping();
  overlay_twice.push_back(Value::string("n"), P("{a: 1}"));
  overlay_twice.push_back(Value::string("n"), P("{b: 2}"));
  EXPECT_EQ(deep_merge(P("x: 1"), overlay_twice), P("x: 1\nn: {a: 1, b: 2}\n"));
}

// A wide layer costs its size once: 200,000 keys over 200,000 (half of them the base's, in the
// reverse order) merge in one pass, each shared key overridden in place and the new ones after.
TEST(YamlValue, DeepMergeOfWideLayers) {
  constexpr std::size_t n = 200000;
  Value base = Value::mapping(), overlay = Value::mapping();
  const Value v1 = P("{v: 1}");
  base.entries().reserve(n);
  for (std::size_t i = 0; i < n; ++i) base.push_back(Value::string("k" + std::to_string(i)), Value::uinteger(i));
  for (std::size_t i = n + n / 2; i-- > n / 2;)
    overlay.push_back(Value::string("k" + std::to_string(i)), v1);
  const Value merged = deep_merge(base, overlay, {{"k7"}});
  ASSERT_EQ(merged.entries().size(), n + n / 2);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(merged.entries()[i].key, Value::string("k" + std::to_string(i)));
    ASSERT_EQ(merged.entries()[i].value, i < n / 2 ? Value::uinteger(i) : v1) << i;
  }
  // The new keys in the overlay's order.
  EXPECT_EQ(merged.entries()[n].key, Value::string("k" + std::to_string(n + n / 2 - 1)));
  EXPECT_EQ(merged.entries().back().key, Value::string("k" + std::to_string(n)));
}

TEST(YamlValue, JsonConversion) {
  auto j = to_json(P("a: 1\nb: [true, -2, 1.5, x]\nc: ~\n"));
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"a":1,"b":[true,-2,1.5,"x"],"c":null})");
  EXPECT_FALSE(to_json(P("a: !t 1\n")));
  EXPECT_FALSE(to_json(P("1: a\n")));
  EXPECT_EQ(from_json(nlohmann::json::parse(R"({"a":[1,-1,0.5,"s",null,false]})")),
            P("a: [1, -1, 0.5, s, null, false]\n"));
}

TEST(YamlValue, LenientAndStrictJson) {
  struct Case {
    const char* yaml;
    const char* lenient;
    const char* strict;  // the JSON text, or the error
  };
  const Case cases[] = {
      {"b: 1\na: 2\n", R"({"a":2,"b":1})", R"({"a":2,"b":1})"},
      {"1: a\ntrue: b\nx: c\n", R"({"x":"c"})", R"({"1":"a","true":"b","x":"c"})"},
      {"1: a\n~: b\nx: c\n", R"({"x":"c"})", "key must be a string"},
      {".nan: a\nx: 1\n", R"({"x":1})", "float key must be finite (got NaN or +/-inf)"},
      {"v: !t 5\n", R"({"v":5})", R"({"v":{"!t":5}})"},
      {"v: .inf\n", R"({"v":null})", R"({"v":null})"},
      {"a: 1.0\nb: 1\n", R"({"a":1.0,"b":1})", R"({"a":1.0,"b":1})"},
      {"\"!x\": 1\n", R"({"!x":1})", R"({"!x":1})"},
  };
  for (const auto& c : cases) {
    const Value v = P(c.yaml);
    EXPECT_EQ(to_json_lenient(v).dump(), c.lenient) << c.yaml;
    auto strict = to_json_strict(v);
    EXPECT_EQ(strict ? strict.value().dump() : strict.error(), c.strict) << c.yaml;
  }
}

}  // namespace
}  // namespace ostrivel::yaml
