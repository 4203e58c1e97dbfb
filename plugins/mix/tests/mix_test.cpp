/*
 * Checks the pure parts of the mix plugin by exact text and its process handling with real child
 * processes. The graph, URL and reader tests are tables whose rows pair an input with the wanted
 * result or a fragment of the error. The process tests write a small shell script named ffmpeg
 * into a temporary directory, pass its path as the program and drive the event loop by hand
 * through run(). Nothing happens on the loop outside run(), so exits and kills are only noticed
 * there.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/async/select.hpp"
#include "base/testing/log_capture.hpp"
#include "mix/api.hpp"
#include "mix/config.hpp"
#include "mix/schema.hpp"
#include "mix/task.hpp"
#include "yaml/json.hpp"
#include "yaml/value.hpp"
#include "sdk/config/schema_json.hpp"
#include "sdk/testing/secret_urls.hpp"

using namespace plugin_mix;
namespace fs = std::filesystem;
using json = nlohmann::json;
using Args = std::vector<std::string>;

namespace {

// The local origin in the tests; a plain path resolves below it.
const std::string kLocal = "rtmp://127.0.0.1:1935";

// Sets only the URL and the rectangle; crop stays off, audio on and z_index 0.
MixInput input(std::string url, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  MixInput in;
  in.stream_url = std::move(url);
  in.x = x;
  in.y = y;
  in.width = w;
  in.height = h;
  return in;
}

// Runs the loop until `a` has finished (other work, such as a process watcher, may go on).
void run(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
  bool done = false;
  // The handler sets the flag whether the coroutine returned or threw.
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr) { done = true; });
  // A loop that ran out of work is marked stopped and would return at once; restart() clears that
  // before each use.
  io.restart();
  // Ends the wait after ten seconds, so a coroutine that never finishes cannot hang the test here.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(50));
}

}  // namespace

// The first check covers two inputs side by side, one cropped and both with sound; the table below
// covers the special cases one by one.
TEST(MixGraph, GraphAndArguments) {
  MixTaskConfig c;
  c.inputs = {input("rtmp://a/live/0", 0, 0, 1280, 720), input("rtmp://a/live/1", 1280, 0, 640, 360)};
  c.inputs[1].crop_enabled = true;
  // Only the crop size is set, so the offsets stay zero and the filter reads crop=320:180:0:0.
  c.inputs[1].crop_width = 320;
  c.inputs[1].crop_height = 180;
  const std::string graph = build_filter_graph(c);
  EXPECT_EQ(graph,
            "[0:v]scale=1280:720[in0];[1:v]scale=640:360,crop=320:180:0:0[in1];color=size=1920x1080:color=0x000000[canvas];"
            "[canvas][in0]overlay=0:0[tmp0];[tmp0][in1]overlay=1280:0[outv];[0:a][1:a]amix=inputs=2:duration=longest[outa]");
  EXPECT_EQ(build_ffmpeg_args(c, graph, kLocal + "/live/mix"),
            (Args{"-i", "rtmp://a/live/0", "-i", "rtmp://a/live/1", "-filter_complex", graph, "-map", "[outv]", "-map",
                  "[outa]", "-r", "30", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k", "-c:a", "aac", "-b:a",
                  "128k", "-f", "flv", kLocal + "/live/mix"}));

  // Each row changes a default MixTaskConfig through set; its graph is both the wanted result and
  // the argument passed on.
  struct Case {
    std::function<void(MixTaskConfig&)> set;
    std::string graph;
    Args tail;  // the arguments after "-map [outv]"
    std::string output;
  };
  // The rows are a single input with sound (anull, rtsp), a silent one (no audio options, mpegts)
  // and no input at all (canvas only, no -f).
  const std::vector<Case> cases = {
      {[](auto& m) { m.inputs = {input("u", 1, 2, 3, 4)}; },
       "[0:v]scale=3:4[in0];color=size=1920x1080:color=0x000000[canvas];[canvas][in0]overlay=1:2[outv];[0:a]anull[outa]",
       {"-map", "[outa]", "-r", "30", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k", "-c:a", "aac", "-b:a",
        "128k", "-f", "rtsp", "rtsp://h/x"},
       "rtsp://h/x"},
      {[](auto& m) {
         m.inputs = {input("u", 0, 0, 2, 2)};
         m.inputs[0].audio_enabled = false;
         m.inputs[0].crop_enabled = true;  // no crop size: no crop
         m.inputs[0].crop_height = 5;
         // Zero removes -r from the wanted arguments.
         m.fps = 0;
       },
       "[0:v]scale=2:2[in0];color=size=1920x1080:color=0x000000[canvas];[canvas][in0]overlay=0:0[outv]",
       {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k", "-f", "mpegts", "srt://h:1"},
       "srt://h:1"},
      {[](auto& m) {
         // Without inputs both loops of the graph builder are skipped, which leaves the canvas
         // chain alone.
         m.inputs = {};
         m.canvas_width = 640;
         m.canvas_height = 360;
       },
       "color=size=640x360:color=0x000000[canvas]",
       {"-r", "30", "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1200k", "udp://h:1"},
       "udp://h:1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    MixTaskConfig m;
    cases[i].set(m);
    EXPECT_EQ(build_filter_graph(m), cases[i].graph) << i;
    auto args = build_ffmpeg_args(m, cases[i].graph, cases[i].output);
    // The graph also contains this text, but find() compares whole arguments, so it stops at the
    // value of -map.
    auto at = std::find(args.begin(), args.end(), "[outv]");
    ASSERT_NE(at, args.end());
    EXPECT_EQ(Args(at + 1, args.end()), cases[i].tail) << i;
  }
}

// Covers the three outcomes: a network URL kept letter for letter, even with an upper-case scheme,
// a plain path put below the local origin, and everything else refused.
TEST(MixGraph, UrlsAllowed) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"live/test", kLocal + "/live/test"},
      {"rtsp://cam:pw@10.0.0.5/ch1", "rtsp://cam:pw@10.0.0.5/ch1"},
      {"SRT://h:9000", "SRT://h:9000"},
      {"file:///etc/passwd", std::nullopt},
      {"pipe:1", std::nullopt},
      {"fd:3", std::nullopt},
      {"concat:a|b", std::nullopt},
      // Without a scheme it is only a path on our own listener.
      {"subfile,,start,0,end,0,,:/etc/passwd", kLocal + "/subfile,,start,0,end,0,,:/etc/passwd"},
      {"../x", std::nullopt},
      {"-y", std::nullopt},
      {"live/a\nb", std::nullopt},
      {"", std::nullopt},
      {"rtmp://", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(resolve_stream_url(text, kLocal), want) << text;
}

TEST(MixGraph, AJobMayNotReadItsOwnOutput) {
  struct Case {
    std::vector<std::string> inputs;
    const char* output;
    bool loops;
  } cases[] = {
      {{kLocal + "/live/a", kLocal + "/live/mix"}, "rtmp://127.0.0.1:1935/live/mix", true},
      {{"rtmp://localhost/live/mix"}, "rtmp://127.0.0.1:1935/live/mix", true},
      {{"rtmp://[::1]:1935/live/mix/"}, "rtmp://localhost:1935/live/mix", true},
      {{kLocal + "/live/a"}, "rtmp://127.0.0.1:1935/live/mix", false},
      {{"rtmp://192.0.2.1:1935/live/mix"}, "rtmp://127.0.0.1:1935/live/mix", false},
      {{"rtmp://localhost:1936/live/mix"}, "rtmp://127.0.0.1:1935/live/mix", false},
      {{"rtmp://192.0.2.1/live/mix"}, "rtmp://192.0.2.1/live/mix", false},
  };
  // The first input labels a failure, so each row needs at least one.
  for (const auto& c : cases) EXPECT_EQ(reads_its_own_output(c.inputs, c.output, kLocal), c.loops) << c.inputs[0];
}

TEST(MixConfigReader, StrictRecords) {
  // The flag says whether the record is accepted. An unknown extra key is ignored in the object
  // form, but the array form must have exactly five elements. 4294967296 is 2^32, the first value
  // that no longer fits.
  const std::vector<std::pair<const char*, bool>> config = {
      {R"({"enable":true,"max_streams":4,"output_width":1920,"output_height":1080,"fps":30})", true},
      {R"({"enable":true,"max_streams":4,"output_width":1920,"output_height":1080,"fps":30,"layout":1})", true},
      {R"({"enable":true,"max_streams":4,"output_width":1920,"output_height":1080,"fps":30.0})", false},
      {R"({"enable":true,"max_streams":4,"output_width":1920,"output_height":1080,"fps":-1})", false},
      {R"({"enable":true,"max_streams":4,"output_width":1920,"output_height":1080,"fps":4294967296})", false},
      {R"({"enable":true,"max_streams":4,"output_width":1920,"output_height":1080})", false},
      {R"({"enable":1,"max_streams":4,"output_width":1920,"output_height":1080,"fps":30})", false},
      {"[true,8,1280,720,25]", true},
      {"[true,8,1280,720]", false},
      {"[true,8,1280,720,25,1]", false},
      {"null", false},
  };
  EXPECT_EQ(read_mix_config(json::parse(R"({"enable":true})")).error(), "missing field `max_streams`");
  // The fraction is already gone in the message, which shows 30.0 as 30, but the value is still
  // refused for its type.
  EXPECT_EQ(read_mix_config(json::parse("[true,8,1280,720,30.0]")).error(), "invalid type: floating point `30`, expected u32");
  for (const auto& [text, ok] : config) EXPECT_EQ(static_cast<bool>(read_mix_config(json::parse(text))), ok) << text;
  EXPECT_EQ(read_mix_config(json::parse("[true,8,1280,720,25]")).value(), (MixConfig{true, 8, 1280, 720, 25}));
  // The section as the server hands it over: a key twice never reaches the reader.
  for (const char* text : {"enable: true\nmax_streams: 4\nmax_streams: 5\noutput_width: 1\noutput_height: 1\nfps: 1"}) {
    // The YAML parser itself has to fail here, so there is no JSON value to read.
    auto v = ostrivel::yaml::parse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_NE(v.error().message.find("duplicate entry"), std::string::npos) << v.error().message;
  }
  // The same record by the whole route: YAML text, JSON value, then MixConfig.
  auto from_yaml = ostrivel::yaml::parse("enable: true\nmax_streams: 4\noutput_width: 1920\noutput_height: 1080\nfps: 30");
  ASSERT_TRUE(from_yaml);
  EXPECT_EQ(read_mix_config(*ostrivel::yaml::to_json(*from_yaml)).value(), (MixConfig{true, 4, 1920, 1080, 30}));

  // A minimal input: the crop and audio members may be left out, z_index may not, as a later row
  // shows.
  const std::string in = R"({"stream_url":"live/test","x":0,"y":0,"width":640,"height":360,"z_index":0})";
  // An empty second string means the body must be accepted; otherwise it is a fragment of the
  // expected error. The missing `inputs` is reported at column 30, the closing brace of that
  // 30-character body. A null fps is accepted, a null crop_enabled is not. In the array form the
  // order is destination, layout, inputs, fps.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {R"({"dst_stream_path":"live/mix","inputs":[)" + in + "]}", ""},
      {R"({"dst_stream_path":"live/mix","inputs":[],"layout":{"canvas_width":1280},"fps":null})", ""},
      {R"({"dst_stream_path":"live/mix"})", "missing field `inputs` at line 1 column 30"},
      {R"({"dst_stream_path":"a","dst_stream_path":"b","inputs":[]})", "duplicate field"},
      {R"({"dst_stream_path":"a","inputs":[{"stream_url":"x","x":-1,"y":0,"width":1,"height":1,"z_index":0}]})",
       "invalid type: integer `-1`, expected u32 at line 1 column"},
      {R"({"dst_stream_path":"a","inputs":[{"stream_url":"x","x":1.5,"y":0,"width":1,"height":1,"z_index":0}]})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"dst_stream_path":"a","inputs":[{"stream_url":"x","x":4294967296,"y":0,"width":1,"height":1,"z_index":0}]})",
       "expected u32"},
      // A member twice inside a nested record is refused as well.
      {R"({"dst_stream_path":"a","inputs":[{"stream_url":"x","stream_url":"y","x":0,"y":0,"width":1,"height":1,"z_index":0}]})",
       "duplicate field `stream_url`"},
      {R"({"dst_stream_path":"a","layout":{"canvas_width":1,"canvas_width":2},"inputs":[]})", "duplicate field `canvas_width`"},
      {R"({"dst_stream_path":"a","layout":{"canvas_width":-5},"inputs":[]})", "expected u32"},
      {R"({"dst_stream_path":"a","inputs":[{"stream_url":"x","x":0,"y":0,"width":1,"height":1,"z_index":0,"crop_enabled":null}]})",
       "invalid type: null, expected a boolean"},
      {R"({"dst_stream_path":"a","inputs":{}})", "invalid type: map, expected a sequence"},
      {R"(["live/mix",null,[],25])", ""},
      {R"(["live/mix",null,[],25,1])", "trailing characters"},
      {R"({"dst_stream_path":"a","inputs":[{"stream_url":"x","x":1,"y":0,"width":1,"height":1}]})",
       "missing field `z_index`"},
      {R"({"dst_stream_path":"a","inputs":[]} x)", "at line 1 column"},
  };
  for (const auto& [body, error] : bodies) {
    auto r = read_mix_request(body);
    if (error.empty()) {
      EXPECT_TRUE(r) << body << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << body;
      // Only a fragment is compared, so a row need not spell out the full position.
      EXPECT_NE(r.error().find(error), std::string::npos) << r.error();
    }
  }
  // A layout with one member keeps the default for the other, and an explicit fps of 0 is kept,
  // not replaced by 30.
  auto r = read_mix_request(R"({"dst_stream_path":"live/mix","inputs":[],"layout":{"canvas_width":1280},"fps":0})").value();
  EXPECT_EQ(r.canvas_width, 1280u);
  EXPECT_EQ(r.canvas_height, 1080u);
  EXPECT_EQ(r.fps, 0u);
}

// Pins the serialized schema, including the zero defaults that come from a plain MixConfig.
TEST(MixConfigReader, SchemaGolden) {
  const auto s = ostrivel::sdk::config::serialize_plugin_schema(mix_config_schema());
  EXPECT_EQ(s["version"], "0.2.0");
  EXPECT_EQ(s["title"], "Mix Plugin Configuration");
  EXPECT_EQ(s["defaults"], json::parse(R"({"enable":false,"fps":0,"max_streams":0,"output_height":0,"output_width":0})"));
  ASSERT_EQ(s["fields"].size(), 5u);
  // The fields keep the order in which they were listed, so fps is the last of five.
  EXPECT_EQ(s["fields"][4]["label"], "FPS");
}

// Follows one process that is stopped and one that exits alone, and asks the system whether each
// is really gone.
TEST(MixTaskProcess, StopKillsAndReaps) {
  // mkdtemp() writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/mix_test_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const auto prog = dir / "ffmpeg";
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the process to be killed. The temporary stream is closed at the end of the statement, before
  // the script is started.
  std::ofstream(prog) << "#!/bin/sh\necho $$ > " << (dir / "pid").string() << "\nexec sleep 30\n";
  fs::permissions(prog, fs::perms::owner_all);
  boost::asio::io_context io;
  MixTaskConfig c;
  // Held by a shared_ptr because start() takes a weak pointer to the task. The empty configuration
  // does no harm: the script ignores its arguments.
  auto task = std::make_shared<MixTask>("live/mix", c, "rtmp://127.0.0.1:1/live/mix", prog.string());
  ASSERT_TRUE(task->start(io.get_executor()));
  // The first start left the task Running, so the second is refused and no other process is
  // spawned.
  EXPECT_EQ(task->start(io.get_executor()).error(), "Task is not in Created state");
  // Gives the script time to write its process id before the file is read.
  run(io, []() -> boost::asio::awaitable<void> { co_await ostrivel::async::sleep_for(std::chrono::milliseconds(300)); }());
  pid_t pid = 0;
  std::ifstream(dir / "pid") >> pid;
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  // The loop has to run for this: the watcher sends SIGKILL and collects the exit there.
  run(io, task->stop());
  EXPECT_EQ(task->state(), MixTaskState::Stopped);
  // Reaped: the pid no longer exists, not even as a zombie.
  EXPECT_NE(::kill(pid, 0), 0);
  // A repeated stop returns at once, as the state is Stopped and the kill token was given up.
  run(io, task->stop());

  // A process that ends by itself is reaped too, without a stop.
  std::ofstream(prog) << "#!/bin/sh\necho $$ > " << (dir / "pid").string() << "\necho boom >&2\nexit 3\n";
  auto quick = std::make_shared<MixTask>("live/q", c, "rtmp://127.0.0.1:1/live/q", prog.string());
  ASSERT_TRUE(quick->start(io.get_executor()));
  // Long enough for the script to exit and for the watcher to see it; no stop() is involved.
  run(io, []() -> boost::asio::awaitable<void> { co_await ostrivel::async::sleep_for(std::chrono::milliseconds(500)); }());
  // The second script has overwritten the file, so this is the new process id.
  std::ifstream(dir / "pid") >> pid;
  // Set by the callback that start() gives to the watcher.
  EXPECT_EQ(quick->state(), MixTaskState::Stopped);
  EXPECT_NE(::kill(pid, 0), 0);
  fs::remove_all(dir);
}

// FFmpeg's last words quote the URLs it opened; the WARN that repeats them shows no secret.
TEST(MixTaskProcess, EndedByItselfLineHidesSecrets) {
  char tmpl[] = "/tmp/mix_test_XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  const auto prog = dir / "ffmpeg";
  // The second argument is the URL after the first -i. The script prints two lines for each
  // argument, so the eight lines kept for the log cover the last four arguments: the input URL
  // appears in quotes and the output URL before a colon.
  std::ofstream(prog) << "#!/bin/sh\nfor a; do echo \"Input from '$2'\"; echo \"$a: Connection refused\"; done >&2\nexit 1\n";
  fs::permissions(prog, fs::perms::owner_all);
  boost::asio::io_context io;
  for (const auto& secret : ostrivel::sdk::testing::kSecretUrls) {
    // A new capture for each URL, so lines of an earlier round cannot satisfy or fail the checks.
    ostrivel::testing::LogCapture cap;
    MixTaskConfig c;
    c.inputs.push_back(input(std::string(secret.url), 0, 0, 2, 2));
    // The same URL serves as input and output, while the id is harmless, so a secret can reach the
    // log only through the program's own output.
    auto task = std::make_shared<MixTask>("live/m", c, std::string(secret.url), prog.string());
    ASSERT_TRUE(task->start(io.get_executor()));
    // Polls for up to 100 rounds of 20 ms, about two seconds, and leaves early once the line
    // appears.
    for (int i = 0; i < 100 && !cap.contains("ended by itself"); ++i)
      run(io, []() -> boost::asio::awaitable<void> { co_await ostrivel::async::sleep_for(std::chrono::milliseconds(20)); }());
    ASSERT_TRUE(cap.contains("ended by itself")) << secret.url;
    // Proves that the program's output was really logged; without it the search for secrets could
    // pass on an empty tail.
    EXPECT_TRUE(cap.contains("Connection refused")) << secret.url;
    // Looks at every captured line, not just the warning.
    for (const auto& line : cap.lines()) EXPECT_EQ(line.find(secret.secret), std::string::npos) << line;
  }
  fs::remove_all(dir);
}
