/*
 * Serves the cluster's HTTP API: server and session lists, local status, redirect decisions,
 * ticket allocation, and the two node-to-node posts that feed the sync manager. handle()
 * dispatches on method and path after checking access, and refuse_head() reaches the same verdict
 * from the request head alone, so a change to one must be made in the other. Node-to-node posts
 * need the shared secret, or the loopback guard when none is set; the other routes accept the
 * secret or the server's guard. The handlers work on the managers in ClusterApiContext, where
 * sync, allocation and redirect may be null, and wrap results in a common JSON envelope.
 */
#include "cluster/http.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "sdk/http/json_reader.hpp"
#include "sdk/http/record.hpp"

namespace plugin_cluster {

namespace asio = boost::asio;
namespace sh = ostrivel::sdk::http;
using sh::HttpRequest;
using sh::HttpResponse;

// Runs over the longer length without stopping at a mismatch, so that the time taken does not tell
// where the first difference is. For "abc" against "abd" the last bytes give 0x63 ^ 0x64 = 0x07,
// and diff stays non-zero.
bool secret_matches(std::string_view given, std::string_view expected) {
  // A length difference has to count by itself: the shorter input is padded with zeros below, so
  // "ab" against "ab" plus a zero byte would otherwise match.
  unsigned char diff = given.size() == expected.size() ? 0 : 1;
  const std::size_t n = std::max(given.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

namespace {

HttpResponse text(HttpResponse r, std::string_view body) { return std::move(r).with_text(body); }

HttpResponse envelope(const OrderedJson& data) {
  OrderedJson j = OrderedJson::object();
  j["code"] = 0;
  j["message"] = "success";
  j["data"] = data;
  auto r = HttpResponse::ok();
  r.headers["Content-Type"] = "application/json";
  // Invalid UTF-8 in a string is replaced rather than making dump() throw; ids and stream paths in
  // the data can come from requests.
  auto s = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  r.body = ostrivel::sdk::Bytes(std::move(s));
  return r;
}

// The body as JSON, or the 400 reply; `read` turns the value into a record.
template <typename F>
auto read_body(const HttpRequest& req, F read) -> ostrivel::Result<std::decay_t<decltype(read(Json()).value())>, HttpResponse> {
  sh::JsonReadOptions opts;
  // A body that names a key twice is refused, instead of one of the two values silently winning.
  opts.duplicates = sh::DuplicateKeys::Refused;
  auto j = sh::read_json_body(req, opts);
  if (!j) return ostrivel::Err{std::move(j).error()};
  auto r = read(*j);
  if (!r) {
    // The reader's error carries no position, so the message points just past the last non-blank
    // character. For `{"a":1}` followed by a newline, that character is at index 6 and `at` is 7;
    // a body of blanks only gives its full size.
    const auto body = req.body_text().value_or("");
    auto end = body.find_last_not_of(" \t\r\n");
    const std::size_t at = end == std::string::npos ? body.size() : end + 1;
    return ostrivel::Err{text(HttpResponse::bad_request(),
                              "Invalid JSON: " + r.error() + " at " + sh::json_position(body, at))};
  }
  return std::move(r).value();
}

// Holds nothing but the shared context, so everything that lasts between requests lives in the
// managers and the state table.
class ClusterApi final : public sh::PluginHttpHandler {
 public:
  explicit ClusterApi(std::shared_ptr<ClusterApiContext> c) : c_(std::move(c)) {}

  // The same refusals the routes below make, judged on the head: a node's secret or the guard.
  std::optional<HttpResponse> refuse_head(const HttpRequest& req) const override {
    const std::string& p = req.path;
    const bool post = req.method == "POST";
    // These two are judged before the general secret test because the server's guard does not open
    // them; refuse_peer alone decides.
    if (post && (p == "/api/heartbeat" || p == "/api/servers/sync")) return refuse_peer(req);
    if (peer_secret(req)) return std::nullopt;
    if (req.method == "GET" && (p == "/api/servers" || p == "/api/sessions" || p == "/api/status/local" ||
                                p == "/api/redirect/decision"))
      return sh::refuse_read(c_->guard.get(), req);
    if (post && (p == "/api/allocate/publish" || p == "/api/allocate/play")) return sh::refuse_act(c_->guard.get(), req);
    // No refusal is given for an unknown route; handle() answers it with 404.
    return std::nullopt;
  }

  asio::awaitable<HttpResponse> handle(HttpRequest req) override {
    auto c = c_;
    const std::string& p = req.path;
    const bool get = req.method == "GET";
    const bool post = req.method == "POST";
    const bool read = get && (p == "/api/servers" || p == "/api/sessions" || p == "/api/status/local" ||
                              p == "/api/redirect/decision");
    if (read && !peer_secret(req))
      if (auto refusal = sh::refuse_read(c->guard.get(), req)) co_return std::move(*refusal);
    if (read) co_return guarded(req, read_route(req));
    // The node-to-node posts check access themselves and do not pass through guarded(), so no CORS
    // headers are applied to their replies here.
    if (post && p == "/api/heartbeat") co_return heartbeat(req);
    if (post && p == "/api/servers/sync") co_return sync(req);
    const bool publish = post && p == "/api/allocate/publish";
    if (publish || (post && p == "/api/allocate/play")) {
      // Tickets are handed to whoever shows the cluster's secret, or passes the server's guard.
      if (!peer_secret(req))
        if (auto refusal = sh::refuse_act(c->guard.get(), req)) co_return std::move(*refusal);
      co_return guarded(req, allocate(req, publish ? AllocationType::Publish : AllocationType::Play));
    }
    co_return text(HttpResponse::not_found(), "Not Found");
  }

 private:
  // The last return takes whatever is left, which works because handle() lets just four paths
  // through. A new read path has to be added here, in handle() and in refuse_head().
  HttpResponse read_route(const HttpRequest& req) const {
    if (req.path == "/api/servers") return servers();
    if (req.path == "/api/sessions") return sessions();
    if (req.path == "/api/status/local") return status();
    return redirect(req);
  }

  HttpResponse guarded(const HttpRequest& req, HttpResponse reply) const {
    sh::apply_guarded_cors(c_->guard.get(), req, reply);
    return reply;
  }

  // Whether the request shows the cluster's secret ("Authorization: Bearer <secret>").
  bool peer_secret(const HttpRequest& req) const {
    // Without this test an empty secret would be matched by a header holding "Bearer " and nothing
    // more.
    if (c_->secret.empty()) return false;
    auto it = req.headers.find("Authorization");
    if (it == req.headers.end()) it = req.headers.find("authorization");
    std::string_view given = it == req.headers.end() ? std::string_view() : std::string_view(it->second);
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme is matched exactly, with its capital letter and one space: "bearer x" is not
    // accepted.
    return given.starts_with(kBearer) && secret_matches(given.substr(kBearer.size()), c_->secret);
  }

  HttpResponse servers() const {
    // With node sync off, the list is the single entry made from this node's own id and address.
    // Sorting makes the reply's order independent of how the manager stores its nodes.
    std::vector<ServerSummary> list =
        c_->sync ? c_->sync->get_all_nodes() : std::vector<ServerSummary>{ServerSummary::make(c_->server_id, c_->address)};
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.server_id < b.server_id; });
    OrderedJson arr = OrderedJson::array();
    for (const auto& s : list) arr.push_back(to_json(s));
    return envelope(arr);
  }

  HttpResponse sessions() const {
    auto list = c_->state->sessions.values();
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.stream_path < b.stream_path; });
    OrderedJson arr = OrderedJson::array();
    for (const auto& s : list) arr.push_back(to_json(s));
    return envelope(arr);
  }

