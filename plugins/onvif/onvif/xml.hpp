#pragma once
// pugixml does not resolve namespaces; these helpers match elements by namespace and local name.
#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace plugin_onvif::xml {

inline constexpr std::string_view kSoapEnv = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kWsa = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
inline constexpr std::string_view kWsd = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
inline constexpr std::string_view kDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kSchema = "http://www.onvif.org/ver10/schema";

std::string_view local_name(const pugi::xml_node& n);
std::string namespace_of(const pugi::xml_node& n);
bool is(const pugi::xml_node& n, std::string_view ns, std::string_view local);
// The first child (or, with `deep`, descendant) element of that name.
pugi::xml_node child(const pugi::xml_node& n, std::string_view ns, std::string_view local);
pugi::xml_node descendant(const pugi::xml_node& n, std::string_view ns, std::string_view local);
std::string text_of(const pugi::xml_node& n);
// Escapes &, <, >, " and ' for element text and attribute values.
std::string escape(std::string_view s);

}  // namespace plugin_onvif::xml
