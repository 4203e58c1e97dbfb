/*
 * Finds XML elements by namespace URI and local name, so the prefix a sender chose does not
 * matter, and reads or escapes text. Both searches test nodes through is(), which resolves a
 * prefix by climbing towards the root. A search without a match gives an empty node.
 */
#include "onvif/xml.hpp"

namespace plugin_onvif::xml {

std::string_view local_name(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string namespace_of(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  std::string attr = colon == std::string_view::npos ? std::string("xmlns") : "xmlns:" + std::string(name.substr(0, colon));
  // The nearest declaration wins, so an inner xmlns overrides an outer one; with none in scope the
  // result is empty.
  for (pugi::xml_node p = n; p && p.type() == pugi::node_element; p = p.parent()) {
    if (auto a = p.attribute(attr.c_str())) return a.value();
  }
  return {};
}

bool is(const pugi::xml_node& n, std::string_view ns, std::string_view local) {
  return n.type() == pugi::node_element && local_name(n) == local && namespace_of(n) == ns;
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view ns, std::string_view local) {
  for (auto c : n.children())
    if (is(c, ns, local)) return c;
  return {};
}

// Walked in document order without recursion: a hostile document may nest very deeply.
pugi::xml_node descendant(const pugi::xml_node& n, std::string_view ns, std::string_view local) {
  pugi::xml_node c = n.first_child();
  while (c) {
    if (is(c, ns, local)) return c;
    if (c.first_child()) {
      c = c.first_child();
      continue;
    }
    while (c && c != n && !c.next_sibling()) c = c.parent();
    // Climbing back to n ends the walk before n's own siblings: with n holding a(b) and c, the
    // visits are a, b, c.
    if (!c || c == n) break;
    c = c.next_sibling();
  }
  return {};
}

std::string text_of(const pugi::xml_node& n) { return n.child_value(); }

std::string escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // One pass over the input, so the ampersand of an added entity is not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace plugin_onvif::xml