  HttpResponse status() const {
    OrderedJson j = OrderedJson::object();
    j["server_id"] = c_->server_id;
    j["address"] = c_->address;
    j["has_sync"] = static_cast<bool>(c_->sync);
    // Without sync the node counts itself, in line with the single entry servers() returns.
    j["node_count"] = c_->sync ? c_->sync->node_count() : std::size_t{1};
    j["session_count"] = c_->state->sessions.size();
    return envelope(j);
  }

  HttpResponse redirect(const HttpRequest& req) const {
    auto path = req.query_param("stream_path");
    if (!path || path->empty()) return text(HttpResponse::bad_request(), "Missing stream_path");
    if (!c_->redirect) return text(HttpResponse::service_unavailable(), "RedirectManager not available");
    // Stays empty when sync is off, so decide() then works without figures for this node.
    std::optional<ServerSummary> local;
    if (c_->sync) local = c_->sync->local_summary();
    return envelope(to_json(c_->redirect->decide(local)));
  }

  // A refusal for a node-to-node post that does not show the cluster's secret (or, without a
  // secret, that does not come from this host).
  std::optional<HttpResponse> refuse_peer(const HttpRequest& req) const {
    // Once a secret is set, coming from this host is no longer enough: local posts must show it
    // too.
    if (!c_->secret.empty()) {
      if (peer_secret(req)) return std::nullopt;
      return text(HttpResponse::unauthorized(), "Unauthorized");
    }
    return sh::refuse_act(sh::loopback_guard().get(), req);
  }

