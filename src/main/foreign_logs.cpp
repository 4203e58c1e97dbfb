/*
 * Sends the messages of libav, GLib and gRPC to the server's own log. Each GLib and gRPC writer
 * maps the library's severity to a LogLevel, drops what is not enabled and writes under its own
 * module name.
 */
#include "main/foreign_logs.hpp"

#include <glib.h>
#include <grpc/support/log.h>

#include <string_view>

#include "base/log.hpp"
#include "codec/av_log.hpp"

namespace ostrivel::main_app {
namespace {

const Logger glib_log{"ostrivel::glib"};
const Logger grpc_log{"ostrivel::grpc::core"};

// The flags are a bit mask that can carry more than the level, such as the fatal flag, so bits are
// tested from most to least severe instead of compared.
LogLevel glib_level(GLogLevelFlags flags) {
  if (flags & G_LOG_LEVEL_ERROR) return LogLevel::error;
  if (flags & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) return LogLevel::warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return LogLevel::debug;
  return LogLevel::trace;
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n, gpointer) {
  const LogLevel level = glib_level(flags);
  // A dropped message is also answered as handled, or GLib would treat the write as failed.
  if (!glib_log.enabled(level)) return G_LOG_WRITER_HANDLED;
  std::string_view domain, message;
  for (gsize i = 0; i < n; ++i) {
    const std::string_view key(fields[i].key);
    const auto value = [&] {
      const auto* p = static_cast<const char*>(fields[i].value);
      if (!p) return std::string_view();
      // A negative length marks a null-terminated string; otherwise exactly `length` bytes are
      // taken, since no terminator is promised.
      return fields[i].length < 0 ? std::string_view(p) : std::string_view(p, static_cast<std::size_t>(fields[i].length));
    };
    if (key == "MESSAGE") message = value();
    else if (key == "GLIB_DOMAIN") domain = value();
  }
  if (domain.empty()) log_write(level, glib_log.module(), message);
  else log_write_pieces(level, glib_log.module(), {domain, ": ", message});
  return G_LOG_WRITER_HANDLED;
}

void grpc_writer(gpr_log_func_args* args) {
  // gRPC severities are lowered one step: its errors become warnings and its info becomes debug.
  const LogLevel level = args->severity == GPR_LOG_SEVERITY_ERROR  ? LogLevel::warn
                         : args->severity == GPR_LOG_SEVERITY_INFO ? LogLevel::debug
                                                                   : LogLevel::trace;
  if (!grpc_log.enabled(level) || !args->message) return;
  log_write(level, grpc_log.module(), args->message);
}

}  // namespace

void route_library_logs() {
  codec::route_libav_log();
  // GLib allows the writer function to be set only once per process, so route_library_logs must
  // not be called twice.
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
  gpr_set_log_function(grpc_writer);
}

}  // namespace ostrivel::main_app
