// TaskTree, StopTask and RestartTask over the server's task tree.
#include "core/task/task.hpp"
#include "grpc/api/global_api.hpp"
#include "grpc/pb/global/messages.hpp"

namespace ostrivel::grpc {

namespace {

namespace g = pb::global;

void fill_node(pb::Message& out, const core::task::TaskSnapshot& s) {
  out.set_uint("id", s.id);
  out.set_uint("type", s.type);
  out.set_string("owner", s.owner);
  if (s.start_time)
    if (auto t = since_epoch(*s.start_time)) pb::set_time(out, "start_time", *t);
  for (const auto& [k, v] : s.description) {
    auto& e = out.add_entry("description");
    e.set_string("key", k);
    e.set_string("value", v);
  }
  for (const auto& child : s.children) fill_node(out.add_message("children"), child);
  out.set_uint("state", s.state);
  if (s.blocked) fill_node(out.mutable_message("blocked"), *s.blocked);
  out.set_uint("pointer", s.pointer);
  out.set_bool("event_loop_running", s.event_loop_running);
  out.set_uint("level", s.level);
}

}  // namespace

pb::Message GlobalApiHandler::task_tree() const {
  auto snapshot = core::task::snapshot_task_tree(*core::task::root_task());
  pb::Message reply(g::kTaskTreeResponse);
  reply.set_string("message", "success");
  fill_node(reply.mutable_message("data"), snapshot);
  return reply;
}

GlobalApiHandler::Reply GlobalApiHandler::stop_task(const pb::Message& req, const CallContext& ctx,
                                                    const char* reason) const {
  (void)ctx;  // the guard has let the call through
  auto task = core::task::Task::find(req.get_uint("id"));
  if (!task) return success_reply("task not found", 1);
  core::task::Task::stop(*task, std::string(reason));
  return success_reply("success");
}

}  // namespace ostrivel::grpc