  HttpResponse heartbeat(const HttpRequest& req) const {
    // Access is settled before the body is parsed.
    if (auto no = refuse_peer(req)) return std::move(*no);
    auto s = read_body(req, [](const Json& j) { return read_heartbeat(j); });
    if (!s) return std::move(s).error();
    if (s->server_id.empty()) return text(HttpResponse::bad_request(), "summary.server_id is required");
    // With sync off, a valid heartbeat is dropped but still answered with success.
    if (c_->sync) (void)c_->sync->register_node(std::move(s).value());
    return envelope(true);
  }

  HttpResponse sync(const HttpRequest& req) const {
    if (auto no = refuse_peer(req)) return std::move(*no);
    auto list = read_body(req, [](const Json& j) { return read_sync_request(j); });
    if (!list) return std::move(list).error();
    // Entries without a server_id are passed over and the rest registered, whereas heartbeat()
    // answers 400 for its single one.
    if (c_->sync)
      for (auto& s : *list)
        if (!s.server_id.empty()) (void)c_->sync->register_node(std::move(s));
    return envelope(true);
  }

  HttpResponse allocate(const HttpRequest& req, AllocationType type) const {
    if (!c_->allocation) return text(HttpResponse::service_unavailable(), "AllocationManager not available");
    struct Req {
      std::string stream_path;
      std::string protocol;
      std::int32_t limit = 0;
    };
    auto r = read_body(req, [](const Json& j) -> ostrivel::Result<Req, std::string> {
      using K = sh::FieldKind;
      // Only stream_path is required. The other two may be left out, in which case the value()
      // calls below supply the fallback, but may not be null.
      static const sh::BodyShape kAllocate{"AllocateRequest",
                                           {{"stream_path", K::String, true, false},
                                            {"protocol", K::String, false, false},
                                            {"limit", K::I64, false, false}}};
      auto read = sh::read_record(j, kAllocate);
      if (auto* e = std::get_if<std::string>(&read)) return ostrivel::Err{std::move(*e)};
      const auto& rec = std::get<Json>(read);
      Req out;
      out.stream_path = rec.at("stream_path").get<std::string>();
      out.protocol = rec.value("protocol", std::string());
      // Read as 64 bits and then checked, so that the narrowing below cannot change the value:
      // 3000000000 is above 2147483647 and is refused. Negative numbers within range pass and
      // later mean "use the configured limit".
      const auto limit = rec.value("limit", std::int64_t{0});
      if (limit < std::numeric_limits<std::int32_t>::min() || limit > std::numeric_limits<std::int32_t>::max())
        return ostrivel::Err{fmt::format("invalid value: integer `{}`, expected i32", limit)};
      out.limit = static_cast<std::int32_t>(limit);
      return out;
    });
    if (!r) return std::move(r).error();
    if (r->stream_path.empty()) return text(HttpResponse::bad_request(), "stream_path is required");
    if (r->protocol.empty()) r->protocol = "unknown";
    // A request for 25 gives 10 and one for 3 gives 3. With 0, a negative number or no limit, the
    // configured one applies, again at most 10. Testing for a positive value first keeps a
    // negative one from becoming a huge unsigned number.
    const std::uint64_t limit =
        r->limit > 0 ? std::min<std::uint64_t>(static_cast<std::uint64_t>(r->limit), 10)
                     : std::min<std::uint64_t>(c_->allocation->candidate_limit(), 10);
    auto out = c_->allocation->allocate(type, r->stream_path, r->protocol, static_cast<std::size_t>(limit));
    // The allocation manager's own error text becomes the body of the 503 reply.
    if (!out) return text(HttpResponse::service_unavailable(), out.error());
    OrderedJson data = OrderedJson::object();
    data["primary"] = to_json(out->primary);
    data["candidates"] = OrderedJson::array();
    for (const auto& t : out->candidates) data["candidates"].push_back(to_json(t));
    return envelope(data);
  }

  std::shared_ptr<ClusterApiContext> c_;
};

}  // namespace

std::shared_ptr<sh::PluginHttpHandler> make_cluster_api(std::shared_ptr<ClusterApiContext> ctx) {
  return std::make_shared<ClusterApi>(std::move(ctx));
}

}  // namespace plugin_cluster
