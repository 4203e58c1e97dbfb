/* A player built on FFmpeg's own clients (libavformat: RTMP, RTSP), pausing as ffplay and VLC
 * do: av_read_pause (FFmpeg sends RTMP's NetStream `pause` command, RTSP's PAUSE), no reading
 * while paused, then av_read_play and reading on.
 *
 *   av_pause URL PLAY_SECONDS PAUSE_SECONDS AFTER_SECONDS [CYCLES [OPTION=VALUE...]]
 *
 * Prints "paused DTS" (the last video decoding time before the pause, ms), "resumed", then one
 * line per video packet read after the resume: "video SECONDS_SINCE_RESUME DTS_MS KEY"; with
 * CYCLES, that many pauses one after the other; then "end ok" or "end error TEXT". The options
 * go to the demuxer (rtsp_transport=udp). libavformat's own warnings go to standard error.
 * Exit status 0 unless opening or a read failed. */
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static double now_s(void) { return av_gettime_relative() / 1e6; }

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: av_pause URL PLAY PAUSE AFTER [CYCLES [OPTION=VALUE...]]\n");
    return 2;
  }
  const double play = atof(argv[2]), pause = atof(argv[3]), after = atof(argv[4]);
  const int cycles = argc > 5 ? atoi(argv[5]) : 1;
  AVFormatContext* ctx = NULL;
  AVDictionary* opts = NULL;
  av_dict_set(&opts, "rw_timeout", "15000000", 0);
  for (int i = 6; i < argc; ++i) av_dict_parse_string(&opts, argv[i], "=", "", 0);
  if (avformat_open_input(&ctx, argv[1], NULL, &opts) < 0) {
    printf("end error open\n");
    return 1;
  }
  ctx->probesize = 65536;
  ctx->max_analyze_duration = 1000000;
  if (avformat_find_stream_info(ctx, NULL) < 0) {
    printf("end error info\n");
    return 1;
  }
  AVPacket* pkt = av_packet_alloc();
  char err[128];
  int64_t last_dts = 0;
  double t0 = now_s();
  while (now_s() - t0 < play) {
    int r = av_read_frame(ctx, pkt);
    if (r < 0) {
      av_strerror(r, err, sizeof err);
      printf("end error %s\n", err);
      return 1;
    }
    AVStream* st = ctx->streams[pkt->stream_index];
    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->dts != AV_NOPTS_VALUE)
      last_dts = av_rescale_q(pkt->dts, st->time_base, (AVRational){1, 1000});
    av_packet_unref(pkt);
  }
  for (int cycle = 0; cycle < cycles; ++cycle) {
    int r = av_read_pause(ctx);
    printf("paused %lld %d\n", (long long)last_dts, r);
    fflush(stdout);
    usleep((useconds_t)(pause * 1e6));
    r = av_read_play(ctx);
    printf("resumed %d\n", r);
    fflush(stdout);
    t0 = now_s();
    while (now_s() - t0 < after) {
      r = av_read_frame(ctx, pkt);
      if (r < 0) {
        av_strerror(r, err, sizeof err);
        printf("end error %s\n", err);
        return 1;
      }
      AVStream* st = ctx->streams[pkt->stream_index];
      if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        int64_t dts = pkt->dts == AV_NOPTS_VALUE ? -1 : av_rescale_q(pkt->dts, st->time_base, (AVRational){1, 1000});
        if (dts >= 0) last_dts = dts;
        printf("video %.3f %lld %d\n", now_s() - t0, (long long)dts, (pkt->flags & AV_PKT_FLAG_KEY) ? 1 : 0);
      }
      av_packet_unref(pkt);
    }
  }
  printf("end ok\n");
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return 0;
}
